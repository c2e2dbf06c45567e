// Whole clean-up passes against every store, the real registry included.
#include <gtest/gtest.h>

#include "cleanup/Snapshot.h"
#include "tests/support/CleanUpWithoutBackup.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/SettingsTree.h"
#include "tests/support/StoreTest.h"

namespace volmarin::testing {
namespace {

using CleanupEndToEnd = VendorStoreTest;

// Dumps of the neighbouring product and of the product's own Other key are taken first, so the
// pass must leave both unchanged while the chosen settings go.
TEST_P(CleanupEndToEnd, AllOptionsRemoveExactlyTheChosenSettingsInOptionOrder) {
  SeedCompleteSettings(store());
  const std::string productKeyBefore = store().Dump(u"Software\\Kavrent Apps\\Other product");
  const std::string otherBefore = store().Dump(Base(u"Other"));
  RecordingLog log;
  CleanUpWithoutBackup(registry(), log, FixedOptions::All());

  EXPECT_EQ(log.lines, CompleteSettingsLines());
  EXPECT_EQ(store().SubkeyNames(Base(u"")), (std::vector<Text>{u"Other", u"Settings"}));
  // Both names survive two options: Preferences keeps names that begin with MainLogDir or User,
  // and the options that delete by name ask for MainLogDir, UserP and UserN exactly.
  EXPECT_EQ(store().ValueNames(Text(SettingsPath)),
            (std::vector<Text>{u"MainLogDir2", u"Username"}));
  EXPECT_EQ(store().ValueNames(Base(u"")), std::vector<Text>{u"Version"});
  EXPECT_EQ(store().Dump(Base(u"Other")), otherBefore);
  EXPECT_EQ(store().Dump(u"Software\\Kavrent Apps\\Other product"), productKeyBefore);
}

// Preferences deletes what it lists, and with no Settings key it lists nothing, so it writes no
// line; the two tree options name their key and report it as failed.
TEST_P(CleanupEndToEnd, WithoutAnySettingsTheFirstOptionsReportTwoFailures) {
  RecordingLog log;
  CleanUpWithoutBackup(registry(), log, FixedOptions({ToolbarSetup, Preferences, WindowState}));
  EXPECT_EQ(log.lines,
            (std::vector<Text>{u"Failed: " + Base(u"Bars"), u"Failed: " + Base(u"State")}));
  // The pass must not make the product's key in the course of looking for it.
  EXPECT_FALSE(store().KeyExists(Base(u"")));
}

TEST_P(CleanupEndToEnd, NamesOutsideAnyCodePageAreDeletedAndReportedExactly) {
  // Two CJK units, a surrogate pair, a Latin letter beyond ASCII and a high surrogate without its
  // partner.
  const Text names[] = {u"\u8A2D\u5B9A", u"\U0001F600", u"Cl\u00E9", u"lone\xD800"};
  ASSERT_TRUE(store().CreateKey(Text(SettingsPath)));
  for (const Text& name : names) {
    ASSERT_TRUE(store().SetValue(Text(SettingsPath), name, DwordValue(1)));
    ASSERT_TRUE(store().CreateKey(Base(u"Sites\\") + name));
  }
  ASSERT_TRUE(store().SetValue(Text(SettingsPath), u"User\u8A2D", DwordValue(1)));
  RecordingLog log;
  CleanUpWithoutBackup(registry(), log, FixedOptions({Preferences, SitesSetup}));

  std::vector<Text> expected;
  // Sorted as the stores list them: C, l, then unit 8A2D, then D83D, the first half of the pair
  // for U+1F600.
  for (const Text& name : {names[2], names[3], names[0], names[1]})
    expected.push_back(u"Deleted: " + name);
  for (const Text& name : {names[2], names[3], names[0], names[1]}) {
    expected.push_back(u"Deleted: " + Base(u"Sites\\") + name);
  }
  expected.push_back(u"Deleted: " + Base(u"Sites"));
  EXPECT_EQ(log.lines, expected);
  EXPECT_EQ(store().ValueNames(Text(SettingsPath)), std::vector<Text>{u"User\u8A2D"});
}

TEST_P(CleanupEndToEnd, ASecondPassReportsWhatTheFirstLeftAfterItsLines) {
  SeedCompleteSettings(store());
  RecordingLog log;
  CleanUpWithoutBackup(registry(), log, FixedOptions({SitesFolder}));
  // The second pass adds to the same log: the value is gone by then, so its deletion by name
  // fails.
  CleanUpWithoutBackup(registry(), log, FixedOptions({SitesFolder}));
  EXPECT_EQ(log.lines, (std::vector<Text>{u"Deleted: MainLogDir", u"Failed: MainLogDir"}));
}

TEST_P(CleanupEndToEnd, LinksInTheProductsKeysAreRemovedAsThemselves) {
  // Another product's settings, reachable through links the product's keys hold.
  const Text victim = u"Software\\Kavrent Apps\\Other product";
  ASSERT_TRUE(store().CreateKey(victim + u"\\Child"));
  ASSERT_TRUE(store().SetValue(victim, u"Width", DwordValue(1)));
  ASSERT_TRUE(store().CreateKey(Base(u"Sites\\Home")));
  ASSERT_TRUE(store().CreateLink(Base(u"Sites\\Home\\elsewhere"), victim));
  // Here the link is the chosen tree itself, while the one under Home lies inside a chosen tree;
  // both are deleted and neither is followed.
  ASSERT_TRUE(store().CreateLink(Base(u"Bars"), victim));
  ASSERT_TRUE(store().CreateLink(Text(SettingsPath), victim));
  const std::string victimBefore = store().Dump(victim);
  // Taken through the link's own key, to compare after the pass with what the link holds then.
  const std::vector<Text> linkValues = store().ValueNames(Text(SettingsPath));
  RecordingLog log;
  CleanUpWithoutBackup(
      registry(), log,
      FixedOptions({ToolbarSetup, Preferences, SitesSetup, SitesFolder, UserData}));

  // A "Settings" that is a link holds no settings: its one value is where
  // it leads, and it is left as a Settings that cannot be opened would be.
  EXPECT_EQ(log.lines, (std::vector<Text>{
                           u"Deleted: " + Base(u"Bars"),
                           u"Deleted: " + Base(u"Sites\\Home\\elsewhere"),
                           u"Deleted: " + Base(u"Sites\\Home"),
                           u"Deleted: " + Base(u"Sites"),
                           u"Failed: MainLogDir",
                           u"Failed: UserP",
                           u"Failed: UserN",
                       }));
  EXPECT_EQ(store().Dump(victim), victimBefore);
  EXPECT_EQ(store().ValueNames(Text(SettingsPath)), linkValues);
  // The reading for a backup must not look through the link either, or it would find the Width
  // value there.
  EXPECT_TRUE(TakeSnapshot(registry(), FixedOptions({Preferences, SitesFolder, UserData})).Empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, CleanupEndToEnd, ::testing::ValuesIn(AvailableStoreNames()),
                         StoreName);

}  // namespace
}  // namespace volmarin::testing
