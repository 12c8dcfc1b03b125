#include "Core/CapacityBroker/CapacityBroker.h"

#include <exception>
#include <functional>
#include <utility>

#include <glog/logging.h>

#include "Core/CapacityBroker/CountableResource.h"
#include "Core/Host/PlatformQueries.h"

namespace Quendix {
namespace Core {

std::atomic<unsigned int> CapacityBroker::s_instanceCounter{0};
std::recursive_mutex CapacityBroker::m_instanceLock;

namespace {

constexpr int kVerbosity = 30;

// Called inside a catch handler of Free, which runs in a destructor: the
// failure is reported, never thrown, and if even the report fails there is
// nothing left to do.
void ReportFreeFailure(const char* step) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& error) {
      LOG(ERROR) << "Returning units failed while " << step << ": " << error.what();
    } catch (...) {
      LOG(ERROR) << "Returning units failed while " << step << ": an exception of unknown type";
    }
  } catch (...) {
  }
}

}  // namespace

CapacityBroker::CapacityBroker() : m_godMode(false) {
  const unsigned int live = ++s_instanceCounter;
  try {
    if (live != 1) {
      BOOST_THROW_EXCEPTION(Exception() << TagDescription("CapacityBroker must be only one instance"));
    }
    m_resources.reserve(5);
    m_resources.push_back(MakeCountableResource(IComputingResource::CPU, HardwareThreadCount()));
    const unsigned int amfencUnits = IsWindows8OrGreater() ? 16 : 1;
    m_resources.push_back(MakeCountableResource(IComputingResource::NVENC, 2));
    m_resources.push_back(MakeCountableResource(IComputingResource::IM, 2));
    m_resources.push_back(MakeCountableResource(IComputingResource::VT_HW, 1));
    m_resources.push_back(MakeCountableResource(IComputingResource::AMFENC, amfencUnits));
  } catch (...) {
    --s_instanceCounter;
    throw;
  }
}

CapacityBroker::~CapacityBroker() { --s_instanceCounter; }

unsigned int CapacityBroker::AddRef() const { return m_refCount.AddRefImpl(); }

unsigned int CapacityBroker::GetRefCount() const { return m_refCount.GetRefCountImpl(); }

unsigned int CapacityBroker::Release() const {
  const unsigned int left = m_refCount.ReleaseImpl();
  if (left == 0) {
    delete this;
  }
  return left;
}

unsigned int CapacityBroker::GetMaxResource(const std::string& type) {
  for (const auto& resource : m_resources) {
    if (resource->GetName() == type) {
      return resource->GetCapacity();
    }
  }
  VLOG(kVerbosity) << "Bad resource type requested: " << type;
  return 0;
}

void CapacityBroker::SetGodMode() { m_godMode.store(true); }

EventPublisher<ICapacityBrokerEvent>& CapacityBroker::GetEventPublisher() { return m_events; }

void CapacityBroker::Serialize(boost::intrusive_ptr<IDataOutput>) {}

void CapacityBroker::Deserialize(boost::intrusive_ptr<IDataInput>) {}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::Take(
    const std::vector<Request>& requests) {
  boost::intrusive_ptr<BusyResource> result;
  {
    std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
    // Read once: a grant is made wholly in god mode or wholly outside it, so
    // the handle never keeps units that it would not give back.
    const bool godMode = m_godMode.load();
    std::vector<Request> granted;
    try {
      granted.reserve(requests.size());
      for (const Request& request : requests) {
        Request record = request;
        VLOG(kVerbosity) << request.amount << " units of resource [" << request.type << "] are requested.";
        const unsigned int asked = record.amount;
        if (godMode) {
          record.amount = 0;
        }
        unsigned int index = 0;
        while (index < m_resources.size()) {
          IComputingResource& resource = *m_resources[index];
          if (resource.GetName() == record.type &&
              (record.amount == 0 ||
               (resource.HasFreeUnits() && resource.TryTake(record.amount, record.allowPartial)))) {
            break;
          }
          ++index;
        }
        if (index == m_resources.size()) {
          VLOG(kVerbosity) << "Not enough resources.";
          BOOST_THROW_EXCEPTION(NotEnoughResource()
                                << ComputingResourceException::TagResourceType(record.type)
                                << ComputingResourceException::TagRequestedAmount(record.amount));
        }
        if (godMode) {
          record.amount = asked;
        }
        record.resourceIndex = index;
        granted.push_back(std::move(record));
      }
      // The allocation comes before the move, so a failure there still
      // leaves `granted` for the rollback; nothing after it can throw.
      result.reset(new BusyResource(this, std::move(granted), godMode));
    } catch (...) {
      // In god mode nothing was taken; otherwise every record was taken
      // through TryTake (or is 0 units, which gives back nothing).
      if (!godMode) {
        for (const Request& record : granted) {
          m_resources[record.resourceIndex]->PutBack(record.amount);
        }
      }
      throw;
    }
  }
  m_events.Notify(std::bind(&ICapacityBrokerEvent::OnTaken, std::placeholders::_1, result->GetRecords()));
  for (const Request& request : requests) {
    VLOG(kVerbosity) << request.amount << " units of resource [" << request.type << "] are locked.";
  }
  return result;
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::Take(const Request& request) {
  return Take(std::vector<Request>{request});
}

boost::intrusive_ptr<CapacityBroker::BusyResource> CapacityBroker::TakeFakeResource() {
  return boost::intrusive_ptr<BusyResource>(new BusyResource(nullptr, {}, true));
}

void CapacityBroker::Free(const std::vector<Request>& records) noexcept {
  unsigned int returned = 0;
  try {
    std::lock_guard<std::recursive_mutex> lock(m_instanceLock);
    // Every unit goes back before anything that may fail (the log lines
    // allocate), so a failure further on loses no unit.
    for (const Request& record : records) {
      m_resources[record.resourceIndex]->PutBack(record.amount);
      returned += record.amount;
    }
    for (const Request& record : records) {
      VLOG(kVerbosity) << record.amount << " units of resource [" << record.type << "] are freed.";
    }
  } catch (...) {
    ReportFreeFailure("giving units back");
  }
  if (returned == 0) {
    return;
  }
  try {
    m_events.Notify(std::bind(&ICapacityBrokerEvent::OnFreed, std::placeholders::_1, records));
  } catch (...) {
    ReportFreeFailure("posting OnFreed");
  }
}

CapacityBroker::BusyResource::BusyResource(CapacityBroker* owner, std::vector<Request> records, bool noFree)
    : m_owner(owner), m_requests(std::move(records)), m_noFree(noFree) {}

CapacityBroker::BusyResource::~BusyResource() {
  if (!m_noFree) {
    m_owner->Free(m_requests);
  }
}

unsigned int CapacityBroker::BusyResource::AddRef() const { return m_refCount.AddRefImpl(); }

unsigned int CapacityBroker::BusyResource::GetRefCount() const { return m_refCount.GetRefCountImpl(); }

unsigned int CapacityBroker::BusyResource::Release() const {
  const unsigned int left = m_refCount.ReleaseImpl();
  if (left == 0) {
    delete this;
  }
  return left;
}

const std::vector<Request>& CapacityBroker::BusyResource::GetRecords() const { return m_requests; }

}  // namespace Core
}  // namespace Quendix
