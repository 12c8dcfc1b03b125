// CapacityBroker rations the units of five kinds of computing resources among
// the jobs of a host process. This header is all that a host includes.
//
// At most one broker lives in a process at a time; constructing a second one
// throws. A job calls Take with one or several requests and gets a handle
// holding all the units asked for, or an exception and nothing. The units
// come back when the last reference to the handle goes. Subscribers of
// GetEventPublisher() hear of every grant and every return on the broker's
// notification thread, in the order in which they happened: a subscriber
// that adds up the records it hears never counts more units in use than
// there are.
//
// Lifetime caveats:
//  - A handle refers to its broker without holding a reference to it: the
//    broker must outlive every handle it granted.
//  - Subscribers are not owned: a subscriber must outlive the broker (whose
//    destruction runs the notifications still queued), or unsubscribe and
//    outlive the notifications already posted to it.
//
// Thread safety: every operation may be called from any thread while the
// broker lives. Grants and returns of all threads are serialised by one
// process-wide lock; their notifications are posted after it is released,
// each in its turn.
//
// Waiting: TakeFor blocks until its list can be granted, up to a timeout;
// TakeAsync waits without a thread and completes later. Waiters are served
// in the order in which they began to wait, whatever form they wait in,
// except that a later waiter may go ahead of an earlier one that asks for
// none of its kinds. Take does not queue: it may take units that a waiter
// wants. The First forms take alternatives, lists in order of preference,
// and grant the first that can be met in full; a waiter with alternatives
// asks for the kinds of all of them.
//
// Machine-wide ledger: a broker built with LedgerOptions shares one budget
// with the brokers of the other processes that name the same ledger. Every
// grant and return is then counted in the ledger too, the waiting rule holds
// across the processes, and a dead process's units come back by themselves.
// GetUsage and the events still tell of this process's grants;
// GetMachineUsage tells of the machine's. Every form of grant works in
// ledger mode, and every wait, with a thread or without, takes its turn in
// the machine's queue and is woken by another process's return or death. A
// broker built without LedgerOptions reads, maps and opens nothing.
#ifndef QUENDIX_CORE_CAPACITYBROKER_CAPACITYBROKER_H
#define QUENDIX_CORE_CAPACITYBROKER_CAPACITYBROKER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Core/CapacityBroker/BrokerClosed.h"
#include "Core/CapacityBroker/CoreExport.h"
#include "Core/CapacityBroker/ICapacityBrokerEvent.h"
#include "Core/CapacityBroker/LedgerOptions.h"
#include "Core/CapacityBroker/LedgerUnavailable.h"
#include "Core/CapacityBroker/MachineUsage.h"
#include "Core/CapacityBroker/MemberExport.h"
#include "Core/CapacityBroker/Request.h"
#include "Core/CapacityBroker/ResourceUsage.h"
#include "Core/CapacityBroker/TakeCancellation.h"
#include "Core/CapacityBroker/TakeCancelled.h"
#include "Core/Events/EventHandlerList.h"
#include "Core/Events/EventPublisher.h"
#include "Core/Events/ThreadPoolExecutePolicy.h"
#include "Core/Host/ComputingResourceException.h"
#include "Core/Host/CoreException.h"
#include "Core/Host/Exception.h"
#include "Core/Host/IComputingResource.h"
#include "Core/Host/IDataInput.h"
#include "Core/Host/IDataOutput.h"
#include "Core/Host/IRefCountable.h"
#include "Core/Host/NotEnoughResource.h"
#include "Core/Host/RefCountImpl.h"

namespace Quendix {
namespace Core {

class QUENDIX_CORE_CLASS_EXPORT CapacityBroker : public virtual IRefCountable {
 public:
  class BusyResource;

  // A grant of one of several alternatives: the handle, whose records answer
  // the requests of the list granted, and that list's position among the
  // alternatives (0 for the preferred one).
  struct Grant {
    boost::intrusive_ptr<BusyResource> handle;
    std::size_t alternative = 0;
  };

  // Called once when an asynchronous wait ends: with the grant and a null
  // `refusal`, or with an empty grant and the exception that TakeFor would
  // have thrown (NotEnoughResource, TakeCancelled, std::bad_alloc).
  using Completion = std::function<void(Grant grant, std::exception_ptr refusal)>;

  // Builds the table: CPU with as many units as the machine has hardware
  // threads (0 when unknown), NVENC 2, IM 2, VT_HW 1, AMFENC 16 on Windows 8
  // or later and 1 elsewhere. Throws Exception with the TagDescription
  // "CapacityBroker must be only one instance" while another broker lives,
  // std::system_error when the notification thread cannot start, and
  // std::bad_alloc. A failed construction leaves no trace.
  QUENDIX_CORE_MEMBER_EXPORT CapacityBroker();
  // The same table with the capacities that `capacities` gives by kind name
  // (IComputingResource::CPU and the others), 0 included: a kind with no
  // units is refused at once. A kind not named keeps its count above; the
  // platform is asked only for the counts it gives. ProcessCpuCount() is
  // what a process limited to some CPUs passes for CPU. Throws
  // std::invalid_argument for a name that is no kind, and what the default
  // constructor throws.
  QUENDIX_CORE_MEMBER_EXPORT explicit CapacityBroker(const std::map<std::string, unsigned int>& capacities);
  // A broker in ledger mode: joins the machine-wide ledger that `ledger`
  // names, creating it with the capacities that `ledger.capacities` gives
  // (CPU, when not given: the machine's hardware threads) or, when another
  // process created it, adopting its capacities, with a WARNING line when
  // they differ. This process holds at most its own CPU allocation of the
  // ledger's CPU threads: the CPU capacity given, else what its affinity
  // mask and cgroup quota allow (ProcessCpuCount); GetMaxResource and
  // GetUsage show that limit, GetMachineUsage the ledger's capacity.
  // Throws LedgerUnavailable when the ledger cannot be joined (its message
  // names the file and why), and what the constructor above throws.
  QUENDIX_CORE_MEMBER_EXPORT explicit CapacityBroker(const LedgerOptions& ledger);
  CapacityBroker(const CapacityBroker&) = delete;
  CapacityBroker& operator=(const CapacityBroker&) = delete;
  // Runs the notifications and completions still queued, then returns. From
  // its start a call that would grant or wait, from them or a handler still
  // running, is refused with TakeCancelled (TagDescription "the broker was
  // destroyed"), and so is a TakeFor already waiting in one, woken for it;
  // a release still gives its units back. Run by a handler of
  // its own (the last reference dropped there), it returns at once and the
  // queued notifications run after it on the notification thread: those
  // must not call into the broker. No handle may be alive and no other
  // thread may be inside the broker; should units still be granted, it logs
  // one ERROR line naming them.
  QUENDIX_CORE_MEMBER_EXPORT ~CapacityBroker() override;

  QUENDIX_CORE_MEMBER_EXPORT unsigned int AddRef() const override;
  QUENDIX_CORE_MEMBER_EXPORT unsigned int GetRefCount() const override;
  // Destroys the broker when the count reaches 0.
  QUENDIX_CORE_MEMBER_EXPORT unsigned int Release() const override;

  // The total number of units of the kind named `type`, whatever is in use
  // (in ledger mode the ledger's capacity); 0 for a name that the table
  // lacks. Takes no lock.
  QUENDIX_CORE_MEMBER_EXPORT unsigned int GetMaxResource(const std::string& type);

  // From now on every grant of a known kind succeeds, takes nothing and gives
  // nothing back; there is no way back. TakeFor calls waiting then are
  // granted at once. Takes the broker's lock only when some are waiting.
  // Thread-safe.
  QUENDIX_CORE_MEMBER_EXPORT void SetGodMode();

  // Sets the capacities of the kinds that `capacities` names (by kind name,
  // 0 included), all at once; in ledger mode the ledger's, for every
  // process of the machine, and this process's own capacity of each kind
  // is then the new one within its limit (for CPU, its allocation). A
  // raised capacity serves the waiters in their order, in every process. A
  // lowered one takes nothing back: units in use may stay above it until
  // they come back, and nothing of the kind is granted until they have.
  // GetMaxResource, GetUsage, GetMachineUsage and refusals show it at once
  // (another process's broker: from its next grant, wait or usage read on);
  // subscribers that implement ICapacityChangeEvent hear OnCapacityChanged
  // after the grants and returns before it. A list that a lowered capacity
  // can never meet is refused at once from then on; a wait already queued
  // for it waits on to its deadline.
  // Throws std::invalid_argument for a name that is no kind, changing
  // nothing; LedgerUnavailable when the ledger was found corrupt; and
  // std::bad_alloc. Thread-safe.
  QUENDIX_CORE_MEMBER_EXPORT void SetCapacity(const std::map<std::string, unsigned int>& capacities);

  // Closes the broker, as a host shutting down does: every wait under way,
  // blocking or asynchronous, ends with BrokerClosed (a TakeFor in ledger
  // mode at its next wake, at most 50 ms later), and every later grant is
  // refused with it. Handles already granted stay valid and give their
  // units back as ever. There is no way back; closing again does nothing.
  // Thread-safe.
  QUENDIX_CORE_MEMBER_EXPORT void Close();
  QUENDIX_CORE_MEMBER_EXPORT bool IsClosed() const;

  // Where subscribers register. The reference lives as long as the broker.
  QUENDIX_CORE_MEMBER_EXPORT EventPublisher<ICapacityBrokerEvent>& GetEventPublisher();

  // The broker has no state to save or restore: both accept any stream,
  // null included, and leave it untouched.
  QUENDIX_CORE_MEMBER_EXPORT void Serialize(boost::intrusive_ptr<IDataOutput> output);
  QUENDIX_CORE_MEMBER_EXPORT void Deserialize(boost::intrusive_ptr<IDataInput> input);

  // Grants every request, front to back, or none. Returns a handle whose
  // records answer the requests in order, and posts OnTaken with them.
  // Throws NotEnoughResource (with the kind and amount of the first request
  // that could not be met; the amount is 0 in god mode; in ledger mode its
  // free units and capacity are the machine's), LedgerUnavailable when the
  // ledger was found corrupt, and std::bad_alloc; then nothing was taken and
  // nothing is posted. Should the OnTaken posting
  // itself fail, the subscribers already posted to still hear OnTaken, the
  // new handle dies (its units come back with an OnFreed) and the exception
  // passes on. Thread-safe.
  QUENDIX_CORE_MEMBER_EXPORT boost::intrusive_ptr<BusyResource> Take(const std::vector<Request>& requests);
  // Take of a list holding only `request`.
  QUENDIX_CORE_MEMBER_EXPORT boost::intrusive_ptr<BusyResource> Take(const Request& request);
  // Take of a list written in braces: Take({{IComputingResource::CPU, 2}})
  // is a list of one request, which either overload above could also take.
  boost::intrusive_ptr<BusyResource> Take(std::initializer_list<Request> requests) {
    return Take(std::vector<Request>(requests));
  }

  // Take that waits, up to `timeout`, while the list cannot be granted: it
  // grants what Take would, with the same records, OnTaken and log lines.
  // Woken only by units of a kind it asks for coming back (or by a waiter
  // ahead of it leaving), it keeps its place among the waiters (see the
  // header's opening). A list that could not be granted even with every unit
  // free (a kind the table lacks, or more units of one kind than its
  // capacity) is refused at once, as by Take, and so is any list when
  // `timeout` is not positive. At the deadline it throws NotEnoughResource
  // for the first request that could not be met then (with a TagDescription
  // when it was held back by earlier waiters); after `cancellation` is
  // cancelled, TakeCancelled. Either way nothing was taken. In god mode it
  // grants at once. `cancellation` must outlive the call. Thread-safe; in a
  // subscriber's handler only a zero timeout makes sense, since a wait there
  // holds up every notification.
  QUENDIX_CORE_MEMBER_EXPORT boost::intrusive_ptr<BusyResource> TakeFor(const std::vector<Request>& requests,
                                                                        std::chrono::nanoseconds timeout,
                                                                        TakeCancellation* cancellation = nullptr);
  // TakeFor of a list holding only `request`.
  QUENDIX_CORE_MEMBER_EXPORT boost::intrusive_ptr<BusyResource> TakeFor(const Request& request,
                                                                        std::chrono::nanoseconds timeout,
                                                                        TakeCancellation* cancellation = nullptr);
  // TakeFor of a list written in braces, as Take of one.
  boost::intrusive_ptr<BusyResource> TakeFor(std::initializer_list<Request> requests, std::chrono::nanoseconds timeout,
                                             TakeCancellation* cancellation = nullptr) {
    return TakeFor(std::vector<Request>(requests), timeout, cancellation);
  }
  // TakeFor with a timeout in any unit; one beyond what nanoseconds hold
  // waits as long as they can (about 292 years).
  template <typename Rep, typename Period>
  boost::intrusive_ptr<BusyResource> TakeFor(const std::vector<Request>& requests,
                                             std::chrono::duration<Rep, Period> timeout,
                                             TakeCancellation* cancellation = nullptr) {
    return TakeFor(requests, SaturatedNanoseconds(timeout), cancellation);
  }
  template <typename Rep, typename Period>
  boost::intrusive_ptr<BusyResource> TakeFor(const Request& request, std::chrono::duration<Rep, Period> timeout,
                                             TakeCancellation* cancellation = nullptr) {
    return TakeFor(request, SaturatedNanoseconds(timeout), cancellation);
  }
  template <typename Rep, typename Period>
  boost::intrusive_ptr<BusyResource> TakeFor(std::initializer_list<Request> requests,
                                             std::chrono::duration<Rep, Period> timeout,
                                             TakeCancellation* cancellation = nullptr) {
    return TakeFor(std::vector<Request>(requests), SaturatedNanoseconds(timeout), cancellation);
  }

  // Take of alternatives, lists in order of preference: grants the first
  // that can be met in full, trying each as Take does (with its lines), and
  // says which. Throws what Take throws for the preferred list when none
  // can be met, and std::invalid_argument when there are no alternatives.
  // Thread-safe.
  QUENDIX_CORE_MEMBER_EXPORT Grant TakeFirst(const std::vector<std::vector<Request>>& alternatives);

  // TakeFor of alternatives: grants at once as TakeFirst would, else waits
  // for whichever of them can be met first, up to `timeout`; the waiter asks
  // for the kinds of all of them and keeps its place as TakeFor does. Refused
  // at once only when none could ever be met; at the deadline it throws
  // NotEnoughResource for the preferred list's first request that could not
  // be met then. Otherwise as TakeFor. Thread-safe.
  QUENDIX_CORE_MEMBER_EXPORT Grant TakeFirstFor(const std::vector<std::vector<Request>>& alternatives,
                                                std::chrono::nanoseconds timeout,
                                                TakeCancellation* cancellation = nullptr);
  template <typename Rep, typename Period>
  Grant TakeFirstFor(const std::vector<std::vector<Request>>& alternatives, std::chrono::duration<Rep, Period> timeout,
                     TakeCancellation* cancellation = nullptr) {
    return TakeFirstFor(alternatives, SaturatedNanoseconds(timeout), cancellation);
  }

  // TakeFor without a thread: returns at once, and `completion` is called
  // once, later, with what TakeFor would have returned or thrown. It waits
  // in the same queue as TakeFor, by the same rules, with no thread of its
  // own (one broker thread times every deadline).
  //
  // Completions run on the notification thread, in the order of the grants:
  // a completion comes after the OnFreed that served it and after its own
  // OnTaken, and never inside the caller's Take, Free or release of a handle.
  // A completion may call the broker (take, release, start another wait),
  // but should not wait there: it holds up every notification. Only if the
  // notification thread refuses a task (it throws while posting) does the
  // completion run on the broker's timing thread, with that exception.
  //
  // When the broker is destroyed, every wait that has not completed yet
  // completes with TakeCancelled (TagDescription "the broker was destroyed"),
  // its units given back; a call of theirs that would grant or wait is
  // refused, as the destructor says. On Windows the module whose code calls
  // TakeAsync stays loaded until the completion's storage is destroyed,
  // unless it is the module that built the broker (docs/windows.md).
  // `cancellation` must outlive the completion. Throws std::bad_alloc and
  // std::system_error (the timing thread cannot start), and then nothing
  // waits and `completion` is never called. In ledger mode the wait takes its
  // turn in the machine's queue as a TakeFor begun then would, and another
  // process's return or death serves it (a thread of the ledger's watches
  // for them while waits are queued). Thread-safe.
  QUENDIX_CORE_MEMBER_EXPORT void TakeAsync(const std::vector<Request>& requests, std::chrono::nanoseconds timeout,
                                            Completion completion, TakeCancellation* cancellation = nullptr);
  // TakeAsync of alternatives, granted as TakeFirstFor grants. Throws
  // std::invalid_argument for no alternatives or more than 65535.
  QUENDIX_CORE_MEMBER_EXPORT void TakeFirstAsync(const std::vector<std::vector<Request>>& alternatives,
                                                 std::chrono::nanoseconds timeout, Completion completion,
                                                 TakeCancellation* cancellation = nullptr);
  template <typename Rep, typename Period>
  void TakeAsync(const std::vector<Request>& requests, std::chrono::duration<Rep, Period> timeout,
                 Completion completion, TakeCancellation* cancellation = nullptr) {
    TakeAsync(requests, SaturatedNanoseconds(timeout), std::move(completion), cancellation);
  }
  template <typename Rep, typename Period>
  void TakeFirstAsync(const std::vector<std::vector<Request>>& alternatives, std::chrono::duration<Rep, Period> timeout,
                      Completion completion, TakeCancellation* cancellation = nullptr) {
    TakeFirstAsync(alternatives, SaturatedNanoseconds(timeout), std::move(completion), cancellation);
  }

  // For every kind, in table order: its name, capacity, units in use and
  // waits, all read at one instant under the broker's lock.
  // A subscriber that comes late starts from it. Throws std::bad_alloc.
  // Thread-safe.
  QUENDIX_CORE_MEMBER_EXPORT std::vector<ResourceUsage> GetUsage() const;

  // In ledger mode: per kind the ledger's capacity, the units that all its
  // processes hold and their waiting calls, and one row per live process,
  // read at one instant under the ledger's lock. Without a ledger: this
  // process's GetUsage and its one row. Throws LedgerUnavailable when the
  // ledger was found corrupt, and std::bad_alloc. Thread-safe.
  QUENDIX_CORE_MEMBER_EXPORT MachineUsage GetMachineUsage() const;

  // GetMachineUsage that changes nothing of what it reports: it reclaims no
  // dead process's units (those show, held, until a grant, a wait or
  // GetMachineUsage reclaims them), so a monitor that calls it often does
  // not speed up the recovery that it watches. Throws as GetMachineUsage.
  // Thread-safe.
  QUENDIX_CORE_MEMBER_EXPORT MachineUsage PeekMachineUsage() const;

  // A handle that holds nothing and belongs to no broker; needs no broker to
  // exist. Throws std::bad_alloc.
  QUENDIX_CORE_MEMBER_EXPORT static boost::intrusive_ptr<BusyResource> TakeFakeResource();

 private:
  // How calls wait: the blocking wait loop and the asynchronous waits'
  // granter, with the waiter queue, the turns to post notifications and, in
  // ledger mode, the ledger (WaitEngine.h).
  struct WaitEngine;

  template <typename Rep, typename Period>
  static std::chrono::nanoseconds SaturatedNanoseconds(std::chrono::duration<Rep, Period> timeout) {
    // Compared in floating point, where no unit's maximum overflows.
    const std::chrono::duration<long double, std::nano> exact = timeout;
    if (exact.count() >= static_cast<long double>(std::chrono::nanoseconds::max().count())) {
      return std::chrono::nanoseconds::max();
    }
    if (exact.count() <= 0) {
      return std::chrono::nanoseconds::zero();
    }
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(exact.count()));
  }

  // Gives back the units of a dying handle's records, wakes the waiters on
  // those kinds and posts OnFreed when any came back. Takes over the
  // references' hold on the handle's memory. Never throws: a failure to
  // post OnFreed is logged at ERROR severity, after every unit is back.
  QUENDIX_CORE_MEMBER_EXPORT void Free(const BusyResource& handle) noexcept;

  RefCountImpl m_refCount;
  // Filled by the constructor, never changed after; entries' counts are
  // guarded by m_instanceLock.
  std::vector<boost::intrusive_ptr<IComputingResource>> m_resources;
  std::atomic<bool> m_godMode;
  std::unique_ptr<WaitEngine> m_waits;  // guarded by m_instanceLock
  // Destroyed first of the members: the notifications and completions that
  // it still runs then find the table and the waits as they were.
  EventHandlerList<ICapacityBrokerEvent, ThreadPoolExecutePolicy<1>> m_events;

  // The number of live brokers; changed only by atomic increment/decrement.
  QUENDIX_CORE_MEMBER_EXPORT static std::atomic<unsigned int> s_instanceCounter;
  // Serialises every grant and return of the process; its place among the
  // library's locks is written in LockOrder.h.
  QUENDIX_CORE_MEMBER_EXPORT static std::recursive_mutex m_instanceLock;
};

}  // namespace Core
}  // namespace Quendix

#include "Core/CapacityBroker/BusyResource.h"

#endif  // QUENDIX_CORE_CAPACITYBROKER_CAPACITYBROKER_H
