#include "Core/Farm/FarmOptions.h"

namespace Quendix {
namespace Core {

FarmOptions::FarmOptions() = default;

}  // namespace Core
}  // namespace Quendix
