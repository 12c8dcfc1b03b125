// Exception is the root of the exceptions that the system throws.
//
// Details travel as boost::error_info values attached with operator<< before
// the throw, and the throw goes through BOOST_THROW_EXCEPTION, which adds the
// throwing function, file and line. what() turns the attached details into a
// sentence, so that a host that only logs what() still learns the cause.
//
// All exception classes are copyable. what() caches its text in the object:
// a pointer it returned stays valid until the object dies or a detail
// attached later changes the text, and what() is not safe to call on one
// object from several threads at once.
#ifndef QUENDIX_CORE_HOST_EXCEPTION_H
#define QUENDIX_CORE_HOST_EXCEPTION_H

#include <exception>
#include <string>

#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "Core/Host/HostExport.h"

namespace Quendix {

// A description of what went wrong, in words.
using TagDescription = boost::error_info<struct TagDescriptionTag, std::string>;

class QUENDIX_HOST_EXPORT Exception : public virtual std::exception, public virtual boost::exception {
 public:
  Exception() = default;
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  ~Exception() noexcept override;

  // The attached TagDescription, or the class's own summary when none is
  // attached. Never throws.
  const char* what() const noexcept override;

 protected:
  // The text of what(); may throw, what() catches.
  virtual std::string Describe() const;

 private:
  mutable std::string m_what;
};

}  // namespace Quendix

#endif  // QUENDIX_CORE_HOST_EXCEPTION_H
