// IComputingResource is how the broker sees one kind of computing resource:
// a named, fixed number of interchangeable units, some of them taken.
//
// Implementations count only: they keep no record of holders and take no
// lock. Callers serialise HasFreeUnits/TryTake/PutBack/GetLoad themselves;
// GetName and GetCapacity read what never changes and are safe on any thread.
// A resource dies by its last Release(), never by delete.
#ifndef QUENDIX_CORE_HOST_ICOMPUTINGRESOURCE_H
#define QUENDIX_CORE_HOST_ICOMPUTINGRESOURCE_H

#include <string>

#include "Core/Host/HostExport.h"
#include "Core/Host/IRefCountable.h"

namespace Quendix {
namespace Core {

class QUENDIX_HOST_EXPORT IComputingResource : public IRefCountable {
 public:
  // The kind names: CPU counts the machine's hardware threads, the others
  // count sessions of hardware media engines. A kind is matched by exact,
  // case-sensitive equality of names.
  static const std::string CPU;
  static const std::string NVENC;
  static const std::string IM;
  static const std::string VT_HW;
  static const std::string AMFENC;

  IComputingResource() = default;

  // The kind name; the reference lives as long as the resource.
  virtual const std::string& GetName() = 0;
  // True when at least one unit is free.
  virtual bool HasFreeUnits() = 0;
  // Share of units taken, in [0, 1]; NaN for a capacity of 0.
  virtual double GetLoad() = 0;
  // Takes `amount` units and answers true, or answers false and changes
  // nothing. With `allowPartial`, takes what is free if less than asked and
  // lowers `amount` to the number taken.
  virtual bool TryTake(unsigned int& amount, bool allowPartial) = 0;
  // Gives back `amount` units; must not exceed what is taken.
  virtual void PutBack(unsigned int amount) = 0;
  // The total number of units.
  virtual unsigned int GetCapacity() = 0;

 protected:
  ~IComputingResource() override;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_HOST_ICOMPUTINGRESOURCE_H
