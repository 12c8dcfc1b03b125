// This host's support and resource-interface libraries: the definitions
// behind its headers in Core/Host/.
#include <thread>

#include <boost/exception/get_error_info.hpp>

#include "Core/Host/ComputingResourceException.h"
#include "Core/Host/CoreException.h"
#include "Core/Host/Exception.h"
#include "Core/Host/IComputingResource.h"
#include "Core/Host/IRefCountable.h"
#include "Core/Host/NotEnoughResource.h"
#include "Core/Host/PlatformQueries.h"

namespace Quendix {

Exception::~Exception() noexcept = default;

const char* Exception::what() const noexcept {
  try {
    m_what = Describe();
    return m_what.c_str();
  } catch (...) {
    return "host exception";
  }
}

std::string Exception::Describe() const {
  const std::string* description = boost::get_error_info<TagDescription>(*this);
  return description != nullptr ? *description : "host exception";
}

IRefCountable::~IRefCountable() = default;

void intrusive_ptr_add_ref(const IRefCountable* object) { object->AddRef(); }

void intrusive_ptr_release(const IRefCountable* object) { object->Release(); }

namespace Core {

CoreException::~CoreException() noexcept = default;
ComputingResourceException::~ComputingResourceException() noexcept = default;
NotEnoughResource::~NotEnoughResource() noexcept = default;

// Texts of this host's own: the broker must take whatever the host names.
const std::string IComputingResource::CPU = "host.cpu";
const std::string IComputingResource::NVENC = "host.nvenc";
const std::string IComputingResource::IM = "host.im";
const std::string IComputingResource::VT_HW = "host.vt";
const std::string IComputingResource::AMFENC = "host.amf";

IComputingResource::~IComputingResource() = default;

// Windows 8 or later, whatever system this runs on: the broker's AMFENC
// count (16 then, else 1) shows that it asked this host.
bool IsWindows8OrGreater() { return true; }

unsigned int HardwareThreadCount() { return std::thread::hardware_concurrency(); }

}  // namespace Core
}  // namespace Quendix
