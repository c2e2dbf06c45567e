#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cleanup/Registry.h"

namespace volmarin::testing {

struct TestValue {
  std::uint32_t type;
  std::vector<std::uint8_t> data;
};

TestValue DwordValue(std::uint32_t number);
TestValue StringValue(TextView text);

// A registry under test together with the means to set it up and inspect it
// as another program would, independently of the registry objects it makes.
class TestStore {
 public:
  virtual ~TestStore() = default;

  virtual Registry& registry() = 0;
  virtual bool CreateKey(TextView path) = 0;
  // The last key of `path` volatile, made now (the keys above it as CreateKey).
  virtual bool CreateVolatileKey(TextView path) = 0;
  virtual bool SetValue(TextView keyPath, TextView name, const TestValue& value) = 0;
  virtual bool DeleteKey(TextView path) = 0;  // one key without subkeys
  // A symbolic link at `path` to the key `target` (both from the root).
  virtual bool CreateLink(TextView path, TextView target) = 0;
  // Removes the tree whatever its keys' access lists say.
  virtual void DeleteTree(TextView path) = 0;
  // The rights the key's access list grants to everyone from now on.
  virtual bool SetAllowedRights(TextView path, KeyRights rights) = 0;
  virtual bool KeyExists(TextView path) = 0;
  virtual bool ValueExists(TextView keyPath, TextView name) = 0;
  virtual std::vector<Text> SubkeyNames(TextView path) = 0;
  virtual std::vector<Text> ValueNames(TextView path) = 0;
  // Every key and value below `path` with types and data, in enumeration order.
  virtual std::string Dump(TextView path) = 0;
};

// "memory" everywhere; "windows" as well where the real registry is at hand.
std::vector<std::string> AvailableStoreNames();
std::unique_ptr<TestStore> MakeTestStore(const std::string& name);
#ifdef _WIN32
// The real registry rooted at HKEY_USERS\SID, a hive loaded there.
std::unique_ptr<TestStore> MakeUserHiveTestStore(TextView sid);
#endif

}  // namespace volmarin::testing
