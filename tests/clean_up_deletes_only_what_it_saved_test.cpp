// A clean-up with its backup deletes only what its backup holds, and says
// "Deleted: " only for what it deleted itself: another program acts once
// the backup has read everything and before the first deletion.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cleanup/CleanUp.h"
#include "cleanup/Backup.h"
#include "cleanup/RegFileReader.h"
#include "cleanup/Restore.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/CleanupOracle.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/RegistryResultPrint.h"
#include "tests/support/SettingsTree.h"

namespace volmarin::testing {
namespace {

const Text kProduct = u"Software\\Kavrent Apps\\Ombrelith";

RegistryValue Dword(std::uint8_t low) { return {4, {low, 0, 0, 0}}; }

void Seed(MemoryRegistry& store) {
  ASSERT_TRUE(store.CreateKey(Base(u"Sites\\a_target\\inner")));
  ASSERT_TRUE(store.SetValue(Base(u"Sites\\a_target"), u"v", Dword(1)));
  ASSERT_TRUE(store.SetValue(Base(u"Sites\\a_target"), u"w", Dword(2)));
  ASSERT_TRUE(store.SetValue(Base(u"Sites\\a_target\\inner"), u"i", Dword(3)));
  ASSERT_TRUE(store.CreateKey(Base(u"Sites\\b")));
  ASSERT_TRUE(store.SetValue(Base(u"Sites\\b"), u"x", Dword(4)));
  ASSERT_TRUE(store.CreateKey(Base(u"Sites\\c\\d")));
  ASSERT_TRUE(store.CreateKey(SettingsPath));
  ASSERT_TRUE(store.SetValue(SettingsPath, u"theme", Dword(5)));
  ASSERT_TRUE(store.SetValue(SettingsPath, u"Width", Dword(6)));
  ASSERT_TRUE(store.SetValue(SettingsPath, u"MainLogDir", Dword(12)));
  ASSERT_TRUE(store.SetValue(SettingsPath, u"UserP", Dword(13)));  // and no UserN
}

FixedOptions Chosen() { return FixedOptions({SitesSetup, Preferences, SitesFolder, UserData}); }

// What the other program writes, and must find again: a key (with no value
// name) or a value with its data.
struct Written {
  Text key;
  Text value;
  RegistryValue data;
};

struct Case {
  const char* what;
  std::function<void(MemoryRegistry&)> act;
  std::vector<Written> written;
  std::vector<ChangedItem> changed;
};

std::vector<Case> Cases() {
  const Text target = Base(u"Sites\\a_target");
  return {
      {"a saved key deleted",
       [=](MemoryRegistry& store) {
         ASSERT_TRUE(store.DeleteKey(target + u"\\inner"));
         ASSERT_TRUE(store.DeleteKey(target));
       },
       {},
       // Sites lost a subkey: its last-write time moved.
       {{ItemKind::Key, Base(u"Sites")}}},
      {"a saved key deleted and made again with new data",
       [=](MemoryRegistry& store) {
         ASSERT_TRUE(store.DeleteKey(target + u"\\inner"));
         ASSERT_TRUE(store.DeleteKey(target));
         ASSERT_TRUE(store.CreateKey(target + u"\\newsub"));
         ASSERT_TRUE(store.SetValue(target, u"new", Dword(7)));
       },
       {{target + u"\\newsub", {}, {}}, {target, u"new", Dword(7)}},
       {{ItemKind::Key, target}, {ItemKind::Key, Base(u"Sites")}}},
      {"keys and a value added below a saved key",
       [=](MemoryRegistry& store) {
         ASSERT_TRUE(store.CreateKey(target + u"\\added\\deeper"));
         ASSERT_TRUE(store.SetValue(target, u"addedval", Dword(8)));
       },
       {{target + u"\\added\\deeper", {}, {}}, {target, u"addedval", Dword(8)}},
       {{ItemKind::Key, target}}},
      {"a saved value changed",
       [](MemoryRegistry& store) {
         ASSERT_TRUE(store.SetValue(Base(u"Sites\\b"), u"x", Dword(9)));
       },
       {{Base(u"Sites\\b"), u"x", Dword(9)}},
       {{ItemKind::Key, Base(u"Sites\\b")}}},
      {"a saved value of a key with subkeys changed",
       [=](MemoryRegistry& store) { ASSERT_TRUE(store.SetValue(target, u"v", Dword(10))); },
       {{target, u"v", Dword(10)}},
       {{ItemKind::Key, target}}},
      {"a saved Settings value changed",
       [](MemoryRegistry& store) {
         ASSERT_TRUE(store.SetValue(SettingsPath, u"theme", Dword(11)));
       },
       {{Text(SettingsPath), u"theme", Dword(11)}},
       {{ItemKind::Value, u"theme"}}},
      {"a saved value of another value option changed",
       [](MemoryRegistry& store) {
         ASSERT_TRUE(store.SetValue(SettingsPath, u"UserP", Dword(14)));
       },
       {{Text(SettingsPath), u"UserP", Dword(14)}},
       {{ItemKind::Value, u"UserP"}}},
      {"a value an option names made after the reading",
       [](MemoryRegistry& store) {
         ASSERT_TRUE(store.SetValue(SettingsPath, u"UserN", Dword(15)));
       },
       {{Text(SettingsPath), u"UserN", Dword(15)}},
       {{ItemKind::Value, u"UserN"}}},
  };
}

// Runs a clean-up of Sites and the value options with its backup, `act` acting
// as the other program just before the backup gets its name; returns the
// backup's bytes.
std::vector<std::uint8_t> CleanUp(MemoryRegistry& store, const std::function<void()>& act,
                                  RecordingLog& log, std::vector<ChangedItem>& changed) {
  MemoryFileSystem files;
  files.beforeOperation = [&](FileOperation operation) {
    if (operation == FileOperation::Rename) act();
    return true;
  };
  changed = RunCleanup(store, files, log, Chosen(), BackupChoice{});
  for (const auto& [path, bytes] : files.files) {
    if (path.ends_with(u".reg")) return bytes;
  }
  ADD_FAILURE() << "no backup";
  return {};
}

std::string Restored(MemoryRegistry& store, const std::vector<std::uint8_t>& backup) {
  BackupContents contents;
  BackupRefusal refusal;
  EXPECT_TRUE(
      ReadBackup(backup.data(), backup.size(), store.Names(), store.RootName(), contents, refusal))
      << EscapedText(refusal.Message());
  RecordingLog log;
  Text restoreRefusal;
  EXPECT_TRUE(RestoreBackup(store, contents, log, restoreRefusal)) << EscapedText(restoreRefusal);
  return store.Dump(kProduct);
}

TEST(CleanUpDeletesOnlyWhatItSaved, WhatAnotherProgramDoesMeanwhileStaysAndIsNamed) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    MemoryRegistry store;
    Seed(store);
    StoreSnapshot made;  // the tree as the other program left it
    RecordingLog log;
    std::vector<ChangedItem> changed;
    const std::vector<std::uint8_t> backup = CleanUp(
        store,
        [&] {
          c.act(store);
          made = TakeSnapshot(store);
        },
        log, changed);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(made.empty());

    for (const ResultEvent& event : log.events) {
      if (event.result != ResultKind::Deleted) continue;
      const Text& name = event.subject;
      if (event.item == ItemKind::Key) {
        EXPECT_FALSE(store.KeyExists(name))
            << "a line for a key still there: " << EscapedText(name);
        EXPECT_TRUE(made.contains(name)) << "the other program deleted " << EscapedText(name);
      } else {
        EXPECT_FALSE(store.ValueExists(SettingsPath, name)) << EscapedText(name);
        EXPECT_TRUE(made.at(Text(SettingsPath)).contains(name)) << EscapedText(name);
      }
    }
    for (const Written& w : c.written) {
      if (w.value.empty()) {
        EXPECT_TRUE(store.KeyExists(w.key)) << EscapedText(w.key);
      } else {
        EXPECT_EQ(store.GetValue(w.key, w.value), w.data) << EscapedText(w.key + u" " + w.value);
      }
    }
    EXPECT_EQ(changed, c.changed);
    // For each changed key, its line says it failed, and its event that it
    // was not as read, which tells it from a failure the registry gave.
    for (const ChangedItem& item : changed) {
      const auto event = std::find(log.events.begin(), log.events.end(),
                                   ResultEvent{ResultKind::Failed, item.item, item.name});
      EXPECT_NE(event, log.events.end()) << EscapedText(item.name);
      if (event != log.events.end()) {
        EXPECT_EQ(event->why, RegistryResult(RegistryStatus::NotAsRead)) << EscapedText(item.name);
      }
    }

    // The backup put back over what was left gives what it gives over the
    // other program's tree: nothing that it does not hold was deleted.
    const std::string overLeft = Restored(store, backup);
    MemoryRegistry theirs;
    Seed(theirs);
    c.act(theirs);
    EXPECT_EQ(overLeft, Restored(theirs, backup));
    EXPECT_EQ(store.LiveObjectCount(), 0);
  }
}

// Nothing changes meanwhile: everything goes, each with its "Deleted: " line.
TEST(CleanUpDeletesOnlyWhatItSaved, AnUnchangedTreeGoesWhole) {
  MemoryRegistry store;
  Seed(store);
  RecordingLog log;
  std::vector<ChangedItem> changed;
  CleanUp(
      store, [] {}, log, changed);
  EXPECT_TRUE(changed.empty());
  EXPECT_FALSE(store.KeyExists(Base(u"Sites")));
  EXPECT_TRUE(store.ValueNames(SettingsPath).empty());
  for (std::size_t i = 1; i < log.events.size(); ++i) {
    const ResultEvent& event = log.events[i];
    EXPECT_EQ(event.result, event.subject == u"UserN" ? ResultKind::Failed : ResultKind::Deleted)
        << EscapedText(ResultLine(event));
  }
}

// Of a key that changed, the saved subkeys that did not change go, each
// with its line (the backup holds them); the key itself and what changed
// stay, and so does each key above it.
TEST(CleanUpDeletesOnlyWhatItSaved, AChangedKeyLosesOnlyItsUnchangedSavedSubkeys) {
  MemoryRegistry store;
  Seed(store);
  const Text target = Base(u"Sites\\a_target");
  RecordingLog log;
  std::vector<ChangedItem> changed;
  CleanUp(
      store, [&] { ASSERT_TRUE(store.SetValue(target, u"v", Dword(10))); }, log, changed);
  EXPECT_EQ(changed, (std::vector<ChangedItem>{{ItemKind::Key, target}}));
  std::vector<Text> sitesLines;
  for (const Text& line : log.lines) {
    if (line.find(Base(u"Sites")) != Text::npos && !line.starts_with(BackupPrefix)) {
      sitesLines.push_back(line);
    }
  }
  const Text deleted(DeletedPrefix);
  const Text failed(FailedPrefix);
  EXPECT_EQ(sitesLines,
            (std::vector<Text>{deleted + target + u"\\inner", failed + target,
                               deleted + Base(u"Sites\\b"), deleted + Base(u"Sites\\c\\d"),
                               deleted + Base(u"Sites\\c"), failed + Base(u"Sites")}));
  EXPECT_EQ(store.SubkeyNames(Base(u"Sites")), std::vector<Text>{u"a_target"});
  EXPECT_TRUE(store.SubkeyNames(target).empty());
  EXPECT_EQ(store.ValueNames(target), (std::vector<Text>{u"v", u"w"}));
}

// A second clean-up that runs whole just before the first asks about its
// first key: between them one "Deleted: " line per key and value, and the
// first, finding each key gone, names nothing as changed.
TEST(CleanUpDeletesOnlyWhatItSaved, TwoCleanUpsAtOnceDeleteEachKeyOnce) {
  MemoryRegistry store;
  Seed(store);
  std::size_t keys = 0;
  for (const auto& [path, values] : TakeSnapshot(store)) keys += path.starts_with(Base(u"Sites"));
  RecordingLog first;
  RecordingLog second;
  std::vector<ChangedItem> secondChanged;
  bool ran = false;
  store.SetOperationHook([&](const OperationEvent& e) {
    if (ran || e.operation != RegistryOperation::QueryState) return;
    ran = true;
    MemoryFileSystem files;
    secondChanged = RunCleanup(store, files, second, Chosen(), BackupChoice{});
  });
  MemoryFileSystem files;
  const std::vector<ChangedItem> firstChanged =
      RunCleanup(store, files, first, Chosen(), BackupChoice{});
  ASSERT_TRUE(ran);
  EXPECT_TRUE(firstChanged.empty());
  EXPECT_TRUE(secondChanged.empty());
  std::map<Text, int> deleted;
  for (const RecordingLog* log : {&first, &second}) {
    for (const ResultEvent& event : log->events) {
      if (event.result == ResultKind::Deleted) ++deleted[event.subject];
    }
  }
  // Every key of Sites, and the four values there.
  EXPECT_EQ(deleted.size(), keys + 4);
  for (const auto& [name, count] : deleted) EXPECT_EQ(count, 1) << EscapedText(name);
  EXPECT_FALSE(store.KeyExists(Base(u"Sites")));
}

// Gone is what the registry says is not there: a child whose open fails
// otherwise (no handles left, no memory) is unreadable, and the clean-up
// deletes nothing.
TEST(CleanUpDeletesOnlyWhatItSaved, AChildThatCannotBeOpenedForAnotherReasonStopsTheCleanUp) {
  for (const bool alsoTheSecondTry : {false, true}) {
    SCOPED_TRACE(alsoTheSecondTry ? "every open fails" : "the first open fails");
    MemoryRegistry store;
    Seed(store);
    const std::string before = store.Dump();
    int failed = 0;
    store.SetOperationHook([&](const OperationEvent& e) {
      if (e.operation == RegistryOperation::OpenExistingSubkey &&
          e.keyPath == Base(u"Sites\\a_target") && (alsoTheSecondTry || failed == 0)) {
        ++failed;
        store.FailThisOperation();
      }
    });
    MemoryFileSystem files;
    RecordingLog log;
    RunCleanup(store, files, log, FixedOptions({SitesSetup}), BackupChoice{});
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].result, ResultKind::BackupFailed);
    EXPECT_NE(log.events[0].subject.find(u"Sites\\a_target\" cannot be read"), Text::npos)
        << EscapedText(log.events[0].subject);
    EXPECT_EQ(store.Dump(), before);
  }
  // One the registry says is gone is simply not there.
  MemoryRegistry store;
  Seed(store);
  store.SetOperationHook([&](const OperationEvent& e) {
    if (e.operation == RegistryOperation::OpenExistingSubkey &&
        e.keyPath == Base(u"Sites\\a_target")) {
      store.FailThisOperationAsNotFound();
    }
  });
  MemoryFileSystem files;
  RecordingLog log;
  RunCleanup(store, files, log, FixedOptions({SitesSetup}), BackupChoice{});
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.events[0].result, ResultKind::Backup);
}

}  // namespace
}  // namespace volmarin::testing
