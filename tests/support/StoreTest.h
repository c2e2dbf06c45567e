#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/RegistryResultPrint.h"
#include "tests/support/TestStore.h"

namespace volmarin::testing {

// A test run once per available store. Each test starts from an empty
// scratch key and leaves nothing behind.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  static constexpr TextView kScratch = u"Software\\Volmarin Tests";

  void SetUp() override {
    store_ = MakeTestStore(GetParam());
    store_->DeleteTree(kScratch);
    ASSERT_TRUE(store_->CreateKey(kScratch));
  }
  void TearDown() override { store_->DeleteTree(kScratch); }

  static Text Scratch(TextView relative) {
    Text path(kScratch);
    if (!relative.empty()) path += u'\\';
    path += relative;
    return path;
  }

  TestStore& store() { return *store_; }
  Registry& registry() { return store_->registry(); }

 private:
  std::unique_ptr<TestStore> store_;
};

// A store test that starts and ends with no settings of the vendor's at all.
class VendorStoreTest : public StoreTest {
 protected:
  static constexpr TextView kVendor = u"Software\\Kavrent Apps";

  void SetUp() override {
    StoreTest::SetUp();
    store().DeleteTree(kVendor);
  }
  void TearDown() override {
    store().DeleteTree(kVendor);
    StoreTest::TearDown();
  }
};

inline std::string StoreName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

}  // namespace volmarin::testing
