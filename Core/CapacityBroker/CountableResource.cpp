#include "Core/CapacityBroker/CountableResource.h"

namespace Quendix {
namespace Core {

CountableResource::CountableResource(const std::string& name, unsigned int capacity)
    : m_name(name), m_capacity(capacity), m_used(0) {}

CountableResource::~CountableResource() = default;

unsigned int CountableResource::AddRef() const { return m_refCount.AddRefImpl(); }

unsigned int CountableResource::GetRefCount() const { return m_refCount.GetRefCountImpl(); }

unsigned int CountableResource::Release() const {
  const unsigned int left = m_refCount.ReleaseImpl();
  if (left == 0) {
    delete this;
  }
  return left;
}

const std::string& CountableResource::GetName() { return m_name; }

bool CountableResource::HasFreeUnits() { return m_used < m_capacity; }

double CountableResource::GetLoad() {
  return static_cast<double>(m_used) / static_cast<double>(m_capacity);
}

bool CountableResource::TryTake(unsigned int& amount, bool allowPartial) {
  if (m_used == m_capacity) {
    return false;
  }
  const unsigned int free = m_capacity - m_used;
  if (amount > free) {
    if (!allowPartial) {
      return false;
    }
    amount = free;
  }
  m_used += amount;
  return true;
}

void CountableResource::PutBack(unsigned int amount) { m_used -= amount; }

unsigned int CountableResource::GetCapacity() { return m_capacity; }

boost::intrusive_ptr<IComputingResource> MakeCountableResource(const std::string& name,
                                                               unsigned int capacity) {
  return boost::intrusive_ptr<IComputingResource>(new CountableResource(name, capacity));
}

}  // namespace Core
}  // namespace Quendix
