/*
 * Defines the resource kind names once for the program; other files' static initialisers must not
 * read them, as they may run first.
 */
#include "Core/Host/IComputingResource.h"

namespace Quendix {
namespace Core {

const std::string IComputingResource::CPU = "CPU";
const std::string IComputingResource::NVENC = "NVENC";
const std::string IComputingResource::IM = "IM";
const std::string IComputingResource::VT_HW = "VT_HW";
const std::string IComputingResource::AMFENC = "AMFENC";

// The class's only non-inline virtual that is not pure, so Itanium-ABI compilers emit the vtable
// here.
IComputingResource::~IComputingResource() = default;

}  // namespace Core
}  // namespace Quendix
