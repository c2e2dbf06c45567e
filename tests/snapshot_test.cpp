// What a pass will delete, read before it runs: the backup saves it and the
// console's preview names it, so it must be exactly what the pass then
// reports as deleted. Run against every store, the real registry included.
#include <gtest/gtest.h>

#include "cleanup/Snapshot.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/CleanUpWithoutBackup.h"
#include "tests/support/CleanupOracle.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/SettingsTree.h"
#include "tests/support/StoreTest.h"

namespace volmarin::testing {
namespace {

using SnapshotOfAPass = VendorStoreTest;

// The names the snapshot says the pass will delete, in the pass's order.
std::vector<ResultEvent> WouldDelete(const Snapshot& snapshot) {
  std::vector<ResultEvent> events;
  for (const SnapshotOption& option : snapshot.options) {
    // ReportOrder turns the stored order, parents first, into the order of the pass's reports. The
    // values of an option follow its keys, as they do in the pass.
    for (const std::size_t index : ReportOrder(option.keys)) {
      events.push_back({ResultKind::Deleted, ItemKind::Key, option.keys[index].path});
    }
    for (const SnapshotValue& value : option.values) {
      events.push_back({ResultKind::Deleted, ItemKind::Value, value.name});
    }
  }
  return events;
}

TEST_P(SnapshotOfAPass, NamesExactlyWhatThePassThenDeletesInItsOrder) {
  const Text nul(1, u'\0');
  const Text settings(SettingsPath);
  const OptionSet optionSets[] = {
      {true, true, true, true, true, true},      {false, false, false, false, true, true},
      {false, true, false, false, true, true},   {true, false, false, true, false, false},
      {false, false, true, false, false, false},
  };
  for (const OptionSet& options : optionSets) {
    // Each option set needs the full tree again, since the pass of the round before has deleted
    // part of it.
    store().DeleteTree(u"Software\\Kavrent Apps");
    SeedCompleteSettings(store());
    // An ASSERT that fails in the seeding helper returns from the helper alone; without this check
    // the test would go on with half a tree.
    if (HasFatalFailure()) return;
    // A key named by a lone NUL, with a subkey, and a key whose name ends in one: the path has to
    // carry its length all the way, or the key named in the snapshot is not the one the pass
    // deletes.
    ASSERT_TRUE(store().CreateKey(Base(u"Bars\\") + nul + u"\\x"));
    ASSERT_TRUE(store().CreateKey(Base(u"Sites\\Alpha\\Folders\\\u8A2D") + nul));
    // Values the value options reach whatever their case, some of which
    // "Preferences" takes before their turn.
    store().DeleteTree(settings);
    ASSERT_TRUE(store().CreateKey(settings));
    // "mainlogdir" and "USERP" differ in case from the names the value options look for, while
    // "Username" and "userx" merely begin like them. The test doesn't say which option gets which;
    // it demands that snapshot and pass decide alike.
    for (const Text& name : {Text(), Text(u"Width"), Text(u"mainlogdir"), Text(u"USERP"),
                             Text(u"UserN"), Text(u"Username"), u"q" + nul, Text(u"userx")}) {
      ASSERT_TRUE(store().SetValue(settings, name, DwordValue(1)));
    }
    const Snapshot snapshot = TakeSnapshot(registry(), FixedOptions(options, nullptr));
    // With an unreadable item the snapshot would be incomplete, and the comparison below would
    // mean nothing.
    EXPECT_EQ(snapshot.FirstUnreadable(), nullptr);
    RecordingLog log;
    // This has to come after the snapshot, which reads the same store that is emptied here.
    CleanUpWithoutBackup(registry(), log, FixedOptions(options, nullptr));
    std::vector<ResultEvent> deleted;
    for (const ResultEvent& event : log.events) {
      // Only deletions count, so a selected item that the pass failed to delete is missing from
      // this list and fails the test.
      if (event.result == ResultKind::Deleted) deleted.push_back(event);
    }
    EXPECT_EQ(WouldDelete(snapshot), deleted);
  }
}

TEST_P(SnapshotOfAPass, HoldsEveryValueAsStoredAndNothingThePassSpares) {
  SeedCompleteSettings(store());
  ASSERT_TRUE(store().SetValue(Base(u"Bars\\Tools"), u"Bytes", {3, {1, 2, 3}}));
  // Creating a key that exists under another casing would keep the old casing, so "State" is
  // deleted first. The next line then stores both "STATE" and "STATE\\Pane".
  ASSERT_TRUE(store().DeleteKey(Base(u"State")));
  ASSERT_TRUE(store().CreateKey(Base(u"STATE\\Pane")));
  const Snapshot snapshot = TakeSnapshot(registry(), FixedOptions::All());
  // This makes it valid to index the options by their enumerators below; a snapshot of fewer
  // options is indexed by position instead.
  ASSERT_EQ(snapshot.options.size(), std::size_t(CleanupOptionCount));

  const SnapshotOption& bars = snapshot.options[ToolbarSetup];
  std::vector<Text> paths;
  for (const SnapshotKey& key : bars.keys) paths.push_back(key.path);
  // A parent stands before its subkeys, so a restore that walks the list in order finds each
  // parent already made.
  EXPECT_EQ(paths, (std::vector<Text>{Base(u"Bars"), Base(u"Bars\\Main"),
                                      Base(u"Bars\\Main\\Layout"), Base(u"Bars\\Tools")}));
  EXPECT_EQ(bars.keys[3].values,
            (std::vector<NamedValue>{{u"Bytes", 3, {1, 2, 3}}, {u"Visible", 4, {1, 0, 0, 0}}}));
  // A backup recreates the casing the keys were stored with.
  const SnapshotOption& state = snapshot.options[WindowState];
  ASSERT_EQ(state.keys.size(), 2u);
  // The path is spelled as the program spells it, storedPath as the store does. They name the same
  // key, because key names are compared without regard to case.
  EXPECT_EQ(state.keys[0].path, Base(u"State"));
  EXPECT_EQ(state.keys[0].storedPath, Base(u"STATE"));
  EXPECT_EQ(state.keys[1].storedPath, Base(u"STATE\\Pane"));

  std::vector<Text> values;
  for (const int option : {Preferences, SitesFolder, UserData}) {
    for (const SnapshotValue& value : snapshot.options[option].values) {
      values.push_back(value.stored.name);
    }
  }
  // The list joins three options, and each name occurs once. So "Preferences", though it reads the
  // same key, does not also claim the values that belong to the other two.
  EXPECT_EQ(values,
            (std::vector<Text>{u"", u"theme", u"Width", u"MainLogDir", u"UserP", u"UserN"}));
  EXPECT_EQ(snapshot.options[SitesFolder].values[0].stored,
            (NamedValue{u"MainLogDir", 1, StringValue(u"x").data}));
}

TEST_P(SnapshotOfAPass, ALinkIsSelectedAsItselfAndItsTargetIsNot) {
  const Text victim = u"Software\\Kavrent Apps\\Other product";
  ASSERT_TRUE(store().CreateKey(victim + u"\\Child"));
  ASSERT_TRUE(store().CreateKey(Base(u"Sites")));
  ASSERT_TRUE(store().CreateLink(Base(u"Sites\\elsewhere"), victim));
  const Snapshot snapshot = TakeSnapshot(registry(), FixedOptions({SitesSetup}));
  const auto& keys = snapshot.options.at(0).keys;
  // "Sites" and the link itself; "Child" would make it three if the reading went through the link.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_FALSE(keys[0].isLink);
  EXPECT_TRUE(keys[1].isLink);
  // Where the link leads is kept in linkTarget, not as a value of the key.
  EXPECT_TRUE(keys[1].values.empty());
  EXPECT_TRUE(keys[1].linkTarget.ends_with(victim)) << EscapedText(keys[1].linkTarget);
}

TEST_P(SnapshotOfAPass, NamesEveryUnreadableKeyAndReadsOnPastIt) {
  ASSERT_TRUE(store().CreateKey(Base(u"Bars\\a")));
  ASSERT_TRUE(store().CreateKey(Base(u"Bars\\b\\below")));
  ASSERT_TRUE(store().CreateKey(Base(u"Bars\\c")));
  ASSERT_TRUE(store().CreateKey(Base(u"Sites\\Locked")));
  ASSERT_TRUE(store().CreateKey(Base(u"Sites\\Open")));
  // With these rights the key can't be read, so "below" stays unknown and only "b" can be named.
  // "Bars\\c" comes after it and shows that the reading goes on with the next sibling.
  ASSERT_TRUE(store().SetAllowedRights(Base(u"Bars\\b"), KeyRights::RemoveKeys));
  ASSERT_TRUE(store().SetAllowedRights(Base(u"Sites\\Locked"), KeyRights::RemoveKeys));
  const Snapshot snapshot = TakeSnapshot(registry(), FixedOptions({ToolbarSetup, SitesSetup}));
  ASSERT_EQ(snapshot.options.size(), 2u);

  std::vector<Text> bars;
  for (const SnapshotKey& key : snapshot.options[0].keys) bars.push_back(key.path);
  EXPECT_EQ(bars, (std::vector<Text>{Base(u"Bars"), Base(u"Bars\\a"), Base(u"Bars\\c")}));
  EXPECT_EQ(snapshot.options[0].unreadable,
            (std::vector<UnreadableItem>{{ItemKind::Key, Base(u"Bars\\b")}}));
  // The options stand in the order they were asked for, so index 1 is the sites option.
  EXPECT_EQ(snapshot.options[1].keys.size(), 2u);  // Sites and Sites\Open
  EXPECT_EQ(snapshot.options[1].unreadable,
            (std::vector<UnreadableItem>{{ItemKind::Key, Base(u"Sites\\Locked")}}));
  ASSERT_NE(snapshot.FirstUnreadable(), nullptr);
  // Both options have an unreadable key; the first option's is returned, so the order of the
  // options decides. The pointer is null when there is none.
  EXPECT_EQ(snapshot.FirstUnreadable()->name, Base(u"Bars\\b"));

  store().DeleteTree(Base(u"Sites"));
  // "Bars\\b" is still locked, but neither of the chosen options reaches it. Keys that don't exist
  // leave a snapshot empty and are not counted as unreadable.
  EXPECT_TRUE(TakeSnapshot(registry(), FixedOptions({SitesSetup, WindowState})).Empty());
  EXPECT_EQ(TakeSnapshot(registry(), FixedOptions({SitesSetup})).FirstUnreadable(), nullptr);
}

TEST_P(SnapshotOfAPass, AnUnreadableSettingsKeyLeavesEachValueOptionUnknown) {
  SeedCompleteSettings(store());
  // The three value options all read this one key, so a single missing right affects each of them.
  ASSERT_TRUE(store().SetAllowedRights(Text(SettingsPath), KeyRights::RemoveValues));
  const Snapshot snapshot = TakeSnapshot(registry(), FixedOptions::All());
  ASSERT_EQ(snapshot.options.size(), std::size_t(CleanupOptionCount));
  const auto key = [](TextView path) { return UnreadableItem{ItemKind::Key, Text(path)}; };
  const auto value = [](TextView name) { return UnreadableItem{ItemKind::Value, Text(name)}; };
  // The options report the same obstacle differently. "Preferences" names the key, while the other
  // two name the values they look for, and do so without knowing whether those exist.
  EXPECT_EQ(snapshot.options[Preferences].unreadable,
            std::vector<UnreadableItem>{key(SettingsPath)});
  EXPECT_EQ(snapshot.options[SitesFolder].unreadable,
            std::vector<UnreadableItem>{value(u"MainLogDir")});
  EXPECT_EQ(snapshot.options[UserData].unreadable,
            (std::vector<UnreadableItem>{value(u"UserP"), value(u"UserN")}));
  for (const int option : {Preferences, SitesFolder, UserData}) {
    EXPECT_TRUE(snapshot.options[option].values.empty()) << option;
  }
  // The trees are read all the same.
  EXPECT_FALSE(snapshot.options[ToolbarSetup].keys.empty());
  EXPECT_TRUE(snapshot.options[ToolbarSetup].unreadable.empty());
}

TEST_P(SnapshotOfAPass, NamesAndTypesAloneLeaveTheDataUnread) {
  SeedCompleteSettings(store());
  ASSERT_TRUE(store().SetValue(Base(u"Bars\\Tools"), u"Bytes", {3, {1, 2, 3}}));
  const Snapshot full = TakeSnapshot(registry(), FixedOptions::All());
  // A null sink means that the snapshot itself keeps what is read, so the missing data below is
  // due to NamesAndTypes and not to a sink having taken it.
  const Snapshot names =
      TakeSnapshot(registry(), FixedOptions::All(), {ValueData::NamesAndTypes, nullptr});
  // The size checks are ASSERTs because the loops use one index for both snapshots; going on after
  // a mismatch would read past the end of the shorter one.
  ASSERT_EQ(full.options.size(), names.options.size());
  std::size_t values = 0;
  for (std::size_t i = 0; i < full.options.size(); ++i) {
    const auto& fullKeys = full.options[i].keys;
    const auto& nameKeys = names.options[i].keys;
    ASSERT_EQ(fullKeys.size(), nameKeys.size());
    for (std::size_t k = 0; k < fullKeys.size(); ++k) {
      EXPECT_EQ(fullKeys[k].path, nameKeys[k].path);
      ASSERT_EQ(fullKeys[k].values.size(), nameKeys[k].values.size());
      // The values counter runs on across keys and options, whereas v starts again for each key.
      for (std::size_t v = 0; v < fullKeys[k].values.size(); ++v, ++values) {
        EXPECT_EQ(nameKeys[k].values[v].name, fullKeys[k].values[v].name);
        EXPECT_EQ(nameKeys[k].values[v].type, fullKeys[k].values[v].type);
        EXPECT_TRUE(nameKeys[k].values[v].data.empty());
      }
    }
    ASSERT_EQ(full.options[i].values.size(), names.options[i].values.size());
    for (std::size_t v = 0; v < full.options[i].values.size(); ++v, ++values) {
      EXPECT_EQ(names.options[i].values[v].name, full.options[i].values[v].name);
      EXPECT_EQ(names.options[i].values[v].stored.type, full.options[i].values[v].stored.type);
      EXPECT_TRUE(names.options[i].values[v].stored.data.empty());
    }
  }
  // Without this the test would also pass if no value had been compared at all.
  EXPECT_GT(values, 5u);
}

INSTANTIATE_TEST_SUITE_P(Stores, SnapshotOfAPass, ::testing::ValuesIn(AvailableStoreNames()),
                         StoreName);

// Another program deleting keys while they are read, and a sink that takes
// what is read at once: the in-memory store, where the moment can be chosen.
class SnapshotInMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.CreateKey(Base(u"Sites\\a\\deep")));
    ASSERT_TRUE(store_.CreateKey(Base(u"Sites\\b\\deep")));
    ASSERT_TRUE(store_.CreateKey(Base(u"Sites\\c")));
    ASSERT_TRUE(store_.SetValue(Base(u"Sites\\c"), u"v", {3, {7, 8}}));
  }
  MemoryRegistry store_;
};

TEST_F(SnapshotInMemory, AKeyDeletedWhileItIsReadIsGoneNotUnreadable) {
  struct Moment {
    RegistryOperation operation;
    bool listed;
    const char16_t* deleted;  // the key whose listing triggers it loses this
  };
  // Deleted right after its parent listed it, so it cannot be opened; and
  // deleted (with its subkey) right before its own listing.
  for (const bool beforeItsListing : {false, true}) {
    // The framework has already called this once, which is harmless as creating an existing key
    // succeeds. The second round needs it to bring back "b" and "b\\deep", which the first round
    // deleted.
    SetUp();
    store_.SetOperationHook([&](const OperationEvent& e) {
      const Text victim = Base(u"Sites\\b");
      // Once the victim is gone the hook does nothing, so later operations of the same reading
      // don't repeat the deletion.
      if (!store_.KeyExists(victim)) return;
      // The event's listed flag tells the moment after a listing from the one before it. In one
      // round "Sites" has been listed, so the reader holds the name "b" but finds no key; in the
      // other the reader has come as far as listing "b" when it vanishes.
      const bool now = beforeItsListing
                           ? !e.listed && e.operation == RegistryOperation::ListSubkeyNames &&
                                 e.keyPath == victim
                           : e.listed && e.keyPath == Base(u"Sites");
      if (!now) return;
      // The subkey goes first, as a registry key that still has subkeys can't be deleted by
      // itself.
      store_.DeleteKey(victim + u"\\deep");
      store_.DeleteKey(victim);
    });
    const Snapshot snapshot = TakeSnapshot(store_, FixedOptions({SitesSetup}));
    // The hook holds references to variables of this round, so it must not outlive the round.
    store_.SetOperationHook({});
    std::vector<Text> paths;
    for (const SnapshotKey& key : snapshot.options.at(0).keys) paths.push_back(key.path);
    // "Sites\\b" is missing without a trace and "Sites\\c" is still read, so a key that vanishes
    // ends neither the reading nor the walk through its siblings.
    EXPECT_EQ(paths, (std::vector<Text>{Base(u"Sites"), Base(u"Sites\\a"), Base(u"Sites\\a\\deep"),
                                        Base(u"Sites\\c")}))
        << beforeItsListing;
    EXPECT_EQ(snapshot.FirstUnreadable(), nullptr) << beforeItsListing;
  }
}

// Records what it is handed, and checks that data is there when it is.
class RecordingSink final : public SnapshotSink {
 public:
  bool KeyRead(const SnapshotOption&, SnapshotKey& key) override {
    events.push_back(u"key " + key.path);
    // The data is counted during the call because a snapshot read with a sink no longer holds it
    // afterwards.
    for (const NamedValue& value : key.values) bytes += value.data.size();
    // Returning false ends the reading. The event just recorded is included, so with stopAfter at
    // 3 the third call compares 3 with 3 and stops.
    return events.size() < stopAfter;
  }
  bool ValueRead(const SnapshotOption&, const Text&, SnapshotValue& value) override {
    events.push_back(u"value " + value.name);
    bytes += value.stored.data.size();
    return events.size() < stopAfter;
  }
  bool UnreadableFound(const SnapshotOption&, const UnreadableItem& item) override {
    events.push_back(u"unreadable " + item.name);
    return events.size() < stopAfter;
  }
  std::vector<Text> events;
  std::size_t bytes = 0;
  // The largest possible count, so a sink takes everything unless a test lowers it.
  std::size_t stopAfter = static_cast<std::size_t>(-1);
};

TEST_F(SnapshotInMemory, ASinkGetsEachItemAsItIsReadAndCanEndTheReading) {
  ASSERT_TRUE(store_.CreateKey(Text(SettingsPath)));
  ASSERT_TRUE(store_.SetValue(Text(SettingsPath), u"Width", {4, {1, 0, 0, 0}}));
  ASSERT_TRUE(store_.SetValue(Text(SettingsPath), u"MainLogDir", {1, {0x61, 0, 0, 0}}));
  // "b" turns into an unreadable item at its place among the keys, and its subkey "deep" is never
  // reported.
  ASSERT_TRUE(store_.SetAllowedRights(Base(u"Sites\\b"), KeyRights::RemoveKeys));
  RecordingSink sink;
  const Snapshot snapshot = TakeSnapshot(
      store_, FixedOptions({Preferences, SitesSetup, SitesFolder}), {ValueData::Full, &sink});
  // The keys come before the values although "Preferences" was asked for before the sites option.
  // The sink's order is therefore not the order of the snapshot's options, and a sink can't infer
  // one from the other.
  EXPECT_EQ(sink.events, (std::vector<Text>{
                             u"key " + Base(u"Sites"), u"key " + Base(u"Sites\\a"),
                             u"key " + Base(u"Sites\\a\\deep"), u"unreadable " + Base(u"Sites\\b"),
                             u"key " + Base(u"Sites\\c"), u"value Width", u"value MainLogDir"}));
  // Four bytes each for "Width" and "MainLogDir", and two for the value "v" of "Sites\\c".
  EXPECT_EQ(sink.bytes, 4u + 4u + 2u);
  EXPECT_FALSE(snapshot.stopped);
  // The snapshot keeps the shape, not the data.
  ASSERT_EQ(snapshot.options.size(), 3u);
  // "Sites", "a", "a\\deep" and "c"; the unreadable "b" is not among the keys.
  EXPECT_EQ(snapshot.options[1].keys.size(), 4u);
  // A key loses its whole list of values, "v" of "Sites\\c" included, whereas an option's own
  // value keeps its entry and loses just the data.
  for (const SnapshotKey& key : snapshot.options[1].keys) EXPECT_TRUE(key.values.empty());
  EXPECT_TRUE(snapshot.options[0].values.at(0).stored.data.empty());

  RecordingSink stopping;
  // The third event is "Sites\\a\\deep", so this reading ends before it comes to the locked "b" or
  // to any value.
  stopping.stopAfter = 3;
  const Snapshot stopped = TakeSnapshot(
      store_, FixedOptions({Preferences, SitesSetup, SitesFolder}), {ValueData::Full, &stopping});
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopping.events.size(), 3u);
}

// Behind a link on the way nothing is the product's: the reading names the
// link and each option everything it would read, and hands a sink nothing,
// as there is nothing to save. A link below the product's key is no such link.
TEST_P(SnapshotOfAPass, NamesALinkOnTheWayToTheProductsKeyAndReadsNothingBehindIt) {
  const Text victim = u"Software\\Victim";
  struct Case {
    const char* name;
    // The vendor's link leads to the victim key and the other two lead further down, so in each
    // case the product's path arrives at the same look-alike tree.
    Text link;
    Text target;
    bool onTheWay;
  } cases[] = {
      {"the vendor's key", u"Software\\Kavrent Apps", victim, true},
      {"the product's own key", Text(ProductKeyPath), victim + u"\\Ombrelith", true},
      {"the Settings key", Text(SettingsPath), victim + u"\\Ombrelith\\Settings", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This removes the link of the round before, whose place the next round may need for an
    // ordinary key.
    store().DeleteTree(u"Software\\Kavrent Apps");
    store().DeleteTree(victim);
    // What the links lead to looks like the product's settings.
    ASSERT_TRUE(store().CreateKey(victim + u"\\Ombrelith\\Bars\\x"));
    ASSERT_TRUE(store().CreateKey(victim + u"\\Ombrelith\\Settings"));
    // Together with "Bars\\x" this gives both chosen options something to find, so a reading that
    // followed the link could not come out empty.
    ASSERT_TRUE(store().SetValue(victim + u"\\Ombrelith\\Settings", u"UserP", DwordValue(1)));
    // A link needs an existing parent, which is the path up to its last backslash. For the
    // product's own key that creates the vendor's key as an ordinary one.
    ASSERT_TRUE(store().CreateKey(c.link.substr(0, c.link.rfind(u'\\'))));
    ASSERT_TRUE(store().CreateLink(c.link, c.target));
    RecordingSink sink;
    const Snapshot read = TakeSnapshot(registry(), FixedOptions({ToolbarSetup, UserData}),
                                       {ValueData::Full, &sink, /*hold=*/true});
    ASSERT_EQ(read.options.size(), 2u);
    EXPECT_TRUE(read.Empty());
    // Holding was asked for, yet no key may be held when the way to it, or the Settings key
    // itself, is a link.
    EXPECT_EQ(read.heldSettings, nullptr);
    EXPECT_TRUE(sink.events.empty());
    // A link in place of the Settings key is not followed either, but the value option then counts
    // as having nothing, not as unreadable.
    if (!c.onTheWay) {
      EXPECT_TRUE(read.linkOnTheWay.empty());
      EXPECT_EQ(read.FirstUnreadable(), nullptr);
      continue;
    }
    EXPECT_EQ(read.linkOnTheWay, c.link);
    EXPECT_EQ(read.options[0].unreadable,
              (std::vector<UnreadableItem>{{ItemKind::Key, Base(u"Bars")}}));
    // "UserP" exists behind the link and "UserN" doesn't, yet both are named: the reading doesn't
    // look there, so it can't tell them apart.
    EXPECT_EQ(
        read.options[1].unreadable,
        (std::vector<UnreadableItem>{{ItemKind::Value, u"UserP"}, {ItemKind::Value, u"UserN"}}));
  }
  store().DeleteTree(u"Software\\Kavrent Apps");
  // The victim lies outside the vendor's tree, so deleting that tree alone would leave it in the
  // store.
  store().DeleteTree(victim);
}

}  // namespace
}  // namespace volmarin::testing
