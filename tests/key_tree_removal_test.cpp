#include <gtest/gtest.h>

#include <utility>
#include <new>
#include <string>
#include <vector>

#include "cleanup/Backup.h"
#include "cleanup/CleanUp.h"
#include "cleanup/CleanupPass.h"
#include "cleanup/KeyTreeRemoval.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/CleanUpWithoutBackup.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/SettingsTree.h"

namespace volmarin::testing {
namespace {

using Lines = std::vector<Text>;

// The trees "A" and "B" of these cases are "Bars" and "State", which a
// clean-up removes.
Text In(TextView path) {
  if (path != u"A" && path != u"B" && !path.starts_with(u"A\\") && !path.starts_with(u"B\\")) {
    return Text(path);
  }
  return Base(path[0] == u'A' ? u"Bars" : u"State") + Text(path.substr(1));
}

// The line with its tree named as the case names it.
Text Out(const Text& line) {
  for (const auto& [tree, name] :
       {std::pair{Base(u"Bars"), u"A"}, std::pair{Base(u"State"), u"B"}}) {
    const std::size_t at = line.find(tree);
    if (at != Text::npos) return line.substr(0, at) + name + line.substr(at + tree.size());
  }
  return line;
}

// The removal of the tree "A" or "B" by a clean-up without a backup.
bool DeleteTree(MemoryRegistry& store, RecordingLog& log, TextView tree) {
  CleanUpWithoutBackup(store, log, FixedOptions({tree == u"A" ? ToolbarSetup : WindowState}));
  for (Text& line : log.lines) line = Out(line);
  return true;
}

void Seed(MemoryRegistry& store, std::initializer_list<TextView> keys) {
  for (const TextView key : keys) ASSERT_TRUE(store.CreateKey(In(key)));
}

struct TreeCase {
  const char* name;
  std::vector<TextView> keys;
  Lines lines;
};

class KeyTreeRemovalLines : public ::testing::TestWithParam<TreeCase> {};

TEST_P(KeyTreeRemovalLines, EveryKeyIsReportedDeepestFirstAndTheTreeIsGone) {
  MemoryRegistry store;
  for (const TextView key : GetParam().keys) ASSERT_TRUE(store.CreateKey(In(key)));
  ASSERT_TRUE(store.CreateKey(u"Beside"));
  RecordingLog log;
  EXPECT_TRUE(DeleteTree(store, log, u"A"));
  EXPECT_EQ(log.lines, GetParam().lines);
  EXPECT_FALSE(store.KeyExists(In(u"A")));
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
  ASSERT_TRUE(store.SetValue(In(u"A"), u"", {1, {0, 0}}));
  ASSERT_TRUE(store.SetValue(In(u"A\\x"), u"v", {4, {1, 0, 0, 0}}));
  RecordingLog log;
  DeleteTree(store, log, u"A");
  EXPECT_EQ(log.lines, (Lines{u"Deleted: A\\x", u"Deleted: A"}));
}

TEST(KeyTreeRemoval, LeavesGoRelativeToTheirOpenParentAndOtherKeysGetObjectsOfTheirOwn) {
  MemoryRegistry store;
  Seed(store, {u"A\\x\\y"});
  std::vector<std::pair<RegistryOperation, Text>> events;
  store.SetOperationHook([&](const OperationEvent& e) {
    if (!e.listed) events.emplace_back(e.operation, Out(e.keyPath));
  });
  RecordingLog log;
  DeleteTree(store, log, u"A");
  using Op = RegistryOperation;
  // The pass's own object and list first. A key is deleted before it is
  // listed; one with subkeys gets its list, its registry object, its open
  // (the handle of the failed deletion), and goes after them.
  const std::vector<std::pair<RegistryOperation, Text>> expected = {
      {Op::CreateRegistryObject, u""},
      {Op::CreateStringList, u""},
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
  ASSERT_TRUE(store.DenyDeletion(In(u"A\\x")));
  RecordingLog log;
  DeleteTree(store, log, u"A");
  EXPECT_EQ(log.lines,
            (Lines{u"Deleted: A\\x\\y", u"Failed: A\\x", u"Deleted: A\\z", u"Failed: A"}));
  EXPECT_EQ(store.SubkeyNames(In(u"A")), std::vector<Text>{u"x"});
}

TEST(KeyTreeRemoval, AKeyThatCannotBeOpenedReportsOnlyItsOwnRemoval) {
  MemoryRegistry store;
  Seed(store, {u"A\\x", u"B"});
  ASSERT_TRUE(store.DenyFullAccess(In(u"A")));
  ASSERT_TRUE(store.DenyFullAccess(In(u"B")));
  RecordingLog log;
  DeleteTree(store, log, u"A");
  DeleteTree(store, log, u"B");
  // A still has its subkey, so it cannot go; the leaf B can.
  EXPECT_EQ(log.lines, (Lines{u"Failed: A", u"Deleted: B"}));
  EXPECT_TRUE(store.KeyExists(In(u"A\\x")));
}

// As on Windows, where an access list can refuse deletion to the owner too.
TEST(KeyTreeRemoval, AKeyThatMayBeReadButNotDeletedLosesOnlyItsSubkeys) {
  MemoryRegistry store;
  Seed(store, {u"A\\x\\y", u"A\\z"});
  ASSERT_TRUE(store.SetAllowedRights(In(u"A\\x"), KeyRights::Read));
  RecordingLog log;
  DeleteTree(store, log, u"A");
  EXPECT_EQ(log.lines,
            (Lines{u"Deleted: A\\x\\y", u"Failed: A\\x", u"Deleted: A\\z", u"Failed: A"}));
  EXPECT_EQ(store.SubkeyNames(In(u"A")), std::vector<Text>{u"x"});
  EXPECT_TRUE(store.SubkeyNames(In(u"A\\x")).empty());
}

TEST(KeyTreeRemoval, AParentRetriesLeftoversSilently) {
  MemoryRegistry store;
  Seed(store, {u"A\\x"});
  // Undeletable only while its own removal runs, as if briefly in use.
  store.SetOperationHook([&](const OperationEvent& e) {
    const bool removal = e.operation == RegistryOperation::RemoveKey ||
                         e.operation == RegistryOperation::RemoveEmptySubkey;
    if (removal && e.keyPath == In(u"A\\x")) store.DenyDeletion(In(u"A\\x"));
    if (e.operation == RegistryOperation::RemoveKey && e.keyPath == In(u"A")) {
      store.DenyDeletion(In(u"A\\x"), false);
    }
  });
  RecordingLog log;
  DeleteTree(store, log, u"A");
  EXPECT_EQ(log.lines, (Lines{u"Failed: A\\x", u"Deleted: A"}));
  EXPECT_FALSE(store.KeyExists(In(u"A")));
}

// Where a std::bad_alloc is thrown, and what the removal of A{x{y{w}}, z} then writes.
struct ThrowCase {
  const char* name;
  RegistryOperation operation;
  TextView keyPath;
  int occurrence;  // of that operation, counting from 1, the pass's own object and list first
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
    if (e.operation == c.operation && (c.keyPath.empty() || e.keyPath == In(c.keyPath)) &&
        ++seen == c.occurrence) {
      throw std::bad_alloc();
    }
  });
  RecordingLog log;
  DeleteTree(store, log, u"A");
  EXPECT_EQ(log.lines, c.lines);
  std::vector<Text> remaining;
  for (const TextView key : {u"A", u"A\\x", u"A\\x\\y", u"A\\x\\y\\w", u"A\\z"}) {
    if (store.KeyExists(In(key))) remaining.emplace_back(key);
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
                  3,
                  {kException},
                  {u"A", u"A\\x", u"A\\x\\y", u"A\\x\\y\\w", u"A\\z"}},
        ThrowCase{"GrandchildList",
                  RegistryOperation::CreateStringList,
                  u"",
                  4,
                  {kException, u"Deleted: A\\z", u"Deleted: A"},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyTreeRemoval, AFailureWhileWritingALineIsLoggedByThatKeysGuard) {
  MemoryRegistry store;
  Seed(store, {u"A\\x"});
  RecordingLog log;
  bool thrown = false;
  log.beforeReport = [&](const ResultEvent& event) {
    if (event.subject == In(u"A\\x") && !std::exchange(thrown, true)) throw std::bad_alloc();
  };
  DeleteTree(store, log, u"A");
  EXPECT_EQ(log.lines, (Lines{kException, u"Deleted: A"}));
  EXPECT_FALSE(store.KeyExists(In(u"A")));
}

TEST(KeyTreeRemoval, FailuresBeforeTheOutermostGuardAndForeignExceptionsPropagate) {
  MemoryRegistry store;
  Seed(store, {u"A\\x"});
  RecordingLog log;
  store.SetOperationHook([](const OperationEvent& e) {
    if (e.operation == RegistryOperation::CreateRegistryObject) throw std::bad_alloc();
  });
  EXPECT_THROW(DeleteTree(store, log, u"A"), std::bad_alloc);

  store.SetOperationHook([](const OperationEvent& e) {
    if (e.operation == RegistryOperation::RemoveKey ||
        e.operation == RegistryOperation::RemoveEmptySubkey) {
      throw 42;
    }
  });
  EXPECT_THROW(DeleteTree(store, log, u"A"), int);
  EXPECT_TRUE(log.lines.empty());
}

// Whatever step a removal is at when its log must stop, by name or through
// what was read, it deletes nothing more: each line's deletion is the last.
TEST(KeyTreeRemoval, ALogThatMustStopEndsItAtOnce) {
  class StopsAfter final : public ResultLog {
   public:
    explicit StopsAfter(std::size_t lines) : lines_(lines) {}
    void Report(const ResultEvent& event) override { events.push_back(event); }
    bool MustStop() const override { return events.size() >= lines_; }
    std::vector<ResultEvent> events;

   private:
    std::size_t lines_;
  };
  constexpr std::size_t kKeys = 7;
  for (const bool byName : {true, false}) {
    for (std::size_t stop = 0; stop <= kKeys; ++stop) {
      SCOPED_TRACE(std::string(byName ? "by name" : "as read") + ", stopped after " +
                   std::to_string(stop));
      MemoryRegistry store;
      // Leaves beside subtrees, so that a stop falls between two empty
      // subkeys of one key, below one, and after a key's last subkey.
      Seed(store, {u"A\\a", u"A\\b", u"A\\c\\d", u"A\\c\\e", u"A\\f"});
      // What is read first is saved first, with its own line.
      const std::size_t backupLine = byName ? 0 : 1;
      StopsAfter log(stop + backupLine);
      std::size_t triedAfterTheStop = 0;
      store.SetOperationHook([&](const OperationEvent& e) {
        switch (e.operation) {
          case RegistryOperation::RemoveKey:
          case RegistryOperation::RemoveSubkey:
          case RegistryOperation::RemoveEmptySubkey:
          case RegistryOperation::RemoveCurrentKey:
            triedAfterTheStop += log.MustStop();
            break;
          default:
            break;
        }
      });
      if (byName) {
        DeleteKeyTree(store, log, In(u"A"));
      } else {
        MemoryFileSystem files;
        RunCleanup(store, files, log, FixedOptions({ToolbarSetup}), BackupChoice{});
      }
      EXPECT_EQ(log.events.size(), stop + backupLine);
      EXPECT_EQ(triedAfterTheStop, 0u);
      std::size_t left = 0;
      for (const TextView key :
           {u"A", u"A\\a", u"A\\b", u"A\\c", u"A\\c\\d", u"A\\c\\e", u"A\\f"}) {
        left += store.KeyExists(In(key));
      }
      EXPECT_EQ(left, kKeys - stop) << "one key for each line";
    }
  }
}

TEST(KeyTreeRemoval, ChangesByAnotherProgramAfterTheListing) {
  MemoryRegistry store;
  Seed(store, {u"A\\x", u"A\\z"});
  store.SetOperationHook([&](const OperationEvent& e) {
    // x vanishes before its turn; "late" appears after A was listed.
    if (e.operation == RegistryOperation::ListSubkeyNames && e.listed && e.keyPath == In(u"A")) {
      store.DeleteKey(In(u"A\\x"));
      store.CreateKey(In(u"A\\late\\deeper"));
    }
  });
  RecordingLog log;
  DeleteTree(store, log, u"A");
  EXPECT_EQ(log.lines, (Lines{u"Failed: A\\x", u"Deleted: A\\z", u"Deleted: A"}));
  EXPECT_FALSE(store.KeyExists(In(u"A")));
}

}  // namespace
}  // namespace volmarin::testing
