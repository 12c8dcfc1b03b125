/*
 * Keeps the resource's lifetime in its own reference count, which deletes it at zero, and reports
 * its load and capacity.
 */
#include "Core/CapacityBroker/CountableResource.h"

namespace Quendix {
namespace Core {

CountableResource::CountableResource(const std::string& name, unsigned int capacity)
    : m_name(name), m_capacity(capacity) {}

CountableResource::~CountableResource() = default;

unsigned int CountableResource::AddRef() const { return m_refCount.AddRefImpl(); }

unsigned int CountableResource::GetRefCount() const { return m_refCount.GetRefCountImpl(); }

unsigned int CountableResource::Release() const {
  // Kept in a local, since no member may be read once the object has deleted itself.
  const unsigned int left = m_refCount.ReleaseImpl();
  if (left == 0) {
    delete this;
  }
  return left;
}

// With 3 units taken of 4 this gives 0.75; lowering the capacity to 2 meanwhile makes it 1.5.
double CountableResource::GetLoad() { return static_cast<double>(m_used) / static_cast<double>(Capacity()); }

unsigned int CountableResource::GetCapacity() { return Capacity(); }

boost::intrusive_ptr<IComputingResource> MakeCountableResource(const std::string& name, unsigned int capacity) {
  // The pointer's constructor calls AddRef, so no separate call is needed here.
  return boost::intrusive_ptr<IComputingResource>(new CountableResource(name, capacity));
}

}  // namespace Core
}  // namespace Quendix
