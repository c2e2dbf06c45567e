/*
 * Runs clean-up passes without a backup against the in-memory registry and checks the lines
 * logged, the events behind them and the keys and values left. A Fixture ties one store to one
 * log; a test seeds the store, may hook its operations or deny rights, then runs the pass. The
 * hooks count operations or throw std::bad_alloc at a chosen one, which shows where an exception
 * is logged, where the pass goes on after it and where it reaches the caller. A test sets its hook
 * after seeding, so that the hook meets the operations of the pass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>

#include "cleanup/ProductKey.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/CleanUpWithoutBackup.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/SettingsTree.h"

namespace volmarin::testing {

// Declared outside the unnamed namespace below, where the same declaration would name another
// function that nothing defines.
std::unique_ptr<TestStore> MakeMemoryTestStore();

namespace {

using Lines = std::vector<Text>;

// A memory store reached both as a test store (for seeding) and as itself
// (for faults).
struct Fixture {
  // The cast is unchecked: it holds because this maker's registry is a MemoryRegistry.
  Fixture()
      : testStore(MakeMemoryTestStore()),
        store(static_cast<MemoryRegistry&>(testStore->registry())) {}
  // Comes before store, which refers to the registry it owns: members are initialised in the order
  // of their declaration, so moving it down would read it before it is set.
  std::unique_ptr<TestStore> testStore;
  MemoryRegistry& store;
  RecordingLog log;
};

void SeedSettingsValues(Fixture& f, std::initializer_list<TextView> names) {
  ASSERT_TRUE(f.store.CreateKey(SettingsPath));
  for (const TextView name : names)
    ASSERT_TRUE(f.store.SetValue(SettingsPath, name, {4, {1, 0, 0, 0}}));
}

TEST(CleanupPass, NoOptionCheckedWritesNothingAndChangesNothing) {
  Fixture f;
  SeedCompleteSettings(*f.testStore);
  const std::string before = f.store.Dump();
  CleanUpWithoutBackup(f.store, f.log, FixedOptions({}));
  EXPECT_TRUE(f.log.lines.empty());
  EXPECT_EQ(f.store.Dump(), before);
}

TEST(CleanupPass, SitesFolderAloneOpensSettingsAndDeletesOneValue) {
  Fixture f;
  SeedSettingsValues(f, {u"MainLogDir", u"Width"});
  CleanUpWithoutBackup(f.store, f.log, FixedOptions({SitesFolder}));
  EXPECT_EQ(f.log.lines, Lines{u"Deleted: MainLogDir"});
  EXPECT_EQ(f.store.ValueNames(SettingsPath), std::vector<Text>{u"Width"});
}

TEST(CleanupPass, PreferencesSparesExactlyTheNamesStartingWithUserOrMainLogDir) {
  struct Case {
    std::vector<TextView> names;
    Lines lines;
    std::vector<Text> remaining;
  };
  // Lines and remaining names come in the registry's order, which ignores case: theme before
  // Width, though W is the lower code unit. In the last case the unnamed value is deleted and its
  // line ends after the prefix.
  const Case cases[] = {
      {{u"UserN", u"Width", u"MainLogDir", u"theme"},
       {u"Deleted: theme", u"Deleted: Width"},
       {u"MainLogDir", u"UserN"}},
      // Exact, case-sensitive code units: near misses are deleted.
      {{u"user1", u"mainlogdir", u"User", u"UserP", u"Username", u"MainLogDir2", u"xUser",
        u"MainLog", u"\uFF35ser", u"Us"},
       {u"Deleted: MainLog", u"Deleted: mainlogdir", u"Deleted: Us", u"Deleted: user1",
        u"Deleted: xUser", u"Deleted: \uFF35ser"},
       {u"MainLogDir2", u"User", u"Username", u"UserP"}},
      {{u"", u"UserP"}, {u"Deleted: "}, {u"UserP"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.store.CreateKey(SettingsPath));
    for (const TextView name : c.names) ASSERT_TRUE(f.store.SetValue(SettingsPath, name, {1, {}}));
    CleanUpWithoutBackup(f.store, f.log, FixedOptions({Preferences}));
    EXPECT_EQ(f.log.lines, c.lines);
    EXPECT_EQ(f.store.ValueNames(SettingsPath), c.remaining);
  }
}

TEST(CleanupPass, AMissingOrInaccessibleSettingsKeyShowsInTheValueLines) {
  // Absent or closed to the pass, the key gives the same three lines: Preferences has nothing to
  // list and stays silent, while the options that name their values report each as failed.
  for (const bool exists : {false, true}) {
    Fixture f;
    if (exists) {
      SeedSettingsValues(f, {u"Width", u"MainLogDir", u"UserP", u"UserN"});
      ASSERT_TRUE(f.store.DenyFullAccess(SettingsPath));
    }
    CleanUpWithoutBackup(f.store, f.log, FixedOptions({Preferences, SitesFolder, UserData}));
    EXPECT_EQ(f.log.lines, (Lines{u"Failed: MainLogDir", u"Failed: UserP", u"Failed: UserN"}));
    EXPECT_EQ(f.store.ValueNames(SettingsPath).size(), exists ? 4u : 0u);
  }
}

TEST(CleanupPass, UserDataTriesBothValuesWhateverTheFirstGives) {
  Fixture f;
  SeedSettingsValues(f, {u"UserN", u"Width"});
  // Width is refused and UserP was not seeded, so two deletions fail before UserN, which must
  // still be tried.
  ASSERT_TRUE(f.store.DenyValueDeletion(SettingsPath, u"Width"));
  CleanUpWithoutBackup(f.store, f.log, FixedOptions({Preferences, UserData}));
  EXPECT_EQ(f.log.lines, (Lines{u"Failed: Width", u"Failed: UserP", u"Deleted: UserN"}));
}

TEST(CleanupPass, EachStateIsReadWhenItsTurnComesAndSettingsIsOpenedOnce) {
  Fixture f;
  SeedCompleteSettings(*f.testStore);
  int settingsOpens = 0;
  f.store.SetOperationHook([&](const OperationEvent& e) {
    if (e.operation == RegistryOperation::OpenExistingKey && e.keyPath == SettingsPath)
      ++settingsOpens;
  });
  // Given the log, the options note how many lines it holds as each state is read, so a pass that
  // read the states up front would give zeros.
  const FixedOptions options = FixedOptions::All(&f.log);
  CleanUpWithoutBackup(f.store, f.log, options);
  // Lines already written when each option's state was read: 4 for Bars,
  // 3 values, 1 for State, 4 for Sites, 1 for MainLogDir.
  const std::vector<FixedOptions::Read> expected = {{0, 0}, {1, 4},  {2, 7},
                                                    {3, 8}, {4, 12}, {5, 13}};
  EXPECT_EQ(options.reads, expected);
  EXPECT_EQ(settingsOpens, 1);
}

TEST(CleanupPass, AnExceptionInThePassIsLoggedAndEndsIt) {
  Fixture f;
  SeedCompleteSettings(*f.testStore);
  // Throws midway through Preferences, with Bars already deleted and State still to come.
  f.store.SetOperationHook([](const OperationEvent& e) {
    if (e.operation == RegistryOperation::RemoveValue && e.valueName == u"theme")
      throw std::bad_alloc();
  });
  CleanUpWithoutBackup(f.store, f.log, FixedOptions::All());
  const Lines all = CompleteSettingsLines();
  // Five lines stand: four for Bars and the one value deleted before theme.
  Lines expected(all.begin(), all.begin() + 5);
  expected.push_back(u"Exception: std::bad_alloc");
  EXPECT_EQ(f.log.lines, expected);
  EXPECT_FALSE(f.store.KeyExists(Base(u"Bars"))) << "nothing is rolled back";
  EXPECT_TRUE(f.store.KeyExists(Base(u"State")));
  EXPECT_TRUE(f.store.ValueExists(SettingsPath, u"UserP"));
}

TEST(CleanupPass, AnExceptionInsideAKeyTreeRemovalDoesNotEndThePass) {
  Fixture f;
  SeedCompleteSettings(*f.testStore);
  // Throws inside the removal of a tree, which logs the exception and lets the pass go on to
  // MainLogDir, unlike the throw from a value's removal in the test above.
  f.store.SetOperationHook([](const OperationEvent& e) {
    if (e.operation == RegistryOperation::ListSubkeyNames && e.keyPath == Base(u"Sites")) {
      throw std::bad_alloc();
    }
  });
  CleanUpWithoutBackup(f.store, f.log, FixedOptions({SitesSetup, SitesFolder}));
  EXPECT_EQ(f.log.lines, (Lines{u"Exception: std::bad_alloc", u"Deleted: MainLogDir"}));
  EXPECT_TRUE(f.store.KeyExists(Base(u"Sites\\Alpha")));
}

// The throw comes from making the tree's list, before the removal can catch it, so it ends the
// pass where the same exception later in the removal would not.
TEST(CleanupPass, AFailureBeforeATreeRemovalsGuardEndsThePass) {
  Fixture f;
  SeedCompleteSettings(*f.testStore);
  int lists = 0;
  f.store.SetOperationHook([&lists](const OperationEvent& e) {
    // The first list after the pass's own is the one for "Bars".
    if (e.operation == RegistryOperation::CreateStringList && ++lists == 2) throw std::bad_alloc();
  });
  CleanUpWithoutBackup(f.store, f.log, FixedOptions::All());
  EXPECT_EQ(f.log.lines, Lines{u"Exception: std::bad_alloc"});
  EXPECT_TRUE(f.store.KeyExists(Base(u"Bars\\Main\\Layout")));
  EXPECT_TRUE(f.store.ValueExists(SettingsPath, u"Width"));
}

// Each "Failed: " event says why, as the registry answered the deletion:
// the line is the same, the reason is the event's.
TEST(CleanupPass, EachFailedDeletionCarriesWhyItFailed) {
  struct Case {
    const char* what;
    std::function<void(MemoryRegistry&)> arrange;
    int option;
    Text subject;
    RegistryResult why;
  };
  const Text settings(SettingsPath);
  // The vendor's key made a link, nothing of the product's left below it.
  const auto linkOnTheWay = [](MemoryRegistry& s) {
    // Deepest first, so that a key is empty when its turn comes.
    const Text below[] = {Base(u"State"), Text(SettingsPath), Text(ProductKeyPath),
                          u"Software\\Kavrent Apps"};
    for (const Text& key : below) s.DeleteKey(key);
    s.CreateLink(u"Software\\Kavrent Apps", u"Software\\Elsewhere");
  };
  // A link in place of Settings itself counts as no Settings at all, Missing, while a link higher
  // up on the way gives IsLink, for trees and values alike.
  const Case cases[] = {
      {"a value not there", [&](MemoryRegistry& s) { s.DeleteValue(settings, u"UserP"); }, UserData,
       u"UserP", RegistryStatus::Missing},
      {"no Settings key", [](MemoryRegistry& s) { s.DeleteKey(SettingsPath); }, SitesFolder,
       u"MainLogDir", RegistryStatus::Missing},
      {"a Settings key that is a link",
       [](MemoryRegistry& s) {
         s.DeleteKey(SettingsPath);
         s.CreateLink(SettingsPath, Base(u"State"));
       },
       SitesFolder, u"MainLogDir", RegistryStatus::Missing},
      {"a value whose deletion is refused",
       [&](MemoryRegistry& s) { s.DenyValueDeletion(settings, u"MainLogDir"); }, SitesFolder,
       u"MainLogDir", RegistryStatus::Denied},
      {"a Settings key opened to read alone",
       [](MemoryRegistry& s) { s.SetAllowedRights(SettingsPath, KeyRights::Read); }, SitesFolder,
       u"MainLogDir", RegistryStatus::Denied},
      {"a tree not there", [](MemoryRegistry& s) { s.DeleteKey(Base(u"State")); }, WindowState,
       Base(u"State"), RegistryStatus::Missing},
      {"a key whose deletion is refused", [](MemoryRegistry& s) { s.DenyDeletion(Base(u"State")); },
       WindowState, Base(u"State"), RegistryStatus::Denied},
      {"a link on the way to a tree", linkOnTheWay, WindowState, Base(u"State"),
       RegistryStatus::IsLink},
      {"a link on the way to Settings", linkOnTheWay, SitesFolder, u"MainLogDir",
       RegistryStatus::IsLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // The same seed for each case, State and three values, which arrange then spoils in the one
    // way under test.
    ASSERT_TRUE(f.store.CreateKey(Base(u"State")));
    ASSERT_TRUE(f.store.SetValue(Base(u"State"), u"Maximized", {4, {1, 0, 0, 0}}));
    SeedSettingsValues(f, {u"MainLogDir", u"UserP", u"UserN"});
    c.arrange(f.store);
    CleanUpWithoutBackup(f.store, f.log, FixedOptions({c.option}));
    const auto event = std::find_if(f.log.events.begin(), f.log.events.end(),
                                    [&](const ResultEvent& e) { return e.subject == c.subject; });
    ASSERT_NE(event, f.log.events.end());
    EXPECT_EQ(event->result, ResultKind::Failed);
    EXPECT_EQ(event->why, c.why);
    for (const ResultEvent& other : f.log.events) {
      // The reason is ok exactly for deletions, so the other events of a case are held to the rule
      // as well.
      EXPECT_EQ(other.why.ok(), other.result == ResultKind::Deleted) << EscapedText(other.subject);
    }
  }
}

TEST(CleanupPass, AFailureCreatingThePassesOwnObjectsPropagates) {
  Fixture f;
  SeedCompleteSettings(*f.testStore);
  const std::string before = f.store.Dump();
  // The two objects are made before the pass starts on the options, so the exception reaches the
  // caller and nothing is logged or deleted.
  for (const auto operation :
       {RegistryOperation::CreateRegistryObject, RegistryOperation::CreateStringList}) {
    f.store.SetOperationHook([operation](const OperationEvent& e) {
      if (e.operation == operation) throw std::bad_alloc();
    });
    EXPECT_THROW(CleanUpWithoutBackup(f.store, f.log, FixedOptions::All()), std::bad_alloc);
  }
  EXPECT_TRUE(f.log.lines.empty());
  EXPECT_EQ(f.store.Dump(), before);
}

}  // namespace
}  // namespace volmarin::testing
