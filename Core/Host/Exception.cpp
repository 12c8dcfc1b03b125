#include "Core/Host/Exception.h"

#include <utility>

#include <boost/exception/get_error_info.hpp>

namespace Quendix {

Exception::~Exception() noexcept = default;

const char* Exception::what() const noexcept {
  try {
    // A pointer from an earlier call must stay valid: the cache is replaced
    // only when details attached since then change the text.
    std::string text = Describe();
    if (text != m_what) {
      m_what = std::move(text);
    }
    return m_what.c_str();
  } catch (...) {
    // Out of memory while formatting: a fixed text still names the class.
    return "Quendix::Exception";
  }
}

std::string Exception::Describe() const {
  if (const std::string* description = boost::get_error_info<TagDescription>(*this)) {
    return *description;
  }
  return "Quendix::Exception";
}

}  // namespace Quendix
