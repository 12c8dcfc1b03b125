/*
 * Turns requests into the text of a waiter's key and back, and picks from the queue the waiters
 * that a give-back can serve. ChooseServed only computes: it makes no etcd call, and its one side
 * effect is the raised use in `kinds`.
 */
#include "Core/Farm/FarmHandOff.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace Quendix {
namespace Core {
namespace FarmDetail {

namespace {

// At most 9 digits, so the largest value, 999999999, fits an unsigned int and stoul cannot throw.
bool Number(const std::string& text, unsigned int& value) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
    return false;
  }
  value = static_cast<unsigned int>(std::stoul(text));
  return true;
}

}  // namespace

// Two of A and a partial 8 of B with atLeast 0 give "A=2,B=8~1": the floor is written as at least
// 1, because ParseAsk refuses 0.
std::string AskText(const std::vector<Request>& requests) {
  std::string text;
  for (const Request& request : requests) {
    text += (text.empty() ? "" : ",") + request.type + "=" + std::to_string(request.amount);
    if (request.allowPartial) {
      text += "~" + std::to_string(std::max(1U, request.atLeast));
    }
  }
  return text;
}

// On false, `requests` may still hold the parts read before the bad one, so the caller must not
// use it. Empty text is false too.
bool ParseAsk(const std::string& text, std::vector<Request>& requests) {
  requests.clear();
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string part = text.substr(start, end - start);
    const std::size_t equals = part.find('=');
    const std::size_t tilde = part.find('~');
    Request request;
    if (equals == std::string::npos || equals == 0 ||
        !Number(part.substr(equals + 1, tilde == std::string::npos ? std::string::npos : tilde - equals - 1),
                request.amount)) {
      return false;
    }
    request.type = part.substr(0, equals);
    if (tilde != std::string::npos) {
      request.allowPartial = true;
      if (!Number(part.substr(tilde + 1), request.atLeast) || request.atLeast == 0) {
        return false;
      }
    }
    requests.push_back(request);
    start = end + 1;
  }
  return !requests.empty();
}

// The result points into `queue`, which must outlive it unchanged.
std::vector<HandOffServed> ChooseServed(const std::vector<HandOffWaiter>& queue,
                                        const std::map<std::string, std::uint64_t>& freed,
                                        std::map<std::string, HandOffKind>& kinds) {
  std::vector<HandOffServed> served;
  std::set<std::string> blocked;  // the kinds of earlier waiters not served
  std::map<std::string, std::uint64_t> taken;
  for (const HandOffWaiter& waiter : queue) {
    const bool behind = std::any_of(waiter.kinds.begin(), waiter.kinds.end(),
                                    [&](const std::string& kind) { return blocked.count(kind) != 0; });
    const bool gains = std::any_of(waiter.kinds.begin(), waiter.kinds.end(),
                                   [&](const std::string& kind) { return freed.count(kind) != 0; });
    HandOffServed serve{&waiter, {}};
    bool fits = !behind && gains && !waiter.ask.empty() && waiter.lease != 0;
    std::map<std::string, std::uint64_t> asked;
    for (std::size_t i = 0; fits && i < waiter.ask.size(); ++i) {
      const Request& request = waiter.ask[i];
      const auto kind = kinds.find(request.type);
      if (kind == kinds.end()) {
        fits = false;
        break;
      }
      // `used` still counts the units being given back, so they come off first, then what earlier
      // waiters and earlier requests of this ask took goes on. With capacity 10, used 9, given 4
      // and taken 2, held is 7 and free 3: a partial request for 5 with floor 2 gets 3, a full one
      // for 5 does not fit.
      const std::uint64_t given = freed.count(request.type) != 0 ? freed.at(request.type) : 0;
      const std::uint64_t held =
          kind->second.used - std::min(kind->second.used, given) + taken[request.type] + asked[request.type];
      const unsigned int free =
          held < kind->second.capacity ? static_cast<unsigned int>(kind->second.capacity - held) : 0U;
      Request record = request;
      const unsigned int floor = request.allowPartial ? std::max(1U, request.atLeast) : request.amount;
      record.amount = request.allowPartial ? std::min(request.amount, free) : request.amount;
      if (record.amount < floor || record.amount > free) {
        fits = false;
        break;
      }
      asked[request.type] += record.amount;
      serve.records.push_back(record);
    }
    if (!fits) {
      // An unserved waiter blocks all its kinds, even when it merely gains nothing from this
      // give-back; otherwise a later waiter could overtake it.
      blocked.insert(waiter.kinds.begin(), waiter.kinds.end());
      continue;
    }
    // Added only once the whole ask fits, so that a waiter refused halfway uses up nothing.
    for (const auto& [kind, units] : asked) {
      taken[kind] += units;
    }
    served.push_back(std::move(serve));
  }
  for (const auto& [kind, units] : taken) {
    kinds[kind].used += units;
  }
  return served;
}

}  // namespace FarmDetail
}  // namespace Core
}  // namespace Quendix
