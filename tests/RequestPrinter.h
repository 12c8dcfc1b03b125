// Shows a Request in GoogleTest's messages as {type, amount[, partial], @index}
// instead of as bytes.
#ifndef QUENDIX_TESTS_REQUESTPRINTER_H
#define QUENDIX_TESTS_REQUESTPRINTER_H

#include <ostream>

#include "Core/CapacityBroker/Request.h"

namespace Quendix {
namespace Core {

// In Request's namespace, where GoogleTest's printer finds it by
// argument-dependent lookup.
inline void PrintTo(const Request& request, std::ostream* os) {
  *os << "{" << request.type << ", " << request.amount << (request.allowPartial ? ", partial" : "") << ", @"
      << request.resourceIndex << "}";
}

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_TESTS_REQUESTPRINTER_H
