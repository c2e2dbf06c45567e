#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "cleanup/KeyTreeRemoval.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/RecordingLog.h"

namespace volmarin::testing {
namespace {

using Lines = std::vector<Text>;

void Seed(MemoryRegistry& store, std::initializer_list<TextView> keys) {
  for (const TextView key : keys) ASSERT_TRUE(store.CreateKey(key));
}

struct TreeCase {
  const char* name;
  std::vector<TextView> keys;
  Lines lines;
};

class KeyTreeRemovalLines : public ::testing::TestWithParam<TreeCase> {};

TEST_P(KeyTreeRemovalLines, EveryKeyIsReportedDeepestFirstAndTheTreeIsGone) {
  MemoryRegistry store;
  for (const TextView key : GetParam().keys) ASSERT_TRUE(store.CreateKey(key));
  ASSERT_TRUE(store.CreateKey(u"Beside"));
  RecordingLog log;
  EXPECT_TRUE(DeleteKeyTree(store, log, u"A"));
  EXPECT_EQ(log.lines, GetParam().lines);
  EXPECT_FALSE(store.KeyExists(u"A"));
  EXPECT_TRUE(store.KeyExists(u"Beside"));
}

INSTANTIATE_TEST_SUITE_P(Trees, KeyTreeRemovalLines,
                         ::testing::Values(TreeCase{"Leaf", {u"A"}, {u"Deleted: A"}},
                                           TreeCase{"PostOrder",
                                                    {u"A\\z", u"A\\x\\y"},
                                                    {u"Deleted: A\\x\\y", u"Deleted: A\\x",
                                                     u"Deleted: A\\z", u"Deleted: A"}},
                                           TreeCase{"ChildrenInEnumerationOrder",
                                                    {u"A\\b", u"A\\C", u"A\\a"},
                                                    {u"Deleted: A\\a", u"Deleted: A\\b",
                                                     u"Deleted: A\\C", u"Deleted: A"}},
                                           TreeCase{"Missing", {}, {u"Failed: A"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyTreeRemoval, ValuesGoWithTheirKeysWithoutLines) {
  MemoryRegistry store;
  Seed(store, {u"A\\x"});
  ASSERT_TRUE(store.SetValue(u"A", u"", {1, {0, 0}}));
  ASSERT_TRUE(store.SetValue(u"A\\x", u"v", {4, {1, 0, 0, 0}}));
  RecordingLog log;
  DeleteKeyTree(store, log, u"A");
  EXPECT_EQ(log.lines, (Lines{u"Deleted: A\\x", u"Deleted: A"}));
}

TEST(KeyTreeRemoval, LeavesGoRelativeToTheirOpenParentAndOtherKeysGetObjectsOfTheirOwn) {
  MemoryRegistry store;
  Seed(store, {u"A\\x\\y"});
  std::vector<std::pair<RegistryOperation, Text>> events;
  store.SetOperationHook([&](const OperationEvent& e) {
    if (!e.listed) events.emplace_back(e.operation, e.keyPath);
  });
  RecordingLog log;
  DeleteKeyTree(store, log, u"A");
  using Op = RegistryOperation;
  // Each key with subkeys: its list, then its registry object, then its open.
  const std::vector<std::pair<RegistryOperation, Text>> expected = {
      {Op::CreateStringList, u""},
      {Op::CreateRegistryObject, u""},
      {Op::OpenExistingKey, u"A"},
      {Op::ListSubkeyNames, u"A"},
      {Op::RemoveEmptySubkey, u"A\\x"},
      {Op::CreateStringList, u""},
      {Op::CreateRegistryObject, u""},
      {Op::OpenExistingSubkey, u"A\\x"},
      {Op::ListSubkeyNames, u"A\\x"},
      {Op::RemoveEmptySubkey, u"A\\x\\y"},
      {Op::RemoveKey, u"A\\x"},
      {Op::CloseCurrentKey, u"A\\x"},
      {Op::RemoveKey, u"A"},
      {Op::CloseCurrentKey, u"A"},
  };
  EXPECT_EQ(events, expected);
  EXPECT_EQ(log.lines, (Lines{u"Deleted: A\\x\\y", u"Deleted: A\\x", u"Deleted: A"}));
  EXPECT_EQ(store.LiveObjectCount(), 0);
}

TEST(KeyTreeRemoval, AnUndeletableSubkeyIsReportedAndItsSiblingsAndParentStillTried) {
  MemoryRegistry store;
  Seed(store, {u"A\\x\\y", u"A\\z"});
  ASSERT_TRUE(store.DenyDeletion(u"A\\x"));
  RecordingLog log;
  DeleteKeyTree(store, log, u"A");
  EXPECT_EQ(log.lines,
            (Lines{u"Deleted: A\\x\\y", u"Failed: A\\x", u"Deleted: A\\z", u"Failed: A"}));
  EXPECT_EQ(store.SubkeyNames(u"A"), std::vector<Text>{u"x"});
}

TEST(KeyTreeRemoval, AKeyThatCannotBeOpenedReportsOnlyItsOwnRemoval) {
  MemoryRegistry store;
  Seed(store, {u"A\\x", u"B"});
  ASSERT_TRUE(store.DenyFullAccess(u"A"));
  ASSERT_TRUE(store.DenyFullAccess(u"B"));
  RecordingLog log;
  DeleteKeyTree(store, log, u"A");
  DeleteKeyTree(store, log, u"B");
  // A still has its subkey, so it cannot go; the leaf B can.
  EXPECT_EQ(log.lines, (Lines{u"Failed: A", u"Deleted: B"}));
  EXPECT_TRUE(store.KeyExists(u"A\\x"));
}

// As on Windows, where an access list can refuse deletion to the owner too.
TEST(KeyTreeRemoval, AKeyThatMayBeReadButNotDeletedLosesOnlyItsSubkeys) {
  MemoryRegistry store;
  Seed(store, {u"A\\x\\y", u"A\\z"});
  ASSERT_TRUE(store.SetAllowedRights(u"A\\x", KeyRights::Read));
  RecordingLog log;
  DeleteKeyTree(store, log, u"A");
  EXPECT_EQ(log.lines,
            (Lines{u"Deleted: A\\x\\y", u"Failed: A\\x", u"Deleted: A\\z", u"Failed: A"}));
  EXPECT_EQ(store.SubkeyNames(u"A"), std::vector<Text>{u"x"});
  EXPECT_TRUE(store.SubkeyNames(u"A\\x").empty());
}

TEST(KeyTreeRemoval, AParentRetriesLeftoversSilently) {
  MemoryRegistry store;
  Seed(store, {u"A\\x"});
  // Undeletable only while its own removal runs, as if briefly in use.
  store.SetOperationHook([&](const OperationEvent& e) {
    const bool removal = e.operation == RegistryOperation::RemoveKey ||
                         e.operation == RegistryOperation::RemoveEmptySubkey;
    if (removal && e.keyPath == u"A\\x") store.DenyDeletion(u"A\\x");
    if (e.operation == RegistryOperation::RemoveKey && e.keyPath == u"A") {
      store.DenyDeletion(u"A\\x", false);
    }
  });
  RecordingLog log;
  DeleteKeyTree(store, log, u"A");
  EXPECT_EQ(log.lines, (Lines{u"Failed: A\\x", u"Deleted: A"}));
  EXPECT_FALSE(store.KeyExists(u"A"));
}

// Where a std::bad_alloc is thrown, and what the removal of A{x{y{w}}, z} then writes.
struct ThrowCase {
  const char* name;
  RegistryOperation operation;
  TextView keyPath;
  int occurrence;  // of that operation, counting from 1
  Lines lines;
  std::vector<TextView> remaining;
};

class KeyTreeRemovalExceptions : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(KeyTreeRemovalExceptions, AreLoggedByTheGuardThatEnclosesThem) {
  const ThrowCase& c = GetParam();
  MemoryRegistry store;
  Seed(store, {u"A\\x\\y\\w", u"A\\z"});
  int seen = 0;
  store.SetOperationHook([&](const OperationEvent& e) {
    if (e.operation == c.operation && (c.keyPath.empty() || e.keyPath == c.keyPath) &&
        ++seen == c.occurrence) {
      throw std::bad_alloc();
    }
  });
  RecordingLog log;
  DeleteKeyTree(store, log, u"A");
  EXPECT_EQ(log.lines, c.lines);
  std::vector<Text> remaining;
  for (const TextView key : {u"A", u"A\\x", u"A\\x\\y", u"A\\x\\y\\w", u"A\\z"}) {
    if (store.KeyExists(key)) remaining.emplace_back(key);
  }
  EXPECT_EQ(remaining, std::vector<Text>(c.remaining.begin(), c.remaining.end()));
}

const Text kException = u"Exception: std::bad_alloc";

INSTANTIATE_TEST_SUITE_P(
    Points, KeyTreeRemovalExceptions,
    ::testing::Values(
        // Inside a child's guard: the child logs it, its parent and siblings go on,
        // and the parent's removal takes what the child left.
        ThrowCase{"ChildListing",
                  RegistryOperation::ListSubkeyNames,
                  u"A\\x",
                  1,
                  {kException, u"Deleted: A\\z", u"Deleted: A"},
                  {}},
        ThrowCase{
            "LeafRemoval",
            RegistryOperation::RemoveEmptySubkey,
            u"A\\x\\y\\w",
            1,
            {kException, u"Deleted: A\\x\\y", u"Deleted: A\\x", u"Deleted: A\\z", u"Deleted: A"},
            {}},
        ThrowCase{"OwnRemoval",
                  RegistryOperation::RemoveKey,
                  u"A",
                  1,
                  {u"Deleted: A\\x\\y\\w", u"Deleted: A\\x\\y", u"Deleted: A\\x", u"Deleted: A\\z",
                   kException},
                  {u"A"}},
        // Before a child's guard: its parent logs it and skips the rest of its work.
        ThrowCase{"ChildRegistryObject",
                  RegistryOperation::CreateRegistryObject,
                  u"",
                  2,
                  {kException},
                  {u"A", u"A\\x", u"A\\x\\y", u"A\\x\\y\\w", u"A\\z"}},
        ThrowCase{"GrandchildList",
                  RegistryOperation::CreateStringList,
                  u"",
                  3,
                  {kException, u"Deleted: A\\z", u"Deleted: A"},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyTreeRemoval, AFailureWhileWritingALineIsLoggedByThatKeysGuard) {
  MemoryRegistry store;
  Seed(store, {u"A\\x"});
  RecordingLog log;
  bool thrown = false;
  log.beforeReport = [&](const ResultEvent& event) {
    if (event.subject == u"A\\x" && !std::exchange(thrown, true)) throw std::bad_alloc();
  };
  DeleteKeyTree(store, log, u"A");
  EXPECT_EQ(log.lines, (Lines{kException, u"Deleted: A"}));
  EXPECT_FALSE(store.KeyExists(u"A"));
}

TEST(KeyTreeRemoval, FailuresBeforeTheOutermostGuardAndForeignExceptionsPropagate) {
  MemoryRegistry store;
  Seed(store, {u"A\\x"});
  RecordingLog log;
  store.SetOperationHook([](const OperationEvent& e) {
    if (e.operation == RegistryOperation::CreateRegistryObject) throw std::bad_alloc();
  });
  EXPECT_THROW(DeleteKeyTree(store, log, u"A"), std::bad_alloc);

  store.SetOperationHook([](const OperationEvent& e) {
    if (e.operation == RegistryOperation::RemoveKey ||
        e.operation == RegistryOperation::RemoveEmptySubkey) {
      throw 42;
    }
  });
  EXPECT_THROW(DeleteKeyTree(store, log, u"A"), int);
  EXPECT_TRUE(log.lines.empty());
}

TEST(KeyTreeRemoval, ChangesByAnotherProgramAfterTheListing) {
  MemoryRegistry store;
  Seed(store, {u"A\\x", u"A\\z"});
  store.SetOperationHook([&](const OperationEvent& e) {
    // x vanishes before its turn; "late" appears after A was listed.
    if (e.operation == RegistryOperation::ListSubkeyNames && e.listed && e.keyPath == u"A") {
      store.DeleteKey(u"A\\x");
      store.CreateKey(u"A\\late\\deeper");
    }
  });
  RecordingLog log;
  DeleteKeyTree(store, log, u"A");
  EXPECT_EQ(log.lines, (Lines{u"Failed: A\\x", u"Deleted: A\\z", u"Deleted: A"}));
  EXPECT_FALSE(store.KeyExists(u"A"));
}

}  // namespace
}  // namespace volmarin::testing
