// A clean-up with its backup reads each chosen key once: the keys the backup
// reads stay open, and once its file is whole and named the pass deletes
// through them, with the lines the pass alone writes. What another program
// changes after the reading is handled as the pass handles a change after
// a listing. Run against every store, the real registry included.
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "cleanup/CleanUp.h"
#include "cleanup/Backup.h"
#include "cleanup/KeyTreeRemoval.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/CleanUpWithoutBackup.h"
#include "tests/support/CleanupOracle.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/SettingsTree.h"
#include "tests/support/StoreTest.h"

namespace volmarin::testing {
namespace {

using CleanUpInOneWalk = VendorStoreTest;

// The complete settings with names and shapes at their most awkward, all of
// which a backup can read.
void SeedAwkwardButReadable(TestStore& store) {
  SeedCompleteSettings(store);
  // Built by count, since a literal of one null unit would be taken as an empty text.
  const Text nul(1, u'\0');
  // In turn a null unit as the whole name, a line break inside one, a name of 255 units, the
  // longest the Windows registry takes for a key, then ".." and "." as plain names, since the
  // registry gives them no meaning of a path.
  for (const Text& key : {Base(u"Bars\\") + nul + u"\\x", Base(u"Bars\\line\r\nbreak\\below"),
                          Base(u"State\\") + Text(255, u'k') + u"\\z", Base(u"Sites\\..\\."),
                          Base(u"Sites\\Read only\\below")}) {
    ASSERT_TRUE(store.CreateKey(key)) << EscapedText(key);
  }
  Text chain = Base(u"Sites\\chain");
  for (int level = 0; level < 40; ++level) chain += u"\\c";
  ASSERT_TRUE(store.CreateKey(chain));
  ASSERT_TRUE(store.SetValue(chain, u"deepest", DwordValue(7)));
  ASSERT_TRUE(
      store.CreateLink(Base(u"Sites\\elsewhere"), u"Software\\Kavrent Apps\\Other product"));
  // Deleting it is refused, where the registry lets an access list refuse it.
  ASSERT_TRUE(store.SetAllowedRights(Base(u"Sites\\Read only"), KeyRights::Read));
  // The name is two units, the second of them null; code that ended names at a null would look for
  // "n" and miss it.
  ASSERT_TRUE(store.SetValue(Text(SettingsPath), u"n" + nul, DwordValue(2)));
}

// Runs the pass alone and then the pass with its backup over the same seeded tree, once for each
// option set, and holds the first run's lines and remaining dump as the standard for the second.
TEST_P(CleanUpInOneWalk, WritesTheLinesOfThePassAloneAndLeavesWhatItLeaves) {
  // The last set chooses nothing, so there the run alone writes no line and the run with a backup
  // may not write one either.
  const OptionSet optionSets[] = {
      {true, true, true, true, true, true},      {true, false, true, true, false, false},
      {false, true, false, false, true, true},   {false, false, false, true, false, false},
      {false, false, false, false, false, true}, {false, false, false, false, false, false},
  };
  for (const OptionSet& options : optionSets) {
    SCOPED_TRACE(::testing::PrintToString(options));
    SeedAwkwardButReadable(store());
    // An ASSERT inside the seeding function returns from that function alone, so a failed seed has
    // to be noticed here.
    if (HasFatalFailure()) return;
    RecordingLog alone;
    CleanUpWithoutBackup(registry(), alone, FixedOptions(options, nullptr));
    const std::string leftAlone = store().Dump(kVendor);
    store().DeleteTree(kVendor);

    SeedAwkwardButReadable(store());
    if (HasFatalFailure()) return;
    RecordingLog walk;
    MemoryFileSystem files;
    RunCleanup(registry(), files, walk, FixedOptions(options, nullptr), BackupChoice{});
    std::vector<Text> lines = walk.lines;
    const bool backedUp = !lines.empty() && lines[0].starts_with(BackupPrefix);
    EXPECT_EQ(backedUp, !alone.lines.empty()) << "a backup exactly when there is something";
    if (backedUp) lines.erase(lines.begin());
    EXPECT_EQ(lines, alone.lines);
    EXPECT_EQ(store().Dump(kVendor), leftAlone);
    store().DeleteTree(kVendor);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, CleanUpInOneWalk, ::testing::ValuesIn(AvailableStoreNames()),
                         StoreName);

void SeedSmallSettings(MemoryRegistry& store) {
  for (TextView key : {u"Bars\\x\\y", u"Bars\\z", u"State", u"Sites\\a"}) {
    ASSERT_TRUE(store.CreateKey(Text(BasePath) + Text(key)));
  }
  ASSERT_TRUE(store.CreateKey(SettingsPath));
  for (TextView name : {u"Width", u"theme", u"UserP", u"Username"}) {
    ASSERT_TRUE(store.SetValue(SettingsPath, name, {4, {1, 0, 0, 0}}));
  }
}

// Counts registry operations by kind and path, and notes the order of flush, rename and removals,
// to prove that one reading serves both the backup and the deletion.
TEST(CleanUpInOneWalk, OpensAndListsEachKeyOnceAndDeletesItThroughItsOwnObject) {
  MemoryRegistry store;
  SeedSmallSettings(store);
  const std::string before = store.Dump();
  std::map<std::pair<RegistryOperation, Text>, int> counts;
  // Registry removals and file operations in the order they came.
  std::vector<std::string> sequence;
  store.SetOperationHook([&](const OperationEvent& e) {
    if (e.listed) return;
    ++counts[{e.operation, e.keyPath}];
    // The range holds if the enumerators from RemoveKey to RemoveValue are the removals;
    // RemoveCurrentKey is tested by name. A removal kind added outside the range would go
    // unnoticed in the sequence.
    if ((e.operation >= RegistryOperation::RemoveKey &&
         e.operation <= RegistryOperation::RemoveValue) ||
        e.operation == RegistryOperation::RemoveCurrentKey) {
      sequence.push_back("remove");
    }
  });
  MemoryFileSystem files;
  std::string atRename;
  files.beforeOperation = [&](FileOperation operation) {
    if (operation == FileOperation::Flush) sequence.push_back("flush");
    if (operation == FileOperation::Rename) {
      sequence.push_back("rename");
      // Taken just before the file gets its name, so a deletion made earlier would show as a
      // difference from the first dump.
      atRename = store.Dump();
    }
    // True lets the file operation go on; the test of a failing backup returns false to make one
    // fail.
    return true;
  };
  RecordingLog log;
  RunCleanup(store, files, log, FixedOptions::All(), BackupChoice{});

  const Text deleted(DeletedPrefix);
  const Text failed(FailedPrefix);
  // Subkeys go before the key that holds them. MainLogDir and UserN were not seeded, so their
  // lines are failures, and Username is spared by its prefix and has no line.
  const std::vector<Text> expected = {
      deleted + Base(u"Bars\\x\\y"), deleted + Base(u"Bars\\x"),  deleted + Base(u"Bars\\z"),
      deleted + Base(u"Bars"),       deleted + u"theme",          deleted + u"Width",
      deleted + Base(u"State"),      deleted + Base(u"Sites\\a"), deleted + Base(u"Sites"),
      failed + u"MainLogDir",        deleted + u"UserP",          failed + u"UserN"};
  ASSERT_FALSE(log.lines.empty());
  EXPECT_TRUE(log.lines[0].starts_with(BackupPrefix)) << EscapedText(log.lines[0]);
  EXPECT_EQ(std::vector<Text>(log.lines.begin() + 1, log.lines.end()), expected);
  EXPECT_EQ(atRename, before) << "nothing is deleted before the backup has its name";
  // Three entries at least, so that a removal follows the flush and the rename; as these two come
  // first, no removal came before them.
  ASSERT_GE(sequence.size(), 3u);
  EXPECT_EQ(sequence[0], "flush");
  EXPECT_EQ(sequence[1], "rename");

  using Op = RegistryOperation;
  // Looking up a pair that was not counted inserts it with zero. The loop over the counts further
  // down fails on an entry whatever its number, so asking here for one of the three removals it
  // forbids would break it.
  const auto count = [&](Op operation, const Text& path) { return counts[{operation, path}]; };
  for (TextView key :
       {u"Bars", u"Bars\\x", u"Bars\\x\\y", u"Bars\\z", u"State", u"Sites", u"Sites\\a"}) {
    const Text path = Base(key);
    SCOPED_TRACE(EscapedText(path));
    // A key may be opened by its full path or through its parent, so the two counts are added: 1
    // in total, whichever way was taken.
    EXPECT_EQ(count(Op::OpenExistingKey, path) + count(Op::OpenExistingSubkey, path), 1);
    EXPECT_EQ(count(Op::ListSubkeyNames, path), 1);
    EXPECT_EQ(count(Op::ListValues, path), 1);
    EXPECT_EQ(count(Op::RemoveCurrentKey, path), 1) << "through its own open key";
    // Asked once, just before it goes, with subkeys or without.
    EXPECT_EQ(count(Op::QueryState, path), 1);
  }
  const Text settings(SettingsPath);
  EXPECT_EQ(count(Op::OpenExistingKey, settings), 1);
  EXPECT_EQ(count(Op::ListValues, settings), 1);
  EXPECT_EQ(count(Op::ListValueTypes, settings), 0) << "not listed again by the pass";
  for (const auto& [operation, count] : counts) {
    EXPECT_NE(operation.first, Op::RemoveEmptySubkey) << EscapedText(operation.second);
    EXPECT_NE(operation.first, Op::RemoveSubkey) << EscapedText(operation.second);
    EXPECT_NE(operation.first, Op::RemoveKey) << EscapedText(operation.second);
  }
  // Zero shows that the keys held open for the deletion were released by the end of the run.
  EXPECT_EQ(store.LiveObjectCount(), 0);
}

// Changes the store from the rename hook, a moment that lies after the reading and before the
// first deletion, and expects the pass to spare what no longer matches what was read.
TEST(CleanUpInOneWalk, WhatChangedAfterTheReadingStaysWithTheKeysAboveIt) {
  MemoryRegistry store;
  SeedSmallSettings(store);
  MemoryFileSystem files;
  files.beforeOperation = [&](FileOperation operation) {
    if (operation != FileOperation::Rename) return true;
    // Another program, once the backup is whole.
    EXPECT_TRUE(store.DeleteKey(Base(u"Bars\\z")));
    EXPECT_TRUE(store.CreateKey(Base(u"Bars\\x\\late\\deeper")));
    EXPECT_TRUE(store.SetValue(Base(u"Bars\\x\\y"), u"new", {4, {2, 0, 0, 0}}));
    EXPECT_TRUE(store.DeleteValue(SettingsPath, u"theme"));
    EXPECT_TRUE(store.SetValue(SettingsPath, u"later", {4, {3, 0, 0, 0}}));
    return true;
  };
  RecordingLog log;
  const std::vector<ChangedItem> changed = RunCleanup(
      store, files, log, FixedOptions({ToolbarSetup, Preferences, UserData}), BackupChoice{});
  const Text deleted(DeletedPrefix);
  const Text failed(FailedPrefix);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(std::vector<Text>(log.lines.begin() + 1, log.lines.end()),
            (std::vector<Text>{failed + Base(u"Bars\\x\\y"), failed + Base(u"Bars\\x"),
                               failed + Base(u"Bars\\z"), failed + Base(u"Bars"), failed + u"theme",
                               deleted + u"Width", deleted + u"UserP", failed + u"UserN"}))
      << "what went meanwhile fails; what changed stays, and so do the keys above it";
  // z is not named as changed although its line says it failed: it was gone, so nothing of it
  // stayed behind.
  EXPECT_EQ(changed, (std::vector<ChangedItem>{{ItemKind::Key, Base(u"Bars\\x\\y")},
                                               {ItemKind::Key, Base(u"Bars\\x")},
                                               {ItemKind::Key, Base(u"Bars")}}))
      << "y has a value more, x a subkey more, and Bars lost z";
  EXPECT_TRUE(store.KeyExists(Base(u"Bars\\x\\late\\deeper")));
  EXPECT_TRUE(store.ValueExists(Base(u"Bars\\x\\y"), u"new"));
  EXPECT_EQ(store.ValueNames(SettingsPath), (std::vector<Text>{u"later", u"Username"}))
      << "a value made after the listing is not the pass's to delete";
  EXPECT_EQ(store.LiveObjectCount(), 0);
}

TEST(CleanUpInOneWalk, AKeyTheReadingLeftNoObjectForGoesAsIfItHadNotBeenRead) {
  MemoryRegistry store;
  SeedSmallSettings(store);
  // Asked to hold, the reading leaves an open object in the key's held member, and parents come
  // first: the key after Bars is x.
  Snapshot read = TakeSnapshot(store, FixedOptions({ToolbarSetup}),
                               {ValueData::NamesAndTypes, nullptr, /*hold=*/true});
  ASSERT_EQ(read.options.size(), 1u);
  std::vector<SnapshotKey>& keys = read.options[0].keys;
  ASSERT_EQ(keys.size(), 4u);
  ASSERT_EQ(keys[1].path, Base(u"Bars\\x"));
  ASSERT_NE(keys[1].held, nullptr);
  keys[1].held.reset();  // x, which has y below it
  RecordingLog log;
  std::vector<Text> changed;
  DeleteKeyTree(store, log, keys, changed);
  EXPECT_TRUE(changed.empty());
  const Text deleted(DeletedPrefix);
  EXPECT_EQ(log.lines, (std::vector<Text>{deleted + Base(u"Bars\\x\\y"), deleted + Base(u"Bars\\x"),
                                          deleted + Base(u"Bars\\z"), deleted + Base(u"Bars")}));
  EXPECT_FALSE(store.KeyExists(Base(u"Bars")));
  // Counted while the snapshot is still in scope, so the removal itself must have let go of the
  // objects it was given.
  EXPECT_EQ(store.LiveObjectCount(), 0);
}

TEST(CleanUpInOneWalk, ABackupThatFailsLeavesEveryKeyClosedAndUntouched) {
  MemoryRegistry store;
  SeedSmallSettings(store);
  const std::string before = store.Dump();
  MemoryFileSystem files;
  // Refuses the flush alone, so the run fails with the keys already read and held open.
  files.beforeOperation = [](FileOperation operation) { return operation != FileOperation::Flush; };
  RecordingLog log;
  RunCleanup(store, files, log, FixedOptions::All(), BackupChoice{});
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].result, ResultKind::BackupFailed);
  EXPECT_EQ(store.Dump(), before);
  EXPECT_EQ(store.LiveObjectCount(), 0);
}

}  // namespace
}  // namespace volmarin::testing
