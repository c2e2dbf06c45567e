// What a pass will delete, read before it runs: the backup saves it and the
// console's preview names it, so it must be exactly what the pass then
// reports as deleted. Run against every store, the real registry included.
#include <gtest/gtest.h>

#include "cleanup/Selection.h"
#include "tests/support/CleanupOracle.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/SettingsTree.h"
#include "tests/support/StoreTest.h"

namespace volmarin::testing {
namespace {

using SelectionOfAPass = VendorStoreTest;

// The names the selection says the pass will delete, in the pass's order.
std::vector<ResultEvent> WouldDelete(const Selection& selection) {
  std::vector<ResultEvent> events;
  for (const SelectedOption& option : selection.options) {
    // The keys are stored with parents first, so ReportOrder supplies the indexes in the order the
    // pass reports them. Within an option the keys come before the values, and swapping the two
    // loops would break the comparison with the pass.
    for (const std::size_t index : ReportOrder(option.keys)) {
      events.push_back({ResultKind::Deleted, ItemKind::Key, option.keys[index].path});
    }
    for (const SelectedValue& value : option.values) {
      events.push_back({ResultKind::Deleted, ItemKind::Value, value.name});
    }
  }
  return events;
}

TEST_P(SelectionOfAPass, NamesExactlyWhatThePassThenDeletesInItsOrder) {
  const Text nul(1, u'\0');
  const Text settings(SettingsPath);
  const OptionSet optionSets[] = {
      {true, true, true, true, true, true},      {false, false, false, false, true, true},
      {false, true, false, false, true, true},   {true, false, false, true, false, false},
      {false, false, true, false, false, false},
  };
  for (const OptionSet& options : optionSets) {
    store().DeleteTree(u"Software\\Kavrent Apps");
    SeedCompleteSettings(store());
    // A fatal failure inside the seeding helper only leaves the helper, so the test has to look
    // for it and stop by itself.
    if (HasFatalFailure()) return;
    // One key is named by a single NUL and has a subkey, and the next has a NUL at its end. Both
    // names would be cut short wherever a name is handled as a NUL-terminated string, and
    // selection and pass would then disagree.
    ASSERT_TRUE(store().CreateKey(Base(u"Bars\\") + nul + u"\\x"));
    ASSERT_TRUE(store().CreateKey(Base(u"Sites\\Alpha\\Folders\\\u8A2D") + nul));
    // Values the value options reach whatever their case, some of which
    // "Preferences" takes before their turn.
    store().DeleteTree(settings);
    // The key is made anew so that it holds just the values of the loop below. Text() is the key's
    // unnamed default value.
    ASSERT_TRUE(store().CreateKey(settings));
    for (const Text& name : {Text(), Text(u"Width"), Text(u"mainlogdir"), Text(u"USERP"),
                             Text(u"UserN"), Text(u"Username"), u"q" + nul, Text(u"userx")}) {
      ASSERT_TRUE(store().SetValue(settings, name, DwordValue(1)));
    }
    // The selection must be read before the pass runs, because the pass deletes what the selection
    // is to name.
    const Selection selection = ReadSelection(registry(), FixedOptions(options, nullptr));
    EXPECT_TRUE(selection.unreadable.empty());
    RecordingLog log;
    RunCleanupPass(registry(), log, FixedOptions(options, nullptr));
    std::vector<ResultEvent> deleted;
    for (const ResultEvent& event : log.events) {
      // Other outcomes are dropped here, so an item that was selected but could not be deleted
      // makes the lists differ.
      if (event.result == ResultKind::Deleted) deleted.push_back(event);
    }
    EXPECT_EQ(WouldDelete(selection), deleted);
  }
}

TEST_P(SelectionOfAPass, HoldsEveryValueAsStoredAndNothingThePassSpares) {
  SeedCompleteSettings(store());
  ASSERT_TRUE(store().SetValue(Base(u"Bars\\Tools"), u"Bytes", {3, {1, 2, 3}}));
  // A key keeps the casing it was created with, so "State" has to go before "STATE" can be stored.
  // Creating "STATE\\Pane" makes the missing parent as well.
  ASSERT_TRUE(store().DeleteKey(Base(u"State")));
  ASSERT_TRUE(store().CreateKey(Base(u"STATE\\Pane")));
  const Selection selection = ReadSelection(registry(), FixedOptions::All());
  // With all options chosen, an option's number is also its index, which the lookups below rely
  // on. With fewer chosen, the index is just the position among those chosen.
  ASSERT_EQ(selection.options.size(), std::size_t(CleanupOptionCount));

  const SelectedOption& bars = selection.options[ToolbarSetup];
  std::vector<Text> paths;
  for (const SelectedKey& key : bars.keys) paths.push_back(key.path);
  EXPECT_EQ(paths, (std::vector<Text>{Base(u"Bars"), Base(u"Bars\\Main"),
                                      Base(u"Bars\\Main\\Layout"), Base(u"Bars\\Tools")}));
  EXPECT_EQ(bars.keys[3].values,
            (std::vector<NamedValue>{{u"Bytes", 3, {1, 2, 3}}, {u"Visible", 4, {1, 0, 0, 0}}}));
  // A backup recreates the casing the keys were stored with.
  const SelectedOption& state = selection.options[WindowState];
  ASSERT_EQ(state.keys.size(), 2u);
  // The path keeps the casing the program asks for, and storedPath the casing found in the store.
  EXPECT_EQ(state.keys[0].path, Base(u"State"));
  EXPECT_EQ(state.keys[0].storedPath, Base(u"STATE"));
  EXPECT_EQ(state.keys[1].storedPath, Base(u"STATE\\Pane"));

  std::vector<Text> values;
  // The names of the three options are joined into one list, so a value claimed by two of them
  // would show up twice. That is how the test sees that "Preferences" leaves MainLogDir, UserP and
  // UserN to the other two.
  for (const int option : {Preferences, SitesFolder, UserData}) {
    for (const SelectedValue& value : selection.options[option].values) {
      values.push_back(value.stored.name);
    }
  }
  EXPECT_EQ(values,
            (std::vector<Text>{u"", u"theme", u"Width", u"MainLogDir", u"UserP", u"UserN"}));
  EXPECT_EQ(selection.options[SitesFolder].values[0].stored,
            (NamedValue{u"MainLogDir", 1, StringValue(u"x").data}));
}

TEST_P(SelectionOfAPass, ALinkIsSelectedAsItselfAndItsTargetIsNot) {
  const Text victim = u"Software\\Kavrent Apps\\Other product";
  ASSERT_TRUE(store().CreateKey(victim + u"\\Child"));
  ASSERT_TRUE(store().CreateKey(Base(u"Sites")));
  ASSERT_TRUE(store().CreateLink(Base(u"Sites\\elsewhere"), victim));
  const Selection selection = ReadSelection(registry(), FixedOptions({SitesSetup}));
  const auto& keys = selection.options.at(0).keys;
  // These are "Sites" and the link. Had the link been followed, the target's "Child" would be a
  // third.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_FALSE(keys[0].isLink);
  EXPECT_TRUE(keys[1].isLink);
  EXPECT_TRUE(keys[1].values.empty());
  // Only the end is compared, as a store may put a root in front of the path it was given.
  EXPECT_TRUE(keys[1].linkTarget.ends_with(victim)) << EscapedText(keys[1].linkTarget);
}

TEST_P(SelectionOfAPass, AKeyThatExistsButCannotBeReadIsNamed) {
  ASSERT_TRUE(store().CreateKey(Base(u"Sites\\Locked")));
  ASSERT_TRUE(store().SetAllowedRights(Base(u"Sites\\Locked"), KeyRights::RemoveKeys));
  EXPECT_EQ(ReadSelection(registry(), FixedOptions({SitesSetup})).unreadable,
            Base(u"Sites\\Locked"));
  // The locked key lies under "Sites", which this option doesn't reach, and no window state was
  // created, so there is nothing to select.
  EXPECT_TRUE(ReadSelection(registry(), FixedOptions({WindowState})).Empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, SelectionOfAPass, ::testing::ValuesIn(AvailableStoreNames()),
                         StoreName);

}  // namespace
}  // namespace volmarin::testing
