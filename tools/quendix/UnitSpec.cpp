/*
 * Turns unit lists such as "NVENC=1,CPU=2..8" into requests or counts, and requests back into
 * text. Both parsers take the same path: the text is cut at commas, each item at its first '=',
 * the kind is checked, and the value is read as a plain decimal count. The first error throws
 * UsageError, so a caller gets the complete list or nothing. The one thing kept between calls is
 * the table of kind names.
 */
#include "UnitSpec.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Core/Host/IComputingResource.h"

namespace Quendix {
namespace Tool {

namespace {

unsigned int ParseCount(const std::string& text, const std::string& item) {
  // Checked before strtoull, which would skip leading spaces and take a sign: "-1" would wrap to a
  // huge value instead of failing.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError("'" + item + "': '" + text + "' is not a count of units");
  }
  // strtoull sets errno only on failure, so an old ERANGE must be cleared first. The UINT_MAX test
  // catches values that fit 64 bits but not the result, such as 4294967296.
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value > UINT_MAX) {
    throw UsageError("'" + item + "': " + text + " units is more than a ledger holds");
  }
  return static_cast<unsigned int>(value);
}

// Empty pieces are kept, so that SplitItem can reject them: "CPU=1," gives "CPU=1" and "", and an
// empty text gives one empty item.
std::vector<std::string> SplitItems(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) {
      return items;
    }
    start = comma + 1;
  }
}

// Splits "KIND=VALUE" and checks the kind: one of the machine's or, with
// `farmKinds`, any name a farm kind may have.
std::pair<std::string, std::string> SplitItem(const std::string& item, bool farmKinds = false) {
  const std::size_t equals = item.find('=');
  if (item.empty()) {
    throw UsageError("an empty item in a list of units (write KIND=N,KIND=N)");
  }
  if (equals == std::string::npos) {
    throw UsageError("'" + item + "': write KIND=N");
  }
  std::string kind = item.substr(0, equals);
  if (farmKinds && !IsKind(kind) && !IsFarmKindName(kind)) {
    throw UsageError("'" + item + "': a farm kind is 1 to 64 of A-Z a-z 0-9 . _ -");
  }
  if (!farmKinds && !IsKind(kind)) {
    std::string known;
    for (const std::string& name : KindNames()) {
      known += (known.empty() ? "" : ", ") + name;
    }
    throw UsageError("'" + item + "': no kind named '" + kind + "' (the kinds: " + known + ")");
  }
  // The value may be empty or hold another '='; ParseCount rejects both.
  return {kind, item.substr(equals + 1)};
}

}  // namespace

const std::vector<std::string>& KindNames() {
  static const std::vector<std::string> names = {Core::IComputingResource::CPU, Core::IComputingResource::NVENC,
                                                 Core::IComputingResource::IM, Core::IComputingResource::VT_HW,
                                                 Core::IComputingResource::AMFENC};
  return names;
}

bool IsKind(const std::string& name) {
  const std::vector<std::string>& names = KindNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool IsFarmKindName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::vector<Core::Request> ParseRequests(const std::string& text) {
  std::vector<Core::Request> requests;
  for (const std::string& item : SplitItems(text)) {
    auto [kind, value] = SplitItem(item);
    for (const Core::Request& earlier : requests) {
      if (earlier.type == kind) {
        throw UsageError("'" + text + "': " + kind + " is named twice");
      }
    }
    Core::Request request;
    request.type = kind;
    // For "2..8" dots is 1, so the floor is "2" and the count "8". A side left out, as in "..8",
    // reaches ParseCount empty and throws.
    const std::size_t dots = value.find("..");
    if (dots == std::string::npos) {
      request.amount = ParseCount(value, item);
    } else {
      request.allowPartial = true;
      request.atLeast = ParseCount(value.substr(0, dots), item);
      request.amount = ParseCount(value.substr(dots + 2), item);
      if (request.atLeast > request.amount) {
        throw UsageError("'" + item + "': the floor is above the count");
      }
    }
    // Tested after both forms: "0..0" passes the floor check and is stopped here, while "0..8" is
    // accepted.
    if (request.amount == 0) {
      throw UsageError("'" + item + "': ask for at least one unit");
    }
    requests.push_back(request);
  }
  return requests;
}

std::map<std::string, unsigned int> ParseCounts(const std::string& text, bool farmKinds) {
  std::map<std::string, unsigned int> counts;
  for (const std::string& item : SplitItems(text)) {
    auto [kind, value] = SplitItem(item, farmKinds);
    // The count is parsed before emplace looks for the kind, so a repeated kind with a bad count
    // is reported for its count.
    if (!counts.emplace(kind, ParseCount(value, item)).second) {
      throw UsageError("'" + text + "': " + kind + " is named twice");
    }
  }
  return counts;
}

// Writes the amount alone, without a floor: a request read from "CPU=2..8" comes out as "CPU=8".
// No records give an empty string.
std::string FormatRecords(const std::vector<Core::Request>& records) {
  std::string text;
  for (const Core::Request& record : records) {
    text += (text.empty() ? "" : ",") + record.type + "=" + std::to_string(record.amount);
  }
  return text;
}

}  // namespace Tool
}  // namespace Quendix
