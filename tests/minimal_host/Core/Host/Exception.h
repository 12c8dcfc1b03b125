// This host's base exception: both std::exception and boost::exception, so
// that the broker can attach details and throw it with BOOST_THROW_EXCEPTION;
// what() says what Describe() says.
#ifndef MINIMAL_HOST_EXCEPTION_H
#define MINIMAL_HOST_EXCEPTION_H

#include <exception>
#include <string>

#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "Core/Host/Api.h"

namespace Quendix {

using TagDescription = boost::error_info<struct TagDescriptionTag, std::string>;

class MINIMAL_HOST_API Exception : public virtual std::exception, public virtual boost::exception {
 public:
  ~Exception() noexcept override;
  const char* what() const noexcept override;

 protected:
  virtual std::string Describe() const;

 private:
  mutable std::string m_what;
};

}  // namespace Quendix

#endif  // MINIMAL_HOST_EXCEPTION_H
