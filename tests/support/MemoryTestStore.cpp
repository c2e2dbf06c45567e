/*
 * Puts the tests' store interface over an in-memory registry and builds the values that tests put
 * into it. Calls go straight through to the one MemoryRegistry that each store owns, except that
 * link targets get the registry's root name in front and DeleteTree does its own recursion.
 */
#include "cleanup/ValueTypes.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/TestStore.h"

namespace volmarin::testing {

// The bytes go lowest first, as the registry keeps a DWORD: 0x12345678 becomes 78 56 34 12.
TestValue DwordValue(std::uint32_t number) {
  return {DwordType,
          {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
           static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)}};
}

TestValue StringValue(TextView text) {
  TestValue value{StringType, Utf16LeBytes(text)};
  // Two zero bytes make one UTF-16 terminator, so "ab" takes 6 bytes and an empty text 2.
  value.data.insert(value.data.end(), {0, 0});  // the terminator
  return value;
}

namespace {

class MemoryTestStore final : public TestStore {
 public:
  Registry& registry() override { return store_; }
  bool CreateKey(TextView path) override { return store_.CreateKey(path); }
  bool CreateVolatileKey(TextView path) override { return store_.CreateVolatileKey(path); }
  bool SetValue(TextView keyPath, TextView name, const TestValue& value) override {
    return store_.SetValue(keyPath, name, RegistryValue{value.type, value.data});
  }
  bool DeleteKey(TextView path) override { return store_.DeleteKey(path); }
  bool CreateLink(TextView path, TextView target) override {
    // Named from the registry's own root, as the real registry's links are.
    return store_.CreateLink(path, store_.RootName() + u"\\" + Text(target));
  }
  bool SetAllowedRights(TextView path, KeyRights rights) override {
    return store_.SetAllowedRights(path, rights);
  }
  void DeleteTree(TextView path) override {
    // The rights come back before the listing, so that a key which a test had locked can still be
    // listed and deleted. Children go before their parent, as the registry does not delete a key
    // that has subkeys.
    store_.SetAllowedRights(path, AllKeyRights);
    for (const Text& name : store_.SubkeyNames(path)) DeleteTree(Text(path) + u'\\' + name);
    store_.DeleteKey(path);
  }
  bool KeyExists(TextView path) override { return store_.KeyExists(path); }
  bool ValueExists(TextView keyPath, TextView name) override {
    return store_.ValueExists(keyPath, name);
  }
  std::vector<Text> SubkeyNames(TextView path) override { return store_.SubkeyNames(path); }
  std::vector<Text> ValueNames(TextView path) override { return store_.ValueNames(path); }
  std::string Dump(TextView path) override { return store_.Dump(path); }

 private:
  MemoryRegistry store_;
};

}  // namespace

// Each call gives a new registry, so tests share no keys.
std::unique_ptr<TestStore> MakeMemoryTestStore() { return std::make_unique<MemoryTestStore>(); }

}  // namespace volmarin::testing
