// CountableResource is the IComputingResource of the broker's table: a kind
// name, a capacity and a count of units taken. The capacity changes only by
// SetCapacity; units taken before it was lowered may stay above it until
// they come back, and none is taken meanwhile.
//
// It only counts; it neither locks, logs nor throws after construction, and
// every operation takes constant time and allocates nothing. The broker
// calls HasFreeUnits, TryTake, PutBack (and GetLoad must be called) under its
// own lock. Make one with MakeCountableResource; it dies by its last Release.
#ifndef QUENDIX_CORE_CAPACITYBROKER_COUNTABLERESOURCE_H
#define QUENDIX_CORE_CAPACITYBROKER_COUNTABLERESOURCE_H

#include <atomic>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "Core/CapacityBroker/CoreExport.h"
#include "Core/Host/IComputingResource.h"
#include "Core/Host/RefCountImpl.h"

namespace Quendix {
namespace Core {

class QUENDIX_CORE_EXPORT CountableResource : public IComputingResource {
 public:
  // All `capacity` units free; any capacity, 0 included. Throws std::bad_alloc.
  CountableResource(const std::string& name, unsigned int capacity);

  unsigned int AddRef() const override;
  unsigned int GetRefCount() const override;
  unsigned int Release() const override;

  // The four below are defined here: the draw rules (DrawRules.h) include
  // this header, so the compiler, which sees the only resource class of the
  // table, calls them there without the virtual dispatch and inlines them
  // (without it, bench/count counts some 20 instructions more per round
  // trip).
  const std::string& GetName() override { return m_name; }
  bool HasFreeUnits() override { return m_used < Capacity(); }
  // Taken / capacity, both read as unsigned; NaN when the capacity is 0.
  double GetLoad() override;
  // Fails on a full resource even for 0 units; see IComputingResource.
  bool TryTake(unsigned int& amount, bool allowPartial) override {
    const unsigned int capacity = Capacity();
    if (m_used >= capacity) {
      return false;
    }
    const unsigned int free = capacity - m_used;
    if (amount > free) {
      if (!allowPartial) {
        return false;
      }
      amount = free;
    }
    m_used += amount;
    return true;
  }
  // Does not check `amount` against the units taken.
  void PutBack(unsigned int amount) override { m_used -= amount; }
  unsigned int GetCapacity() override;
  // The units taken, and those left, under the caller's lock.
  unsigned int Used() const { return m_used; }
  unsigned int Free() const { return Capacity() > m_used ? Capacity() - m_used : 0; }
  // Under the caller's lock, as TryTake; GetCapacity may read it on any
  // thread meanwhile.
  void SetCapacity(unsigned int capacity) { m_capacity.store(capacity, std::memory_order_relaxed); }

 protected:
  ~CountableResource() override;

 private:
  RefCountImpl m_refCount;
  const std::string m_name;
  unsigned int Capacity() const { return m_capacity.load(std::memory_order_relaxed); }

  // Written under the caller's lock; read without it by GetCapacity.
  std::atomic<unsigned int> m_capacity;
  unsigned int m_used = 0;  // guarded by the caller's lock; above the capacity only after it was lowered
};

// A new CountableResource held by the returned pointer's one reference.
// Throws std::bad_alloc.
QUENDIX_CORE_EXPORT boost::intrusive_ptr<IComputingResource> MakeCountableResource(const std::string& name,
                                                                                   unsigned int capacity);

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_COUNTABLERESOURCE_H
