// LedgerCalls are the broker's two ways of asking a ledger, for the ledger's
// tests and their helper processes, which use the ledger without a broker:
// TakeNow asks once, as Take does, and TakeWaiting queues and retries up to
// a timeout, as TakeFor does.
//
// Both take a MachineLedger and call it from one thread.
#ifndef QUENDIX_TESTS_LEDGER_LEDGERCALLS_H
#define QUENDIX_TESTS_LEDGER_LEDGERCALLS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/CapacityBroker/MachineLedger.h"
#include "Core/CapacityBroker/Request.h"
#include "Core/Host/IComputingResource.h"

namespace test_support {

// Units in table order.
using Units = std::vector<unsigned int>;

inline unsigned int KindPosition(const std::string& type) {
  const std::string* const kinds[] = {&Quendix::Core::IComputingResource::CPU,
                                      &Quendix::Core::IComputingResource::NVENC, &Quendix::Core::IComputingResource::IM,
                                      &Quendix::Core::IComputingResource::VT_HW,
                                      &Quendix::Core::IComputingResource::AMFENC};
  unsigned int position = 0;
  while (position < Quendix::Core::kLedgerKinds && *kinds[position] != type) {
    ++position;
  }
  return position;
}

inline Units Granted(const std::vector<Quendix::Core::Request>& records) {
  Units units(Quendix::Core::kLedgerKinds, 0);
  for (const auto& record : records) {
    units[record.resourceIndex] += record.amount;
  }
  return units;
}

template <typename Ledger>
bool TakeNow(Ledger& ledger, const std::vector<Quendix::Core::Request>& requests,
             std::vector<Quendix::Core::Request>& records) {
  records = requests;
  Quendix::Core::LedgerShortfall shortfall;
  return ledger.Grant(requests.data(), requests.size(), Ledger::kNoTicket, records, shortfall);
}

// `queued` runs once the call has joined the queue, before it first sleeps.
template <typename Ledger>
bool TakeWaiting(Ledger& ledger, const std::vector<Quendix::Core::Request>& requests,
                 std::vector<Quendix::Core::Request>& records, std::chrono::milliseconds timeout,
                 const std::function<void()>& queued = {}) {
  records = requests;
  Quendix::Core::LedgerShortfall shortfall;
  if (ledger.Grant(requests.data(), requests.size(), Ledger::kBehindAll, records, shortfall)) {
    return true;
  }
  unsigned int kinds = 0;
  for (const auto& request : requests) {
    kinds |= 1u << KindPosition(request.type);
  }
  const std::uint64_t ticket = ledger.Enqueue(kinds);
  if (queued) {
    queued();
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool granted = false;
  while (!granted && std::chrono::steady_clock::now() < deadline) {
    const std::uint32_t seen = ledger.WakeCount();
    granted = ledger.Grant(requests.data(), requests.size(), ticket, records, shortfall);
    if (!granted) {
      ledger.SleepForReturn(seen, kinds, deadline - std::chrono::steady_clock::now());
    }
  }
  // The caller's only waiter: none of its kinds is left waiting after it.
  ledger.Leave(ticket, kinds, typename Ledger::FirstTickets{});
  return granted;
}

}  // namespace test_support

#endif  // QUENDIX_TESTS_LEDGER_LEDGERCALLS_H
