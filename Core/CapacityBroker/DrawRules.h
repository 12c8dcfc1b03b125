// Internal to the library: not for hosts; may change at any time.
//
// The draw rules: how a list of requests is drawn from the broker's table,
// pure functions of the table and of what the caller says (god mode, the
// kinds held back by earlier waiters). Take, TakeFor's wait loop and the
// asynchronous waits' granter all grant through them, so every form of
// grant follows one set of rules; the machine's ledger applies the same
// ones (UnitsToDraw, HeldBackKinds) to the counts of its shared table:
//  - a request draws all it asks, or a partial one what is free down to its
//    floor (UnitsToDraw);
//  - a list is drawn front to back, all of it or none (Draw);
//  - of alternatives, the first that can be met in full is drawn
//    (DrawFirst);
//  - a waiter may not draw a kind that an earlier waiter asks for, and a
//    waiter of several alternatives is held back whole (HeldBackKinds);
//  - a list that could not be met with every unit free is refused at once
//    rather than wait (CanEverBeMet);
//  - a refusal names the first request that could not be met (Refusal).
//
// Drawing changes only the counts of the table's resources: the caller holds
// the broker's lock. The functions on the grant's path are defined here, so
// that the grant, compiled as one function, inlines them.
#ifndef QUENDIX_CORE_CAPACITYBROKER_DRAWRULES_H
#define QUENDIX_CORE_CAPACITYBROKER_DRAWRULES_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <glog/logging.h>

// The table's resources are CountableResources: seeing their definitions,
// the compiler calls them without the virtual dispatch, and inlines them.
#include "Core/CapacityBroker/CountableResource.h"
#include "Core/CapacityBroker/GrantLines.h"
#include "Core/CapacityBroker/Kinds.h"
#include "Core/CapacityBroker/Request.h"
#include "Core/CapacityBroker/RequestList.h"
#include "Core/CapacityBroker/Shortfall.h"
#include "Core/Host/IComputingResource.h"
#include "Core/Host/NotEnoughResource.h"

namespace Quendix {
namespace Core {

// The broker's table: one resource per kind, in the order of Kinds.h.
using Table = std::vector<boost::intrusive_ptr<IComputingResource>>;

// Read from the count itself: a capacity lowered to 0 leaves no load to
// multiply back, while units taken before may still be in use.
inline unsigned int UnitsInUse(IComputingResource& resource) {
  return static_cast<CountableResource&>(resource).Used();
}

// The kinds that `list` asks for, as a set of table positions; a name that
// is no kind adds none.
inline unsigned int KindsOf(const RequestList& list) {
  unsigned int kinds = 0;
  for (std::size_t position = 0; position < list.count; ++position) {
    const std::size_t kind = KindPosition(list.requests[position].type);
    kinds |= kind < kKindCount ? KindBit(kind) : 0u;
  }
  return kinds;
}

// A counted line of `request` (see GrantLines.h).
inline void LogUnits(const Request& request, const char* ending) {
  Core::LogUnits(request.amount, request.type, ending);
}

// When a draw writes the lines of Take ("] are requested." and "Not enough
// resources."): as it goes, as Take does; not at all, for a wait's own
// attempts; or once the whole list is drawn, for a wait's grant.
enum class Logging { kAsTake, kNone, kOnGrant };

// The fewest units that meet `request`.
inline unsigned int FewestAcceptable(const Request& request) {
  return request.allowPartial ? std::max(request.atLeast, 1u) : request.amount;
}

// The units that `request` draws when `free` units of its kind are left to
// it, in `amount`: all it asks, or for a partial request as many as are
// free, down to its floor (FewestAcceptable); false when that cannot be met.
// The one rule of how much a request draws, for the process's table and for
// the machine's ledger alike, which give as `free` what their counts leave.
inline bool UnitsToDraw(const Request& request, unsigned int free, unsigned int& amount) {
  amount = request.allowPartial ? std::min(request.amount, free) : request.amount;
  return request.amount == 0 || (amount <= free && amount >= FewestAcceptable(request));
}

// The units drawn so far for a list, given back when it goes unless kept:
// a refusal, or an exception from the log lines, leaves every count as it
// was.
class DrawnUnits {
 public:
  DrawnUnits(const Table& table, const std::vector<Request>& records, bool godMode)
      : m_table(table), m_records(records), m_godMode(godMode) {}
  DrawnUnits(const DrawnUnits&) = delete;
  DrawnUnits& operator=(const DrawnUnits&) = delete;
  ~DrawnUnits() {
    // In god mode nothing was taken.
    for (std::size_t position = 0; position < m_drawn && !m_godMode; ++position) {
      m_table[m_records[position].resourceIndex]->PutBack(m_records[position].amount);
    }
  }

  // The record at the next position holds its units now.
  void Add() { ++m_drawn; }
  // The units stay drawn: the list is granted.
  void Keep() { m_drawn = 0; }

 private:
  const Table& m_table;
  const std::vector<Request>& m_records;
  const bool m_godMode;
  std::size_t m_drawn = 0;
};

// Draws every request's units into `records` (copies of the requests),
// front to back, or none, as Take does, writing the lines as `logging`
// says. A request for units of a kind in `heldBack` is not met. On a request
// that cannot be met, says where in `shortfall` and returns false. Needs the
// broker's lock held. Throws what logging throws. Either way, what a call
// does not grant it gives back.
inline bool Draw(const Table& table, const Request* requests, std::size_t count, bool godMode, unsigned int heldBack,
                 Logging logging, std::vector<Request>& records, Shortfall& shortfall) {
  const bool logOn = VLOG_IS_ON(kGrantLinesVerbosity);
  const bool logAsTake = logging == Logging::kAsTake && logOn;
  DrawnUnits drawn(table, records, godMode);
  for (std::size_t position = 0; position < count; ++position) {
    const Request& request = requests[position];
    if (logAsTake) {
      LogUnits(request, "] are requested.");
    }
    // The working amount, which a partial grant lowers.
    unsigned int amount = godMode ? 0 : request.amount;
    const std::size_t kind = KindPosition(request.type);
    bool met = false;
    bool held = false;
    if (kind < table.size()) {
      IComputingResource& resource = *table[kind];
      if (amount == 0) {
        met = true;
      } else if ((heldBack & KindBit(kind)) != 0) {
        held = true;
      } else {
        auto& counted = static_cast<CountableResource&>(resource);
        met = UnitsToDraw(request, counted.Free(), amount) && counted.TryTake(amount, false);
      }
    }
    if (!met) {
      shortfall.request = position;
      shortfall.capacity = kind < table.size() ? table[kind]->GetCapacity() : 0;
      const unsigned int inUse = kind < table.size() ? UnitsInUse(*table[kind]) : 0;
      shortfall.free = shortfall.capacity > inUse ? shortfall.capacity - inUse : 0;
      shortfall.heldBack = held;
      shortfall.unknownKind = kind == table.size();
      if (logAsTake) {
        LogNotEnough();
      }
      return false;
    }
    Request& record = records[position];
    record.amount = godMode ? request.amount : amount;
    record.resourceIndex = static_cast<unsigned int>(kind);
    drawn.Add();
  }
  if (logging == Logging::kOnGrant && logOn) {
    for (std::size_t position = 0; position < count; ++position) {
      LogUnits(requests[position], "] are requested.");
    }
  }
  drawn.Keep();
  return true;
}

// Draw of an alternative after the first, whose shortfall nobody reads.
inline bool DrawLater(const Table& table, const RequestList& alternative, bool godMode, unsigned int heldBack,
                      Logging logging, std::vector<Request>& records) {
  Shortfall unread;
  return Draw(table, alternative.requests, alternative.count, godMode, heldBack, logging, records, unread);
}

// Draws the first of `count` alternatives, `alternativeAt(position)`, that
// can be met in full, as Draw draws a list, and says which in `chosen`;
// `shortfall` tells why the first could not be met. With several
// alternatives, `records` takes copies of each in turn; with one, it must
// hold copies of its requests already.
template <typename AlternativeAt>
bool DrawFirst(const Table& table, std::size_t count, AlternativeAt alternativeAt, bool godMode, unsigned int heldBack,
               Logging logging, std::vector<Request>& records, Shortfall& shortfall, std::size_t& chosen) {
  for (std::size_t position = 0; position < count; ++position) {
    const RequestList alternative = alternativeAt(position);
    if (count > 1) {
      records.assign(alternative.requests, alternative.requests + alternative.count);
    }
    // Only the first one's shortfall is told: a common case, kept from
    // making another.
    const bool drawn = position == 0 ? Draw(table, alternative.requests, alternative.count, godMode, heldBack, logging,
                                            records, shortfall)
                                     : DrawLater(table, alternative, godMode, heldBack, logging, records);
    if (drawn) {
      chosen = position;
      return true;
    }
  }
  return false;
}

// The kinds that a waiter asking for `kinds`, in `alternatives` lists, may
// not draw while earlier waiters ask for the kinds `ahead`. A waiter may try
// only when no earlier waiter asks for one of its kinds: a single list with
// one such kind cannot be granted anyway, and draws to name the request held
// back; of several lists, none may be granted, not even one whose own kinds
// nobody else asks for.
inline unsigned int HeldBackKinds(unsigned int ahead, unsigned int kinds, std::size_t alternatives) {
  return alternatives > 1 && (ahead & kinds) != 0 ? kinds : ahead;
}

// Whether the list could be granted once nothing else is in use; adds to
// `kinds` the table positions it asks units of.
bool CanEverBeMet(const Table& table, const Request* requests, std::size_t count, unsigned int& kinds);

// Whether one of `count` alternatives could be granted once nothing else
// is in use; adds to `kinds` the table positions that any of them asks
// units of.
template <typename AlternativeAt>
bool AnyCanEverBeMet(const Table& table, std::size_t count, AlternativeAt alternativeAt, unsigned int& kinds) {
  bool met = false;
  for (std::size_t position = 0; position < count; ++position) {
    const RequestList alternative = alternativeAt(position);
    met = CanEverBeMet(table, alternative.requests, alternative.count, kinds) || met;
  }
  return met;
}

// The refusal of a list that could not be granted, thrown by the broker's
// own calls so that the location names them.
NotEnoughResource Refusal(const Request* requests, const Shortfall& shortfall, bool godMode);

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_DRAWRULES_H
