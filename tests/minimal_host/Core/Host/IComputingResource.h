// This host's resource interface, with kind names of its own choosing.
#ifndef MINIMAL_HOST_ICOMPUTINGRESOURCE_H
#define MINIMAL_HOST_ICOMPUTINGRESOURCE_H

#include <string>

#include "Core/Host/Api.h"
#include "Core/Host/IRefCountable.h"

namespace Quendix {
namespace Core {

// Inherits IRefCountable non-virtually, unlike IDataInput and IDataOutput: a class deriving from
// this and one of those would hold two such bases.
class MINIMAL_HOST_API IComputingResource : public IRefCountable {
 public:
  static const std::string CPU;
  static const std::string NVENC;
  static const std::string IM;
  static const std::string VT_HW;
  static const std::string AMFENC;

  IComputingResource() = default;

  virtual const std::string& GetName() = 0;
  virtual bool HasFreeUnits() = 0;
  virtual double GetLoad() = 0;
  // The amount is a non-const reference, so an implementation can write back a different number.
  virtual bool TryTake(unsigned int& amount, bool allowPartial) = 0;
  virtual void PutBack(unsigned int amount) = 0;
  virtual unsigned int GetCapacity() = 0;

 protected:
  // Protected, so holders cannot delete through this interface and must use Release.
  ~IComputingResource() override;
};

}  // namespace Core
}  // namespace Quendix

#endif  // MINIMAL_HOST_ICOMPUTINGRESOURCE_H
