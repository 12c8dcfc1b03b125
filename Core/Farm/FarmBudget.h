// FarmBudget grants units of farm kinds: limits that belong to the farm, not
// to a machine (licensed encoder seats, the streams that shared storage
// sustains, a cloud API's quota), counted across every process of every node
// that joins the same farm. The budget lives in etcd: capacities that an
// operator sets (SetCapacity), a key per grant bound to the process's lease,
// a queue of waiters ordered by etcd's revisions. Nothing is agreed on by the
// clients. See the README's section on the farm tier, and FarmTable.cpp for
// the keys and transactions.
//
//   FarmOptions options;
//   options.endpoints = {"http://10.0.0.5:2379"};
//   options.farmNamespace = "render";
//   FarmBudget farm(options);
//   auto seat = farm.TakeFor({{"ENCODER_SEAT", 1}}, std::chrono::seconds(30));
//   Encode(seat->Revision());  // the fencing token, for the licence server
//
// Grants follow the broker's rules: a list is granted all or nothing, a
// request with allowPartial gives between its floor (atLeast, at least 1)
// and its amount; TakeFor waits in the farm's queue, first come first served
// across every node, except that a waiter may go ahead of an earlier one that
// asks for none of its kinds; Take does not queue.
//
// FarmBroker grants a list that mixes farm kinds with the machine's in one
// call, through a FarmBudget of its own.
//
// Lifetime: opens nothing until the first call; then holds one lease and its
// keep-alive thread, and one watch stream and its thread (which tells a
// holder of the waiters that its give-back may hand its units to, and
// drives the asynchronous waits). Grants may
// outlive the budget: the connection and the lease last until the budget and
// its last grant are gone, and then the lease is revoked. Thread-safe: every
// call may be made from any thread.
#ifndef QUENDIX_CORE_FARM_FARMBUDGET_H
#define QUENDIX_CORE_FARM_FARMBUDGET_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Core/CapacityBroker/Request.h"
#include "Core/Farm/FarmCancellation.h"
#include "Core/Farm/FarmExport.h"
#include "Core/Farm/FarmGrant.h"
#include "Core/Farm/FarmOptions.h"
#include "Core/Farm/FarmUnavailable.h"

namespace Quendix {
namespace Core {

namespace FarmDetail {
class FarmTable;
struct Outcome;
}  // namespace FarmDetail

class QUENDIX_FARM_EXPORT FarmBudget {
 public:
  // Throws std::invalid_argument for options that name no farm (no
  // endpoint, a namespace outside 1 to 64 of A-Z a-z 0-9 . _ -).
  explicit FarmBudget(const FarmOptions& options);
  FarmBudget(const FarmBudget&) = delete;
  FarmBudget& operator=(const FarmBudget&) = delete;
  ~FarmBudget();

  // Grants every request or none, at once, from what the farm has free now.
  // Throws NotEnoughResource (the first request that could not be met, with
  // its kind's free units and capacity; a kind with no capacity set has
  // capacity 0), FarmUnavailable when etcd cannot be reached, and
  // std::invalid_argument for a kind name outside the characters above.
  std::unique_ptr<FarmGrant> Take(const std::vector<Request>& requests);
  std::unique_ptr<FarmGrant> Take(std::initializer_list<Request> requests) {
    return Take(std::vector<Request>(requests));
  }

  // Take that waits in the farm's queue, up to `timeout`, while the list
  // cannot be granted. A list that could not be granted with every unit free
  // is refused at once, and so is any when `timeout` is not positive. At the
  // deadline it throws NotEnoughResource (TagDescription "held back by
  // earlier waiters" when it was); after `cancellation` is cancelled,
  // TakeCancelled; when etcd cannot be reached, or this process's lease is
  // lost during the wait, FarmUnavailable. Nothing is taken then.
  std::unique_ptr<FarmGrant> TakeFor(const std::vector<Request>& requests, std::chrono::nanoseconds timeout,
                                     FarmCancellation* cancellation = nullptr);
  std::unique_ptr<FarmGrant> TakeFor(std::initializer_list<Request> requests, std::chrono::nanoseconds timeout,
                                     FarmCancellation* cancellation = nullptr) {
    return TakeFor(std::vector<Request>(requests), timeout, cancellation);
  }

  // Called once when an asynchronous wait ends: with the grant and the
  // position of its list among the alternatives (0 for TakeAsync), or with
  // no grant and what TakeFor would have thrown.
  using Completion =
      std::function<void(std::unique_ptr<FarmGrant> grant, std::size_t alternative, std::exception_ptr refusal)>;

  // TakeFor without a thread: returns at once, and `completion` is called
  // once, later, with what TakeFor would have returned or thrown. It waits in
  // the farm's queue by the same rules, with no thread of its own: the
  // budget's watch thread tries it whenever etcd's watch brings something it
  // waits for, times its deadline and sees its cancellation. Completions run
  // on that thread; one may call the budget (take, give back, start another
  // wait) but should not wait there, and must not destroy the budget.
  // When the budget is destroyed, every wait not ended yet ends with
  // TakeCancelled (TagDescription "the farm budget was destroyed"), out of
  // the queue and holding nothing, before the destructor returns.
  // `cancellation` must outlive the completion. Throws std::invalid_argument
  // for a kind name outside the characters above, std::bad_alloc.
  void TakeAsync(const std::vector<Request>& requests, std::chrono::nanoseconds timeout, Completion completion,
                 FarmCancellation* cancellation = nullptr);
  // TakeAsync of alternatives, lists in order of preference: each try takes
  // the first list that can be granted; the wait asks for the kinds of all
  // of them in the queue; a refusal is the preferred list's. Throws
  // std::invalid_argument for no alternatives, and as TakeAsync.
  void TakeFirstAsync(const std::vector<std::vector<Request>>& alternatives, std::chrono::nanoseconds timeout,
                      Completion completion, FarmCancellation* cancellation = nullptr);

  // The capacity that etcd has for `kind`; 0 when none is set. Throws
  // FarmUnavailable.
  unsigned int GetCapacity(const std::string& kind);
  // Sets a kind's capacity in the farm: an operator's call (and what a
  // command-line tool does for one). Lowering it below what is held takes
  // nothing back; nothing more is granted until the holds fall below it.
  // Throws FarmUnavailable and std::invalid_argument.
  void SetCapacity(const std::string& kind, unsigned int capacity);

  // The requests made to etcd so far, for measuring.
  std::uint64_t RequestCount() const;

 private:
  static std::unique_ptr<FarmGrant> Made(const std::shared_ptr<FarmDetail::FarmTable>& table,
                                         FarmDetail::Outcome& outcome);
  std::unique_ptr<FarmGrant> TakeNow(const std::vector<Request>& requests);
  std::unique_ptr<FarmGrant> TakeWaiting(const std::vector<Request>& requests, std::chrono::nanoseconds timeout,
                                         FarmCancellation* cancellation);

  std::shared_ptr<FarmDetail::FarmTable> m_table;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_FARM_FARMBUDGET_H
