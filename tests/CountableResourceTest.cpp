// The counted resource: taking and giving back units, the load, the name and
// the lifetime of a resource held through its intrusive pointer.
#include <cmath>
#include <limits>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CountableResource.h"

namespace Quendix {
namespace Core {
namespace {

using Resource = boost::intrusive_ptr<IComputingResource>;

constexpr unsigned int kMax = std::numeric_limits<unsigned int>::max();

// The units taken, seen from outside: a partial take of everything obtains
// exactly the free units, which are then given back.
unsigned int Used(IComputingResource& resource) {
  unsigned int free = kMax;
  if (resource.TryTake(free, true)) {
    resource.PutBack(free);
  } else {
    free = 0;
  }
  return resource.GetCapacity() - free;
}

// A resource made with `used` of its `capacity` units already taken.
Resource MakeWithUsed(unsigned int capacity, unsigned int used) {
  Resource resource = MakeCountableResource("KIND", capacity);
  if (used > 0) {
    unsigned int amount = used;
    EXPECT_TRUE(resource->TryTake(amount, false));
    EXPECT_EQ(amount, used);
  }
  return resource;
}

TEST(CountableResourceTest, NewResourceIsFreeAndKeepsItsName) {
  const std::string name = "NVENC";
  Resource resource = MakeCountableResource(name, 2);
  EXPECT_TRUE(resource->HasFreeUnits());
  EXPECT_EQ(resource->GetCapacity(), 2u);
  EXPECT_EQ(resource->GetLoad(), 0.0);
  EXPECT_EQ(resource->GetName(), name);
}

// The sequence that walks a resource of 2 units from free to full and back.
TEST(CountableResourceTest, TakesAndGivesBackInSequence) {
  Resource resource = MakeCountableResource("KIND", 2);

  unsigned int amount = 1;
  ASSERT_TRUE(resource->TryTake(amount, false));
  EXPECT_EQ(amount, 1u);
  EXPECT_EQ(resource->GetLoad(), 0.5);

  amount = 2;
  EXPECT_FALSE(resource->TryTake(amount, false));
  EXPECT_EQ(amount, 2u);
  EXPECT_EQ(resource->GetLoad(), 0.5);

  ASSERT_TRUE(resource->TryTake(amount, true));
  EXPECT_EQ(amount, 1u);
  EXPECT_EQ(resource->GetLoad(), 1.0);
  EXPECT_FALSE(resource->HasFreeUnits());

  amount = 0;
  EXPECT_FALSE(resource->TryTake(amount, false));
  EXPECT_EQ(amount, 0u);

  resource->PutBack(2);
  EXPECT_TRUE(resource->HasFreeUnits());
  EXPECT_EQ(resource->GetLoad(), 0.0);
  EXPECT_EQ(Used(*resource), 0u);
}

TEST(CountableResourceTest, TryTakeTable) {
  struct Case {
    int line;
    unsigned int capacity;
    unsigned int usedBefore;
    unsigned int amount;
    bool allowPartial;
    bool taken;
    unsigned int amountAfter;
    unsigned int usedAfter;
  };
  const Case cases[] = {
      // 0 units: granted unless the resource is full.
      {__LINE__, 3, 0, 0, false, true, 0, 0},
      {__LINE__, 3, 1, 0, false, true, 0, 1},
      {__LINE__, 3, 3, 0, false, false, 0, 3},
      {__LINE__, 3, 3, 0, true, false, 0, 3},
      // Exactly the free count fills the resource, partial or not.
      {__LINE__, 3, 1, 2, false, true, 2, 3},
      {__LINE__, 3, 1, 2, true, true, 2, 3},
      {__LINE__, 3, 0, 3, false, true, 3, 3},
      // More than is free: refused whole, or lowered to what is free.
      {__LINE__, 3, 1, 3, false, false, 3, 1},
      {__LINE__, 3, 1, 3, true, true, 2, 3},
      {__LINE__, 3, 0, kMax, false, false, kMax, 0},
      {__LINE__, 3, 0, kMax, true, true, 3, 3},
      {__LINE__, 3, 3, 1, true, false, 1, 3},
      // Counts near the top of the range do not wrap.
      {__LINE__, kMax, kMax - 1, 1, false, true, 1, kMax},
      {__LINE__, kMax, kMax - 1, 2, false, false, 2, kMax - 1},
      {__LINE__, kMax, 1, kMax, true, true, kMax - 1, kMax},
      {__LINE__, kMax, 0, kMax, false, true, kMax, kMax},
      // Capacity 0 is full from the start.
      {__LINE__, 0, 0, 0, false, false, 0, 0},
      {__LINE__, 0, 0, 0, true, false, 0, 0},
      {__LINE__, 0, 0, 1, true, false, 1, 0},
      {__LINE__, 0, 0, kMax, false, false, kMax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    Resource resource = MakeWithUsed(c.capacity, c.usedBefore);
    unsigned int amount = c.amount;
    EXPECT_EQ(resource->TryTake(amount, c.allowPartial), c.taken);
    EXPECT_EQ(amount, c.amountAfter);
    EXPECT_EQ(Used(*resource), c.usedAfter);
    EXPECT_EQ(resource->HasFreeUnits(), c.usedAfter < c.capacity);
  }
}

TEST(CountableResourceTest, ZeroCapacityHasNoFreeUnitAndNanLoad) {
  Resource resource = MakeCountableResource("CPU", 0);
  EXPECT_EQ(resource->GetCapacity(), 0u);
  EXPECT_FALSE(resource->HasFreeUnits());
  EXPECT_TRUE(std::isnan(resource->GetLoad()));
}

TEST(CountableResourceTest, LoadReadsCountsAsUnsigned) {
  struct Case {
    int line;
    unsigned int capacity;
    unsigned int used;
    double load;
  };
  const Case cases[] = {
      {__LINE__, 4, 3, 0.75},
      {__LINE__, 4, 4, 1.0},
      {__LINE__, kMax, 2147483648u, 0.5000000001164153},
      {__LINE__, kMax, 1, 2.3283064370807974e-10},
      {__LINE__, kMax, kMax, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    EXPECT_DOUBLE_EQ(MakeWithUsed(c.capacity, c.used)->GetLoad(), c.load);
  }
}

TEST(CountableResourceTest, NameIsAStableReferenceToAnExactCopy) {
  const std::string names[] = {
      "", "CPU", std::string("VT\0HW", 5), "\xff\xfe\x01", std::string(1000, 'x'),
  };
  for (const std::string& original : names) {
    SCOPED_TRACE(testing::Message() << "name of length " << original.size());
    std::string name = original;
    Resource resource = MakeCountableResource(name, 1);
    const std::string& first = resource->GetName();
    EXPECT_EQ(&first, &resource->GetName());
    EXPECT_NE(&first, &name);
    name.assign("changed after construction");
    EXPECT_EQ(first, original);
  }
}

TEST(CountableResourceTest, MadeResourceHoldsOnlyThePointersReference) {
  Resource resource = MakeCountableResource("KIND", 1);
  EXPECT_EQ(resource->GetRefCount(), 1u);
  {
    Resource copy = resource;
    EXPECT_EQ(resource->GetRefCount(), 2u);
  }
  EXPECT_EQ(resource->GetRefCount(), 1u);
}

// Counts its destructions, so the Release that deletes can be seen.
class ProbeResource : public CountableResource {
 public:
  explicit ProbeResource(int* destroyed) : CountableResource("PROBE", 1), m_destroyed(destroyed) {}

 protected:
  ~ProbeResource() override { ++*m_destroyed; }

 private:
  int* const m_destroyed;
};

TEST(CountableResourceTest, LastReleaseDestroysTheResource) {
  int destroyed = 0;
  Resource resource(new ProbeResource(&destroyed));
  EXPECT_EQ(resource->AddRef(), 2u);
  EXPECT_EQ(resource->Release(), 1u);
  EXPECT_EQ(destroyed, 0);
  resource.reset();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
