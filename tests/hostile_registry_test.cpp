// What a product's keys may hold that could exhaust the program, make it
// delete outside its scope or report a failure as a success: run against
// every store, the real registry included.
#include <gtest/gtest.h>

#include "tests/support/CleanUpWithoutBackup.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/SettingsTree.h"
#include "tests/support/SmallStack.h"
#include "tests/support/StoreTest.h"

#include <set>
#include <utility>

#ifdef _WIN32
#include "tests/support/AnotherProgram.h"
#endif

namespace volmarin::testing {
namespace {

class HostileRegistry : public VendorStoreTest {
 protected:
  void SetUp() override {
    VendorStoreTest::SetUp();
    // A neighbour that must come through every case untouched.
    ASSERT_TRUE(store().CreateKey(Base(u"Other\\Inside")));
    ASSERT_TRUE(store().SetValue(Base(u"Other"), u"Width", DwordValue(9)));
    neighbourBefore_ = store().Dump(Base(u"Other"));
  }
  void TearDown() override {
    EXPECT_EQ(store().Dump(Base(u"Other")), neighbourBefore_);
    VendorStoreTest::TearDown();
  }

  std::vector<Text> RunPass(std::initializer_list<int> options) {
    RecordingLog log;
    CleanUpWithoutBackup(registry(), log, FixedOptions(options));
    return log.lines;
  }

 private:
  std::string neighbourBefore_;
};

TEST_P(HostileRegistry, ADeepChainIsRemovedWithoutExhaustingTheStack) {
  // Far deeper than Windows' 512 levels; Wine takes any depth, and each level
  // costs the program no stack.
  constexpr int kDepth = 3000;
  Text path = Base(u"Sites");
  std::vector<Text> expected;
  for (int level = 0; level < kDepth; ++level) {
    path += u"\\d";
    expected.insert(expected.begin(), u"Deleted: " + path);
  }
  ASSERT_TRUE(store().CreateKey(path));
  expected.push_back(u"Deleted: " + Base(u"Sites"));
  std::vector<Text> lines;
  RunOnSmallStack([&] { lines = RunPass({SitesSetup}); });
  EXPECT_EQ(lines, expected);
  EXPECT_FALSE(store().KeyExists(Base(u"Sites")));
}

TEST_P(HostileRegistry, TwentyThousandSiblingsAreEachReportedInOrder) {
  std::vector<Text> expected;
  for (int i = 0; i < 20000; ++i) {
    Text name = u"k" + TextFromUtf8(std::to_string(100000 + i)).substr(1);
    ASSERT_TRUE(store().CreateKey(Base(u"Sites\\Many\\") + name));
    expected.push_back(u"Deleted: " + Base(u"Sites\\Many\\") + name);
  }
  expected.push_back(u"Deleted: " + Base(u"Sites\\Many"));
  expected.push_back(u"Deleted: " + Base(u"Sites"));
  EXPECT_EQ(RunPass({SitesSetup}), expected);
  EXPECT_FALSE(store().KeyExists(Base(u"Sites")));
}

TEST_P(HostileRegistry, NamesOfMaximumLengthAndOddNamesAreTakenLiterally) {
  const Text longKey(255, u'k');
  const Text longValue(16383, u'v');
  // "." and ".." are plain names to the registry, not the key or its parent.
  ASSERT_TRUE(store().CreateKey(Base(u"Sites\\") + longKey + u"\\" + longKey));
  ASSERT_TRUE(store().CreateKey(Base(u"Sites\\..\\.")));
  ASSERT_TRUE(store().CreateKey(Base(u"Sites\\ ")));
  ASSERT_TRUE(store().CreateKey(Text(SettingsPath)));
  ASSERT_TRUE(store().SetValue(Text(SettingsPath), longValue, DwordValue(1)));
  ASSERT_TRUE(store().SetValue(Text(SettingsPath), u"..\\Other\\Width", DwordValue(1)));
  EXPECT_EQ(RunPass({Preferences, SitesSetup}),
            (std::vector<Text>{
                u"Deleted: ..\\Other\\Width",
                u"Deleted: " + longValue,
                u"Deleted: " + Base(u"Sites\\ "),
                u"Deleted: " + Base(u"Sites\\..\\."),
                u"Deleted: " + Base(u"Sites\\.."),
                u"Deleted: " + Base(u"Sites\\") + longKey + u"\\" + longKey,
                u"Deleted: " + Base(u"Sites\\") + longKey,
                u"Deleted: " + Base(u"Sites"),
            }));
  EXPECT_TRUE(store().ValueNames(Text(SettingsPath)).empty());
}

TEST_P(HostileRegistry, ValuesOfEveryTypeAndSizeGoOnlyWhereChosen) {
  std::vector<TestValue> values = {
      {0, {}},                        // no type, no data
      {1, {'a', 0, 'b'}},             // a string cut mid-character
      {2, {'%', 0, 'x', 0, '%', 0}},  // unterminated
      {3, std::vector<std::uint8_t>(1 << 20, 0xA5)},
      {4, {1, 2, 3, 4}},
      {5, {1, 2, 3, 4}},
      {6, {'\\', 0, 'R', 0}},  // a link target in an ordinary key
      {7, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {11, {1, 2, 3, 4, 5, 6, 7, 8}},
      {0x12345678, {0xFF}},
  };
  const Text otherProduct = u"Software\\Kavrent Apps\\Other product";
  ASSERT_TRUE(store().CreateKey(Text(SettingsPath)));
  ASSERT_TRUE(store().CreateKey(Base(u"State\\Pane")));
  ASSERT_TRUE(store().CreateKey(otherProduct));
  std::vector<Text> names;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Text name = u"v" + Text(1, static_cast<char16_t>(u'0' + i));
    names.push_back(name);
    for (const Text& key : {Text(SettingsPath), Base(u"State\\Pane"), otherProduct}) {
      ASSERT_TRUE(store().SetValue(key, name, values[i])) << EscapedText(name);
    }
  }
  std::vector<Text> expected;
  for (const Text& name : names) expected.push_back(u"Deleted: " + name);
  expected.push_back(u"Deleted: " + Base(u"State\\Pane"));
  expected.push_back(u"Deleted: " + Base(u"State"));
  const std::string untouched = store().Dump(otherProduct);
  EXPECT_EQ(RunPass({Preferences, WindowState}), expected);
  EXPECT_EQ(store().Dump(otherProduct), untouched);
}

// Names only the native calls make: each is deleted as itself, reported on
// one line of its own, and nothing else is deleted in its place.
TEST_P(HostileRegistry, NamesHoldingNulOrControlCharactersAreDeletedAndReportedExactly) {
  const Text nul(1, u'\0');
  const Text settings(SettingsPath);
  ASSERT_TRUE(store().CreateKey(Base(u"Bars\\") + nul));
  ASSERT_TRUE(store().CreateKey(Base(u"Bars\\k") + nul + u"1\\inner"));
  ASSERT_TRUE(store().CreateKey(Base(u"Bars\\k")));
  ASSERT_TRUE(store().CreateKey(settings));
  for (const Text& name : {u"Q" + nul, Text(u"Q"), Text(u"X\r\nDeleted: UserP"), Text(u"UserP")}) {
    ASSERT_TRUE(store().SetValue(settings, name, DwordValue(1)));
  }
  RecordingLog log;
  CleanUpWithoutBackup(registry(), log, FixedOptions({ToolbarSetup, Preferences}));
  const std::vector<ResultEvent> expected = {
      {ResultKind::Deleted, ItemKind::Key, Base(u"Bars\\") + nul},
      {ResultKind::Deleted, ItemKind::Key, Base(u"Bars\\k")},
      {ResultKind::Deleted, ItemKind::Key, Base(u"Bars\\k") + nul + u"1\\inner"},
      {ResultKind::Deleted, ItemKind::Key, Base(u"Bars\\k") + nul + u"1"},
      {ResultKind::Deleted, ItemKind::Key, Base(u"Bars")},
      {ResultKind::Deleted, ItemKind::Value, u"Q"},
      {ResultKind::Deleted, ItemKind::Value, u"Q" + nul},
      {ResultKind::Deleted, ItemKind::Value, u"X\r\nDeleted: UserP"},
  };
  EXPECT_EQ(log.events, expected);
  EXPECT_EQ(log.lines.back(), u"Deleted: X\u240D\u240ADeleted: UserP");
  EXPECT_EQ(log.lines[0], u"Deleted: " + Base(u"Bars\\\u2400"));
  EXPECT_FALSE(store().KeyExists(Base(u"Bars")));
  EXPECT_EQ(store().ValueNames(settings), std::vector<Text>{u"UserP"});
}

// Keys whose access lists allow reading and deleting, but not the right to
// change their permissions: whatever may be deleted goes.
TEST_P(HostileRegistry, KeysThatMayBeDeletedButNotRepermissionedAreDeleted) {
  const Text settings(SettingsPath);
  ASSERT_TRUE(store().CreateKey(settings));
  for (const TextView name : {u"Width", u"MainLogDir", u"UserP", u"UserN"}) {
    ASSERT_TRUE(store().SetValue(settings, name, DwordValue(1)));
  }
  ASSERT_TRUE(store().CreateKey(Base(u"Bars\\K\\open")));
  ASSERT_TRUE(store().SetAllowedRights(settings, KeyRights::Read | KeyRights::RemoveValues));
  ASSERT_TRUE(store().SetAllowedRights(Base(u"Bars\\K"), KeyRights::Read | KeyRights::RemoveKeys));
  EXPECT_EQ(RunPass({ToolbarSetup, Preferences, SitesFolder, UserData}),
            (std::vector<Text>{
                u"Deleted: " + Base(u"Bars\\K\\open"),
                u"Deleted: " + Base(u"Bars\\K"),
                u"Deleted: " + Base(u"Bars"),
                u"Deleted: Width",
                u"Deleted: MainLogDir",
                u"Deleted: UserP",
                u"Deleted: UserN",
            }));
  EXPECT_TRUE(store().ValueNames(settings).empty());
}

// Below a chain whose paths reach the registry's limit, keys are reached
// only through their parents: what may go goes with its line, and every
// line is true.
TEST_P(HostileRegistry, KeysPastTheLongestPathAreReachedThroughTheirParents) {
  Text chain = Base(u"Bars");
  std::vector<Text> chainKeys{chain};
  for (int level = 0; level < 127; ++level) {
    chain += u'\\' + Text(255, static_cast<char16_t>(u'a' + level % 26));
    chainKeys.push_back(chain);
  }
  const Text m = chain + u'\\' + Text(217, u'm');
  ASSERT_EQ(m.size(), 32766u);
  // K has a subkey, L is a leaf, N may not be opened at all and R only read
  // (Wine lets its owner delete it even so; Windows does not).
  for (const Text& key : {m + u"\\K\\sub", m + u"\\L", m + u"\\N\\sub", m + u"\\R\\sub"}) {
    ASSERT_TRUE(store().CreateKey(key));
  }
  ASSERT_TRUE(store().SetAllowedRights(m + u"\\N", KeyRights{}));
  ASSERT_TRUE(store().SetAllowedRights(m + u"\\R", KeyRights::Read));
  RecordingLog log;
  CleanUpWithoutBackup(registry(), log, FixedOptions({ToolbarSetup}));
  ASSERT_EQ(log.events.size(), 7 + chainKeys.size());
  std::vector<ResultEvent> expected = {
      {ResultKind::Deleted, ItemKind::Key, m + u"\\K\\sub"},
      {ResultKind::Deleted, ItemKind::Key, m + u"\\K"},
      {ResultKind::Deleted, ItemKind::Key, m + u"\\L"},
      {ResultKind::Failed, ItemKind::Key, m + u"\\N"},
      {ResultKind::Deleted, ItemKind::Key, m + u"\\R\\sub"},
      {log.events[5].result, ItemKind::Key, m + u"\\R"},
      {ResultKind::Failed, ItemKind::Key, m},
  };
  for (auto key = chainKeys.rbegin(); key != chainKeys.rend(); ++key) {
    expected.push_back({ResultKind::Failed, ItemKind::Key, *key});
  }
  EXPECT_EQ(log.events, expected);
  for (const ResultEvent& event : log.events) {
    EXPECT_EQ(store().KeyExists(event.subject), event.result == ResultKind::Failed)
        << "untrue line for a key " << event.subject.size() << " characters deep";
  }
  EXPECT_TRUE(store().KeyExists(m + u"\\N\\sub"));
}

// Without a backup nothing is read first: what another program makes after
// the clean-up started, where the walk has not yet been, gets its line as
// the walk reaches it, a key made below a key not yet deleted as well as a
// tree and a value whose turn has not come.
TEST_P(HostileRegistry, WhatAnotherProgramMakesAfterTheStartGetsItsLineWithoutABackup) {
  for (const TextView key : {u"Bars\\Main\\Layout", u"Bars\\Tools", u"State"}) {
    ASSERT_TRUE(store().CreateKey(Base(key)));
  }
  ASSERT_TRUE(store().CreateKey(Text(SettingsPath)));
  ASSERT_TRUE(store().SetValue(Text(SettingsPath), u"Width", DwordValue(1)));
  const Text madeKeys[] = {Base(u"Bars\\Tools\\Made"), Base(u"State\\Made\\inner")};
  const auto makeElsewhere = [&](const Text& key, TextView value) {
#ifdef _WIN32
    if (GetParam() == "windows") {
      AnotherProgram other(key, 0,
                           value.empty() ? L"--once" : L"--once " + WideFromText(Text(value)));
      EXPECT_TRUE(other.EndsWell()) << EscapedText(key);
      return;
    }
#endif
    EXPECT_TRUE(store().CreateKey(key));
    if (!value.empty()) {
      EXPECT_TRUE(store().SetValue(key, value, DwordValue(0xBAD)));
    }
  };
  RecordingLog log;
  // Once the first key went: its tree is listed and under way.
  log.beforeReport = [&, made = false](const ResultEvent&) mutable {
    if (std::exchange(made, true)) return;
    for (const Text& key : madeKeys) makeElsewhere(key, {});
    makeElsewhere(Text(SettingsPath), u"Made");
  };
  CleanUpWithoutBackup(registry(), log, FixedOptions({ToolbarSetup, Preferences, WindowState}));

  const Text deleted(DeletedPrefix);
  const std::vector<Text> bars = {deleted + Base(u"Bars\\Main\\Layout"),
                                  deleted + Base(u"Bars\\Main"), deleted + madeKeys[0],
                                  deleted + Base(u"Bars\\Tools"), deleted + Base(u"Bars")};
  const std::vector<Text> state = {deleted + madeKeys[1], deleted + Base(u"State\\Made"),
                                   deleted + Base(u"State")};
  ASSERT_EQ(log.lines.size(), bars.size() + 2 + state.size());
  EXPECT_EQ(std::vector<Text>(log.lines.begin(), log.lines.begin() + 5), bars);
  // The values in the order the key lists them.
  EXPECT_EQ((std::set<Text>{log.lines[5], log.lines[6]}),
            (std::set<Text>{deleted + u"Made", deleted + u"Width"}));
  EXPECT_EQ(std::vector<Text>(log.lines.begin() + 7, log.lines.end()), state);
  EXPECT_FALSE(store().KeyExists(Base(u"Bars")));
  EXPECT_FALSE(store().KeyExists(Base(u"State")));
  EXPECT_TRUE(store().ValueNames(Text(SettingsPath)).empty());
}

#ifdef _WIN32
TEST_P(HostileRegistry, AnotherProgramChangingTheTreeMeanwhileIsReportedTruthfully) {
  if (GetParam() != "windows") GTEST_SKIP() << "needs a second process on the real registry";
  std::vector<Text> seeded;
  for (int site = 0; site < 40; ++site) {
    for (int folder = 0; folder < 25; ++folder) {
      seeded.push_back(Base(u"Sites\\s") + TextFromUtf8(std::to_string(site)) + u"\\f" +
                       TextFromUtf8(std::to_string(folder)));
      ASSERT_TRUE(store().CreateKey(seeded.back()));
    }
  }
  std::vector<Text> lines;
  {
    const AnotherProgram churn(Base(u"Sites"), 4000);
    ASSERT_TRUE(churn.Started());
    for (int wait = 0; wait < 200 && !store().KeyExists(Base(u"Sites\\churn0")); ++wait) Sleep(10);
    lines = RunPass({SitesSetup});
  }
  std::set<Text> failed;
  for (const Text& line : lines) {
    ASSERT_FALSE(line.starts_with(ExceptionPrefix)) << EscapedText(line);
    if (line.starts_with(DeletedPrefix)) {
      const Text subject = line.substr(DeletedPrefix.size());
      EXPECT_FALSE(store().KeyExists(subject)) << EscapedText(line);
    } else {
      const Text subject = line.substr(FailedPrefix.size());
      failed.insert(subject);
      // Only what the other program took away, or made anew, can fail.
      EXPECT_TRUE(store().KeyExists(subject) || subject.find(u"churn") != Text::npos)
          << EscapedText(line);
    }
  }
  for (const Text& key : seeded) {
    const Text site = key.substr(0, key.rfind(u'\\'));
    const bool accountedFor =
        failed.contains(key) || failed.contains(site) || failed.contains(Base(u"Sites"));
    EXPECT_TRUE(!store().KeyExists(key) || accountedFor) << EscapedText(key);
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Stores, HostileRegistry, ::testing::ValuesIn(AvailableStoreNames()),
                         StoreName);

}  // namespace
}  // namespace volmarin::testing
