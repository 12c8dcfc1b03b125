// FarmBroker grants, in one call, a request list that mixes farm kinds
// (counted in etcd by a FarmBudget) with the machine's kinds (counted by
// the process's CapacityBroker, in ledger mode across the machine): all or
// nothing across both tiers. A host opts into the farm by building one over
// its broker with the farm's options; a broker without one opens no
// connection, and the broker's own library links nothing of the farm's.
//
//   CapacityBroker broker(ledgerOptions);
//   FarmBroker tiers(broker, farmOptions);
//   auto grant = tiers.TakeFor({{"ENCODER_SEAT", 1}, {IComputingResource::NVENC, 1},
//                               {IComputingResource::CPU, 4}}, std::chrono::seconds(30));
//
// A request is the machine's when its kind is one of the broker's table,
// else the farm's. Each tier grants its part by its own rules (partial
// grants and floors, its queue, its refusals), the machine's part first: a
// refusal by the machine costs no etcd request, and a wait holds this
// machine's units while it waits in the farm's queue, never the farm's
// scarcer units while it waits for the machine's. TakeFor waits for the
// machine part, then, holding it, for the farm part with what is left of
// the timeout. Whatever fails, the part already granted is given back
// before the call throws: nothing stays held in either tier.
//
// TakeAsync and TakeFirstAsync wait without a thread: the machine part in
// the broker's queue (its timing thread), then the farm part in the farm's
// (the farm's watch thread), and complete once with both parts or neither.
//
// Lifetime: the broker must outlive the FarmBroker and its grants; the farm
// connection lasts until the FarmBroker and its last grant are gone. Its
// destructor ends every asynchronous wait not ended yet. Thread-safe: every
// call may be made from any thread; m_shared's lock guards the asynchronous
// waits' list and their ends.
#ifndef QUENDIX_CORE_FARM_FARMBROKER_H
#define QUENDIX_CORE_FARM_FARMBROKER_H

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/CapacityBroker/BusyResource.h"
#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/Farm/FarmBudget.h"
#include "Core/Farm/FarmExport.h"
#include "Core/Farm/TieredGrant.h"

namespace Quendix {
namespace Core {

class QUENDIX_FARM_EXPORT FarmBroker {
 public:
  // Throws what FarmBudget's constructor throws.
  FarmBroker(CapacityBroker& broker, const FarmOptions& options);
  FarmBroker(const FarmBroker&) = delete;
  FarmBroker& operator=(const FarmBroker&) = delete;
  // Every asynchronous wait not ended yet ends with TakeCancelled: those
  // waiting for the machine part here (TagDescription "the farm broker was
  // destroyed"; a machine grant that the broker makes meanwhile goes back as
  // soon as it is told), those waiting for the farm part as the farm budget's
  // destructor says, with their machine part given back first.
  ~FarmBroker();

  // Called once when an asynchronous wait ends: with both parts and the
  // position of the list granted (0 for TakeAsync), or with no grant and
  // what TakeFor would have thrown, nothing held in either tier.
  using Completion =
      std::function<void(std::unique_ptr<TieredGrant> grant, std::size_t alternative, std::exception_ptr refusal)>;

  // Grants every request or none, at once. Throws what CapacityBroker::Take
  // and FarmBudget::Take throw, for the part that was refused.
  std::unique_ptr<TieredGrant> Take(const std::vector<Request>& requests);
  std::unique_ptr<TieredGrant> Take(std::initializer_list<Request> requests) {
    return Take(std::vector<Request>(requests));
  }
  // Take that waits up to `timeout` in all: for the machine part, then for
  // the farm part with what is left. Throws what either tier's TakeFor
  // throws, TakeCancelled when `cancellation` is cancelled during the
  // machine's wait (the farm's wait is cut short by FarmCancellation, which
  // `farmCancellation` is).
  std::unique_ptr<TieredGrant> TakeFor(const std::vector<Request>& requests, std::chrono::nanoseconds timeout,
                                       TakeCancellation* cancellation = nullptr,
                                       FarmCancellation* farmCancellation = nullptr);
  std::unique_ptr<TieredGrant> TakeFor(std::initializer_list<Request> requests, std::chrono::nanoseconds timeout) {
    return TakeFor(std::vector<Request>(requests), timeout);
  }
  // Take of alternatives in order of preference: grants the first list that
  // both tiers can meet at once, and says which in `chosen`; throws the
  // preferred list's refusal when none can be met, std::invalid_argument
  // when there is none.
  std::unique_ptr<TieredGrant> TakeFirst(const std::vector<std::vector<Request>>& alternatives, std::size_t& chosen);

  // TakeFor without a thread: returns at once, and `completion` is called
  // once, later. The machine part waits in the broker's queue as
  // CapacityBroker::TakeAsync's, then the farm part in the farm's as
  // FarmBudget::TakeAsync's, with what is left of `timeout`. `cancellation`
  // ends the wait in either tier with TakeCancelled, and must outlive the
  // completion. The completion runs on the broker's notification thread (a
  // machine refusal or a list with no farm kind) or on the farm's watch
  // thread, under the rules of both: it should not wait there, and must not
  // destroy this FarmBroker. Throws std::invalid_argument for a farm kind's
  // name outside 1 to 64 of A-Z a-z 0-9 . _ -, and what the broker's
  // TakeAsync throws, and then nothing waits.
  void TakeAsync(const std::vector<Request>& requests, std::chrono::nanoseconds timeout, Completion completion,
                 FarmCancellation* cancellation = nullptr);
  // TakeAsync of alternatives: the broker chooses among their machine parts
  // as its TakeFirstAsync does (the first that can be met, or whichever can
  // be met first), then the chosen list's farm part is waited for; lists of
  // farm kinds only are waited for as FarmBudget::TakeFirstAsync's. Throws
  // std::invalid_argument for no alternatives, and as TakeAsync.
  void TakeFirstAsync(const std::vector<std::vector<Request>>& alternatives, std::chrono::nanoseconds timeout,
                      Completion completion, FarmCancellation* cancellation = nullptr);

  FarmBudget& Farm() { return m_farm; }

 private:
  // The positions in `requests` of the machine's kinds and of the farm's.
  void Split(const std::vector<Request>& requests, std::vector<std::size_t>& machine,
             std::vector<std::size_t>& farm) const;

  struct Shared;
  struct CrossWait;
  static void End(Shared& shared, CrossWait& wait, std::unique_ptr<TieredGrant> grant, std::size_t alternative,
                  std::exception_ptr refusal);
  static void MachineDone(const std::shared_ptr<Shared>& shared, const std::shared_ptr<CrossWait>& wait,
                          CapacityBroker::Grant grant, std::exception_ptr refusal);

  CapacityBroker& m_broker;
  // Before the farm budget: waits whose machine part is granted reach the
  // farm's through it, until the destructor closes it.
  std::shared_ptr<Shared> m_shared;
  FarmBudget m_farm;
  std::set<std::string> m_machineKinds;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_FARM_FARMBROKER_H
