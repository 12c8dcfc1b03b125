// Internal to the library: not for hosts; may change at any time.
//
// FarmHandOff decides what a give-back hands on: the waiters at the head of
// the farm's queue that the units it frees, with what is free already, serve
// in full, by the queue's rule (a waiter is served only when no earlier one
// that is not served asks for one of its kinds). The give-back's transaction
// (FarmTable::GiveBack) then writes their holds under their leases and
// deletes their waiter keys, compared on the revisions that the decision was
// made on; a waiter finds its grant made.
//
// A waiter's ask is written in its key: P wait/<lease>/<serial>/<ask>, the
// ask being its requests in order, "<kind>=<amount>", with "~<floor>" for a
// partial one, comma-separated. A waiter with alternatives writes none and is
// never handed to, but holds back those behind it as any waiter does.
//
// Plain functions and values; thread-safe as such.
#ifndef QUENDIX_CORE_FARM_FARMHANDOFF_H
#define QUENDIX_CORE_FARM_FARMHANDOFF_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Core/CapacityBroker/Request.h"

namespace Quendix {
namespace Core {
namespace FarmDetail {

// The ask of `requests` as a waiter's key carries it.
std::string AskText(const std::vector<Request>& requests);
// The requests of an ask; false for text that no waiter of this library
// wrote (a neighbour may be buggy).
bool ParseAsk(const std::string& text, std::vector<Request>& requests);

// A waiter as the giver sees it.
struct HandOffWaiter {
  std::int64_t turn = 0;
  std::string key;
  std::vector<std::string> kinds;
  std::int64_t lease = 0;    // 0 when its key names none
  std::string id;            // "<lease>/<serial>", which names its holds
  std::vector<Request> ask;  // empty: not to be handed to
};

// What the giver knows of a kind: its capacity as of `capacityRevision`,
// the units held through `through` (the giver's own to be given back among
// them).
struct HandOffKind {
  unsigned int capacity = 0;
  std::int64_t capacityRevision = 0;
  std::uint64_t used = 0;
  std::int64_t through = 0;
};

struct HandOffServed {
  const HandOffWaiter* waiter = nullptr;
  std::vector<Request> records;  // its ask, each amount as granted
};

// The waiters of `queue` (in turn order) that `freed` units, given back
// from `kinds`, serve; `kinds` holds every kind the giver knows, and a
// waiter that asks for another is not served. Takes the served units off
// what is free in `kinds`.
std::vector<HandOffServed> ChooseServed(const std::vector<HandOffWaiter>& queue,
                                        const std::map<std::string, std::uint64_t>& freed,
                                        std::map<std::string, HandOffKind>& kinds);

}  // namespace FarmDetail
}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_FARM_FARMHANDOFF_H
