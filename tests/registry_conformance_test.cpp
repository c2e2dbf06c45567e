// The registry behaviours the clean-up relies on, run against every store:
// the in-memory store passes only if it behaves as the real registry does.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "cleanup/ValueTypes.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/StoreTest.h"

namespace volmarin::testing {
namespace {

using RegistryConformance = StoreTest;

// The expected reasons for a failure. A default RegistryResult() stands for success in the
// comparisons below, while checks with EXPECT_TRUE or EXPECT_FALSE ask only whether the call
// worked and leave the reason open.
constexpr RegistryResult kMissing{RegistryStatus::Missing};
constexpr RegistryResult kDenied{RegistryStatus::Denied};
constexpr RegistryResult kLink{RegistryStatus::IsLink};

// The pattern of the tests here: store() prepares the keys and looks at the outcome from outside,
// and an object made by registry() does the work being judged.
TEST_P(RegistryConformance, OpenExistingKeyOpensOnlyWhatExists) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"present")));
  ASSERT_TRUE(store().SetValue(Scratch(u"present"), u"v", DwordValue(1)));
  const auto reg = registry().CreateRegistryObject();

  EXPECT_FALSE(reg->OpenExistingKey(Scratch(u"missing")));
  EXPECT_FALSE(store().KeyExists(Scratch(u"missing"))) << "opening must never create";

  EXPECT_TRUE(reg->OpenExistingKey(Scratch(u"present")));
  StringList names;
  reg->ListValueNames(names);
  EXPECT_EQ(names, StringList{u"v"});
}

TEST_P(RegistryConformance, WithNoKeyCurrentListsStayEmptyAndRemoveValueFails) {
  ASSERT_TRUE(store().SetValue(kScratch, u"v", DwordValue(1)));
  const auto reg = registry().CreateRegistryObject();
  ASSERT_FALSE(reg->OpenExistingKey(Scratch(u"missing")));

  // The stale entry shows that a listing empties the caller's list even when it fails, so names of
  // an earlier key cannot be taken for those of this one.
  StringList names{u"stale"};
  reg->ListSubkeyNames(names);
  EXPECT_TRUE(names.empty());
  names = {u"stale"};
  reg->ListValueNames(names);
  EXPECT_TRUE(names.empty());
  // The value does exist in the scratch key. Removing it would mean that the object had fallen
  // back on some key other than the one it failed to open.
  EXPECT_FALSE(reg->RemoveValue(u"v"));
  EXPECT_TRUE(store().ValueExists(kScratch, u"v"));
}

TEST_P(RegistryConformance, FailedOpenKeepsTheCurrentKey) {
  ASSERT_TRUE(store().SetValue(kScratch, u"kept", DwordValue(1)));
  const auto reg = registry().CreateRegistryObject();
  ASSERT_TRUE(reg->OpenExistingKey(Text(kScratch)));
  // With a key current, this path is looked for below it. The failure must not close that key: the
  // listing afterwards still shows its value.
  EXPECT_FALSE(reg->OpenExistingKey(u"no such key"));
  StringList names;
  reg->ListValueNames(names);
  EXPECT_EQ(names, StringList{u"kept"});
}

TEST_P(RegistryConformance, CloseCurrentKeyLeavesNoKeyCurrent) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"A")));
  ASSERT_TRUE(store().SetValue(Scratch(u"A"), u"a", DwordValue(1)));
  const auto reg = registry().CreateRegistryObject();
  ASSERT_TRUE(reg->OpenExistingKey(Scratch(u"A")));
  // After this the scratch path can be opened once more. Were A still current, the same path would
  // be sought below A and not be found.
  reg->CloseCurrentKey();
  StringList names;
  reg->ListValueNames(names);
  EXPECT_TRUE(names.empty());
  // Paths are taken from the root again.
  EXPECT_TRUE(reg->OpenExistingKey(Scratch(u"A")));
}

// Two keys with one value each, "a" in A and "b" in A\B, make the listing tell which key is
// current after each step.
TEST_P(RegistryConformance, PathsFollowTheCurrentKeyUnlessTheyStartWithABackslash) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"A\\B")));
  ASSERT_TRUE(store().SetValue(Scratch(u"A"), u"a", DwordValue(1)));
  ASSERT_TRUE(store().SetValue(Scratch(u"A\\B"), u"b", DwordValue(2)));
  const auto reg = registry().CreateRegistryObject();
  StringList names;

  ASSERT_TRUE(reg->OpenExistingKey(Scratch(u"A")));
  EXPECT_FALSE(reg->OpenExistingKey(Scratch(u"A"))) << "taken from A, not from the root";
  ASSERT_TRUE(reg->OpenExistingKey(u"B"));
  reg->ListValueNames(names);
  EXPECT_EQ(names, StringList{u"b"});

  // The leading backslash takes the path from the root although B is current.
  ASSERT_TRUE(reg->OpenExistingKey(u"\\" + Scratch(u"A")));
  reg->ListValueNames(names);
  EXPECT_EQ(names, StringList{u"a"});

  // A removal follows the current key as an opening does: with A current, "B" means A\B, and A
  // itself stays.
  EXPECT_TRUE(reg->RemoveKey(u"B"));
  EXPECT_FALSE(store().KeyExists(Scratch(u"A\\B")));
  EXPECT_TRUE(store().KeyExists(Scratch(u"A")));
}

// Names in creation order, and the order both kinds of enumeration give:
// by simple lower case, code unit by code unit, shorter first.
const Text kUnordered[] = {u"b", u"B2", u"a",      u"_x",         u"Z",      u"zz",
                           u"[", u"~",  u"\u00E9", u"\u00C9t",    u"\u00E8", u"\u4E2D",
                           u"1", u"A1", u"a0",     u"\U0001F600", u"\uFF41"};
// Folding to lower case puts "[" (5B) and "_" (5F) before every letter, as "Z" counts as 7A; by
// upper case they would follow it. "B2" counts as "b2" and comes after "b". U+1F600 is held as the
// units D83D DE00, so it comes before U+FF41 although its code point is higher.
const StringList kEnumerationOrder = {
    u"1",  u"[", u"_x",     u"a",      u"a0",      u"A1",     u"b",          u"B2",    u"Z",
    u"zz", u"~", u"\u00E8", u"\u00E9", u"\u00C9t", u"\u4E2D", u"\U0001F600", u"\uFF41"};

TEST_P(RegistryConformance, SubkeysAndValuesEnumerateByLowerCaseOrder) {
  // The same names serve as keys and as values, so one expected order judges both listings.
  for (const Text& name : kUnordered) {
    ASSERT_TRUE(store().CreateKey(Scratch(name)));
    ASSERT_TRUE(store().SetValue(kScratch, name, DwordValue(7)));
  }
  const auto reg = registry().CreateRegistryObject();
  ASSERT_TRUE(reg->OpenExistingKey(Text(kScratch)));
  StringList names{u"stale"};
  reg->ListSubkeyNames(names);
  EXPECT_EQ(names, kEnumerationOrder);
  names = {u"stale"};
  reg->ListValueNames(names);
  EXPECT_EQ(names, kEnumerationOrder);
}

TEST_P(RegistryConformance, NamesAreFoundWhateverTheirCase) {
  struct Case {
    Text stored;
    Text asked;
  };
  // Plain Latin, accented Latin, fullwidth and Cyrillic letters, so a rule that folds ASCII alone
  // fails on all but the first.
  const Case cases[] = {{u"Mixed", u"mIXED"},
                        {u"\u00C9lan", u"\u00E9LAN"},
                        {u"\uFF21", u"\uFF41"},
                        {u"\u0416", u"\u0436"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(EscapedText(c.stored));
    ASSERT_TRUE(store().CreateKey(Scratch(c.stored)));
    ASSERT_TRUE(store().SetValue(Scratch(c.stored), c.stored, DwordValue(1)));
    const auto reg = registry().CreateRegistryObject();
    ASSERT_TRUE(reg->OpenExistingKey(Scratch(c.asked)));
    Text stored;
    ASSERT_TRUE(reg->StoredName(stored));
    EXPECT_EQ(stored, c.stored) << "the casing the key was created with";
    EXPECT_TRUE(reg->RemoveValue(c.asked));
    // The path that follows starts at the root, so no key may be current when it is used.
    reg->CloseCurrentKey();
    EXPECT_TRUE(reg->RemoveKey(Scratch(c.asked)));
    EXPECT_FALSE(store().KeyExists(Scratch(c.stored)));
  }
}

// Units that Unicode's simple lower case takes to the second, which the
// registry keeps apart from it.
constexpr char16_t kKeptApart[][2] = {
    {u'\u0130', u'i'},      {u'\u01C5', u'\u01C6'}, {u'\u01C8', u'\u01C9'}, {u'\u01CB', u'\u01CC'},
    {u'\u01F2', u'\u01F3'}, {u'\u03F4', u'\u03B8'}, {u'\u1E9E', u'\u00DF'}, {u'\u2126', u'\u03C9'},
    {u'\u212A', u'k'},      {u'\u212B', u'\u00E5'}};

TEST_P(RegistryConformance, UnitsALowerCaseTableWouldFoldAreKeptApartAsKeysAndValues) {
  for (const auto& pair : kKeptApart) {
    // Both units of a pair are made side by side. If the registry took them for one name, the
    // second would reach the key or value of the first instead of adding its own.
    for (const char16_t unit : pair) {
      ASSERT_TRUE(store().CreateKey(Scratch(Text(1, unit))));
      ASSERT_TRUE(store().SetValue(kScratch, Text(1, unit), DwordValue(unit)));
    }
    EXPECT_FALSE(registry().Names().Same(Text(1, pair[0]), Text(1, pair[1])))
        << std::hex << unsigned{pair[0]};
  }
  // Ten pairs must give twenty names. A smaller count means that some two were folded together,
  // within a pair or across pairs.
  EXPECT_EQ(store().SubkeyNames(kScratch).size(), 2 * std::size(kKeptApart));
  EXPECT_EQ(store().ValueNames(kScratch).size(), 2 * std::size(kKeptApart));
}

TEST_P(RegistryConformance, ItsCaseRuleTakesForOneExactlyTheNamesTheRegistryDoes) {
  // Every unit as a key of its own, in order: a name the registry takes for
  // one made before opens that key, which keeps the first one's name.
  const auto parent = registry().CreateRegistryObject(AllKeyRights | KeyRights::Write);
  ASSERT_TRUE(parent->OpenExistingKey(Text(kScratch)));
  // Holds for each unit the unit under which its key is stored. With "a" made after "A", the entry
  // for 61 is 41. Entry 0 stays 0, as the loop starts at 1.
  std::vector<char16_t> opened(0x10000);
  for (std::size_t unit = 1; unit < opened.size(); ++unit) {
    opened[unit] = static_cast<char16_t>(unit);
    // A backslash parts the names of a path and cannot be a key's name, so it is left standing for
    // itself.
    if (unit == u'\\') continue;
    const auto child = registry().CreateRegistryObject();
    bool made = false;
    Text stored;
    ASSERT_TRUE(child->CreateSubkey(*parent, Text(1, static_cast<char16_t>(unit)), made))
        << std::hex << unit;
    ASSERT_TRUE(child->StoredName(stored));
    ASSERT_EQ(stored.size(), 1u);
    // The stored name is that of the key first made, whether this call made the key or opened it.
    // It therefore gives the lowest unit that the registry takes for the same name.
    opened[unit] = stored[0];
  }
  // Turns a rule into the same form as the measured table: for each unit, the lowest one with the
  // same fold. Only the grouping counts, so it does not matter whether a rule folds up or down.
  // NUL and the backslash are kept from standing for others, as no keys were made for them.
  const auto firstBy = [&](const NameRule& names) {
    std::vector<char16_t> first(0x10000);
    std::vector<std::optional<char16_t>> byFold(0x10000);
    for (std::size_t unit = 0; unit < first.size(); ++unit) {
      std::optional<char16_t>& known = byFold[names.Fold(static_cast<char16_t>(unit))];
      if (!known && unit != 0 && unit != u'\\') known = static_cast<char16_t>(unit);
      first[unit] = known.value_or(static_cast<char16_t>(unit));
    }
    return first;
  };
  const std::vector<char16_t> byRule = firstBy(registry().Names());
  const std::vector<char16_t> byWine = firstBy(WineNameRule());
  std::size_t differ = 0;
  for (std::size_t unit = 0; unit < opened.size(); ++unit) {
    // The store, its own rule and the measured Wine rule must all agree on a unit; one of them
    // alone being off counts as a difference.
    if (opened[unit] == byRule[unit] && byWine[unit] == byRule[unit]) continue;
    // Every difference is counted, but only the first ten are printed, as a wrong rule could
    // differ in thousands of units.
    if (++differ <= 10) {
      ADD_FAILURE() << std::hex << "U+" << unit << " opens U+" << unsigned{opened[unit]}
                    << "; the rule says U+" << unsigned{byRule[unit]} << ", Wine's as measured U+"
                    << unsigned{byWine[unit]};
    }
  }
  EXPECT_EQ(differ, 0u);
}

TEST_P(RegistryConformance, DefaultValueIsListedWithAnEmptyNameAndRemovedByIt) {
  ASSERT_TRUE(store().SetValue(kScratch, u"", StringValue(u"default")));
  ASSERT_TRUE(store().SetValue(kScratch, u"named", DwordValue(1)));
  const auto reg = registry().CreateRegistryObject();
  ASSERT_TRUE(reg->OpenExistingKey(Text(kScratch)));
  StringList names;
  reg->ListValueNames(names);
  // The empty name sorts before all others, being the shortest.
  EXPECT_EQ(names, (StringList{u"", u"named"}));
  EXPECT_TRUE(reg->RemoveValue(u""));
  // A second removal fails, which shows that the first took the default value itself and that an
  // empty name does not stand for some other value.
  EXPECT_FALSE(reg->RemoveValue(u""));
  EXPECT_EQ(store().ValueNames(kScratch), std::vector<Text>{u"named"});
}

TEST_P(RegistryConformance, RemoveValueIsTrueExactlyWhenTheValueWent) {
  ASSERT_TRUE(store().SetValue(kScratch, u"v", DwordValue(1)));
  const auto reg = registry().CreateRegistryObject();
  ASSERT_TRUE(reg->OpenExistingKey(Text(kScratch)));
  // A missing name gives false and leaves "v" alone, so a caller can count its removals by the
  // results.
  EXPECT_FALSE(reg->RemoveValue(u"missing"));
  EXPECT_TRUE(reg->RemoveValue(u"v"));
  EXPECT_FALSE(reg->RemoveValue(u"v"));
  EXPECT_FALSE(store().ValueExists(kScratch, u"v"));
}

TEST_P(RegistryConformance, RemoveKeyTakesWhatIsLeftBelowSilently) {
  for (TextView path : {u"A\\x\\y", u"A\\x\\w", u"A\\z"})
    ASSERT_TRUE(store().CreateKey(Scratch(path)));
  ASSERT_TRUE(store().SetValue(Scratch(u"A\\x"), u"v", DwordValue(1)));
  // "Aside" begins with the same letter as the key to be removed. Matching by the start of the
  // path, without regard to where a name ends, would take it too.
  ASSERT_TRUE(store().CreateKey(Scratch(u"Aside")));
  const auto reg = registry().CreateRegistryObject();

  EXPECT_TRUE(reg->RemoveKey(Scratch(u"A")));
  EXPECT_FALSE(store().KeyExists(Scratch(u"A")));
  EXPECT_TRUE(store().KeyExists(Scratch(u"Aside")));
  EXPECT_FALSE(reg->RemoveKey(Scratch(u"A"))) << "a missing key cannot be removed";
}

TEST_P(RegistryConformance, AKeyWithSubkeysCannotBeDeletedDirectly) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"A\\x")));
  // The store's own deletion takes a single key and refuses while a subkey is left, unlike
  // RemoveKey, which works its way through the tree. Tests that delete through the store therefore
  // go from the bottom up.
  EXPECT_FALSE(store().DeleteKey(Scratch(u"A")));
  EXPECT_TRUE(store().DeleteKey(Scratch(u"A\\x")));
  EXPECT_TRUE(store().DeleteKey(Scratch(u"A")));
}

TEST_P(RegistryConformance, NamesUpToTheRegistryLimitsAreListedAndRemoved) {
  const Text longKey(255, u'k');
  const Text longValue(16383, u'v');
  ASSERT_TRUE(store().CreateKey(Scratch(longKey)));
  ASSERT_TRUE(store().SetValue(kScratch, longValue, DwordValue(1)));
  // A key name may have 255 units and a value name 16383. The longer ones must be refused whole:
  // cut to the limit, they would land on the names made above.
  EXPECT_FALSE(store().CreateKey(Scratch(Text(300, u'k'))));
  EXPECT_FALSE(store().SetValue(kScratch, Text(16384, u'v'), DwordValue(1)));

  const auto reg = registry().CreateRegistryObject();
  ASSERT_TRUE(reg->OpenExistingKey(Text(kScratch)));
  StringList names;
  reg->ListSubkeyNames(names);
  EXPECT_EQ(names, StringList{longKey});
  reg->ListValueNames(names);
  EXPECT_EQ(names, StringList{longValue});
  EXPECT_TRUE(reg->RemoveValue(longValue));
  EXPECT_TRUE(reg->RemoveKey(longKey));
  EXPECT_TRUE(store().SubkeyNames(kScratch).empty());
}

TEST_P(RegistryConformance, NamesOutsideAnyCodePageAreListedAndRemovedExactly) {
  // A lossy conversion would turn each of these into "?" and remove the
  // value that is really named "?".
  const Text names[] = {u"\u8A2D\u5B9A", u"\U0001F600", u"lone\xD800", u"\xDC00", u"?"};
  for (const Text& name : names) {
    ASSERT_TRUE(store().SetValue(kScratch, name, DwordValue(1)));
    ASSERT_TRUE(store().CreateKey(Scratch(name)));
  }
  const auto reg = registry().CreateRegistryObject();
  ASSERT_TRUE(reg->OpenExistingKey(Text(kScratch)));
  StringList listed;
  reg->ListValueNames(listed);
  // The count catches two names run together into one, which the search for each name below would
  // not tell apart from a correct listing with extra entries.
  EXPECT_EQ(listed.size(), std::size(names));
  for (const Text& name : names) {
    SCOPED_TRACE(EscapedText(name));
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end());
    // The real "?" is kept to the end. If any other name had been turned into "?" on its way, this
    // key or value would be gone from the last two checks.
    if (name == u"?") continue;
    EXPECT_TRUE(reg->RemoveValue(name));
    EXPECT_FALSE(store().ValueExists(kScratch, name));
    EXPECT_TRUE(reg->RemoveKey(name));
    EXPECT_FALSE(store().KeyExists(Scratch(name)));
  }
  EXPECT_EQ(store().ValueNames(kScratch), std::vector<Text>{u"?"});
  EXPECT_EQ(store().SubkeyNames(kScratch), std::vector<Text>{u"?"});
}

TEST_P(RegistryConformance, ACurrentKeyDeletedElsewhereListsNothing) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"K")));
  ASSERT_TRUE(store().SetValue(Scratch(u"K"), u"v", DwordValue(1)));
  const auto holder = registry().CreateRegistryObject();
  ASSERT_TRUE(holder->OpenExistingKey(Scratch(u"K")));

  // Removed through a second object while the first still holds the key open, as another program
  // might do.
  EXPECT_TRUE(registry().CreateRegistryObject()->RemoveKey(Scratch(u"K")));
  StringList names;
  holder->ListValueNames(names);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(holder->RemoveValue(u"v"));
}

// What a clean-up relies on to tell that a key it holds open is still the
// key it read: asked through an object, a deleted key is gone, also once a
// key of its name has been made again, and deleting through it never
// reaches that new key (Wine answers true, so the answer is not asked).
TEST_P(RegistryConformance, AnObjectWhoseKeyWasDeletedStaysStaleWhateverIsMadeInItsPlace) {
  const Text key = Scratch(u"K");
  ASSERT_TRUE(store().CreateKey(key));
  ASSERT_TRUE(store().SetValue(key, u"v", DwordValue(1)));
  const auto holder = registry().CreateRegistryObject();
  ASSERT_TRUE(holder->OpenExistingKey(key));
  // State and listing are asked through the object, that is through the open key and not by its
  // path, so that a new key at the same path cannot answer for the old one.
  KeyState state;
  ASSERT_TRUE(holder->QueryState(state));
  EXPECT_EQ(state.subkeys, 0u);
  EXPECT_EQ(state.values, 1u);

  ASSERT_TRUE(store().DeleteKey(key));
  EXPECT_EQ(holder->QueryState(state), kMissing);
  ASSERT_TRUE(store().CreateKey(key));
  ASSERT_TRUE(store().SetValue(key, u"new", DwordValue(2)));
  EXPECT_EQ(holder->QueryState(state), kMissing) << "a key of the same name is another key";
  StringList names;
  EXPECT_EQ(holder->ListValueNames(names), kMissing);
  // The result is left unused; only what happened to the new key is checked.
  holder->RemoveCurrentKey();
  EXPECT_TRUE(store().ValueExists(key, u"new")) << "deleting through it reached the new key";

  // A newly opened object is bound to the key that now exists, and through it the same call does
  // delete, once nothing is left below.
  const auto fresh = registry().CreateRegistryObject();
  ASSERT_TRUE(fresh->OpenExistingKey(key));
  ASSERT_TRUE(store().CreateKey(Scratch(u"K\\below")));
  EXPECT_FALSE(fresh->RemoveCurrentKey()) << "a key with subkeys stays";
  ASSERT_TRUE(store().DeleteKey(Scratch(u"K\\below")));
  EXPECT_TRUE(fresh->RemoveCurrentKey());
  EXPECT_FALSE(store().KeyExists(key));
}

// A key's state moves on with every change of its own subkeys and values,
// and not with changes further below; a listing leaves the state it saw.
TEST_P(RegistryConformance, AKeysStateTellsEveryChangeOfItsOwnSubkeysAndValues) {
  const Text key = Scratch(u"K");
  ASSERT_TRUE(store().CreateKey(Scratch(u"K\\S")));
  ASSERT_TRUE(store().SetValue(key, u"a", DwordValue(1)));
  ASSERT_TRUE(store().SetValue(key, u"b", DwordValue(2)));
  const auto reg = registry().CreateRegistryObject();
  ASSERT_TRUE(reg->OpenExistingKey(key));
  KeyContents read;
  ASSERT_TRUE(reg->ReadContents({.link = true}, read));
  // A state is told only along with a listing. Asking whether the key is a link lists nothing, so
  // there is none.
  EXPECT_FALSE(read.state) << "nothing listed";
  ASSERT_TRUE(reg->ReadContents({.subkeys = true, .values = ValuesRead::WithData}, read));
  ASSERT_TRUE(read.state);
  // Kept to the end of the test, as the reference for what the listing saw.
  const KeyState listed = *read.state;
  EXPECT_EQ(listed.subkeys, 1u);
  EXPECT_EQ(listed.values, 2u);
  KeyState now;
  ASSERT_TRUE(reg->QueryState(now));
  EXPECT_EQ(now, listed);

  ASSERT_TRUE(store().CreateKey(Scratch(u"K\\S\\deeper")));
  ASSERT_TRUE(store().SetValue(Scratch(u"K\\S"), u"s", DwordValue(3)));
  ASSERT_TRUE(reg->QueryState(now));
  EXPECT_EQ(now, listed) << "changes below a subkey are the subkey's";

  // Runs one change and checks that the last write moved on and that the counts are those given.
  // The counts are totals after the change, not differences, so the calls below depend on their
  // order.
  const auto changes = [&](const char* what, const auto& change, std::uint32_t subkeys,
                           std::uint32_t values) {
    SCOPED_TRACE(what);
    KeyState before;
    ASSERT_TRUE(reg->QueryState(before));
    change();
    ASSERT_TRUE(reg->QueryState(now));
    EXPECT_NE(now.lastWrite, before.lastWrite);
    EXPECT_EQ(now.subkeys, subkeys);
    EXPECT_EQ(now.values, values);
  };
  // Changing a value's data leaves both counts as they were, so the last write is all that can
  // tell it.
  changes(
      "a value changed", [&] { ASSERT_TRUE(store().SetValue(key, u"a", DwordValue(9))); }, 1, 2);
  changes(
      "a value added", [&] { ASSERT_TRUE(store().SetValue(key, u"c", DwordValue(4))); }, 1, 3);
  changes(
      "a subkey added", [&] { ASSERT_TRUE(store().CreateKey(Scratch(u"K\\T"))); }, 2, 3);
  changes(
      "a subkey deleted", [&] { ASSERT_TRUE(store().DeleteKey(Scratch(u"K\\T"))); }, 1, 3);
  changes(
      "a value deleted", [&] { ASSERT_TRUE(reg->RemoveValue(u"c")); }, 1, 2);
  // The counts have come back to those of the listing, 1 subkey and 2 values. Comparing counts
  // alone would call the key unchanged; the last write shows that it is not.
  ASSERT_TRUE(reg->QueryState(now));
  EXPECT_NE(now, listed) << "its own change shows against its listing";
}

// Gone is what the registry says is not there; a key whose permissions
// refuse the rights asked for is denied.
TEST_P(RegistryConformance, AFailedOpenTellsAMissingKeyFromOneItMayNotOpen) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"closed")));
  // The rights left here and the right asked for below have nothing in common. An overlap would
  // let the key open with the part it grants, and there would be no denial to see.
  ASSERT_TRUE(store().SetAllowedRights(Scratch(u"closed"), KeyRights::RemoveKeys));
  const auto reg = registry().CreateRegistryObject(KeyRights::Read);
  EXPECT_EQ(reg->OpenExistingKey(Scratch(u"missing")), kMissing);
  EXPECT_EQ(reg->OpenExistingKey(Scratch(u"missing\\below")), kMissing);
  EXPECT_EQ(reg->OpenExistingKey(Scratch(u"closed")), kDenied);
  EXPECT_EQ(reg->OpenExistingKey(Text(kScratch)), RegistryResult());
  // The same two answers are wanted when the key is reached from its open parent and not by a
  // path.
  const auto child = registry().CreateRegistryObject(KeyRights::Read);
  EXPECT_EQ(child->OpenExistingSubkey(*reg, u"missing"), kMissing);
  EXPECT_EQ(child->OpenExistingSubkey(*reg, u"closed"), kDenied);
}

// Each failure says why, the same on every registry: what is not there is
// missing, whatever the rights; what the key's permissions refuse is
// denied; a link on the way is a link, never followed.
TEST_P(RegistryConformance, EveryRemovalAndReadingTellsMissingFromDeniedFromALinkOnTheWay) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"open\\sub")));
  ASSERT_TRUE(store().SetValue(Scratch(u"open"), u"v", DwordValue(1)));
  ASSERT_TRUE(store().CreateKey(Scratch(u"kept")));
  ASSERT_TRUE(store().SetValue(Scratch(u"kept"), u"v", DwordValue(1)));
  ASSERT_TRUE(store().SetAllowedRights(Scratch(u"kept"), KeyRights::Read));
  ASSERT_TRUE(store().CreateKey(Scratch(u"target\\inside")));
  ASSERT_TRUE(store().CreateLink(Scratch(u"link"), Scratch(u"target")));

  // No key is current during these first calls, so the scratch paths are taken from the root.
  const auto reg = registry().CreateRegistryObject();
  EXPECT_EQ(reg->RemoveKey(Scratch(u"missing")), kMissing);
  EXPECT_EQ(reg->RemoveKey(Scratch(u"missing\\below")), kMissing);
  // Here the link lies in the middle of the path. A path that ends at a link opens the link
  // itself, as a later test shows.
  EXPECT_EQ(reg->OpenExistingKey(Scratch(u"link\\inside")), kLink);
  EXPECT_EQ(reg->RemoveKey(Scratch(u"link\\inside")), kLink);
  EXPECT_TRUE(store().KeyExists(Scratch(u"target\\inside"))) << "removed through the link";

  ASSERT_EQ(reg->OpenExistingKey(Scratch(u"open")), RegistryResult());
  EXPECT_EQ(reg->RemoveValue(u"missing"), kMissing);
  NamedValue value;
  EXPECT_EQ(reg->ReadValue(u"missing", value), kMissing);
  EXPECT_EQ(reg->RemoveEmptySubkey(u"missing"), kMissing);
  const auto sub = registry().CreateRegistryObject();
  EXPECT_EQ(sub->RemoveSubkey(*reg, u"missing"), kMissing);
  EXPECT_EQ(reg->RemoveValue(u"v"), RegistryResult());
  // Besides being a check, this clears the way for the deletion of "open" further down, which the
  // store would refuse while "sub" was left.
  EXPECT_EQ(reg->RemoveEmptySubkey(u"sub"), RegistryResult());

  // Asks for the full set of rights on a key that grants reading alone. The opening succeeds with
  // that part, and the refusal comes only at the removal.
  const auto kept = registry().CreateRegistryObject();
  ASSERT_EQ(kept->OpenExistingKey(Scratch(u"kept")), RegistryResult()) << "opened to read alone";
  EXPECT_EQ(kept->RemoveValue(u"v"), kDenied);
  // The right to remove is lacking here as well, but a value that is not there is reported as
  // missing, not as denied.
  EXPECT_EQ(kept->RemoveValue(u"missing"), kMissing);
  EXPECT_EQ(kept->RemoveCurrentKey(), kDenied);
  // A new object with no current key, so that the path starts at the root.
  EXPECT_EQ(registry().CreateRegistryObject()->RemoveKey(Scratch(u"kept")), kDenied);
  EXPECT_TRUE(store().ValueExists(Scratch(u"kept"), u"v"));

  ASSERT_TRUE(store().DeleteKey(Scratch(u"open")));
  KeyState state;
  EXPECT_EQ(reg->QueryState(state), kMissing);
  // Once the key itself has gone, everything asked through it is missing, including a value that
  // never existed.
  EXPECT_EQ(reg->RemoveValue(u"gone"), kMissing);
  StringList names;
  EXPECT_EQ(reg->ListSubkeyNames(names), kMissing);
}

TEST_P(RegistryConformance, OpenExistingSubkeyIsTakenFromTheParentsCurrentKey) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"A\\B")));
  ASSERT_TRUE(store().SetValue(Scratch(u"A\\B"), u"b", DwordValue(1)));
  const auto parent = registry().CreateRegistryObject();
  const auto child = registry().CreateRegistryObject();
  // Without a current key in the parent there is nothing to start from; the child must not take
  // the name from the root instead.
  EXPECT_FALSE(child->OpenExistingSubkey(*parent, u"B")) << "the parent has no current key";
  ASSERT_TRUE(parent->OpenExistingKey(Scratch(u"A")));
  EXPECT_FALSE(child->OpenExistingSubkey(*parent, u"missing"));
  // The name is given in lower case and still finds B, as with paths.
  ASSERT_TRUE(child->OpenExistingSubkey(*parent, u"b"));
  StringList names;
  child->ListValueNames(names);
  EXPECT_EQ(names, StringList{u"b"});
  // Closing the parent must not disturb the child, so a walk down a tree may let go of the upper
  // keys.
  parent->CloseCurrentKey();
  child->ListValueNames(names);
  EXPECT_EQ(names, StringList{u"b"}) << "the child's key stays open on its own";
}

TEST_P(RegistryConformance, RemoveEmptySubkeyDeletesOnlyAKeyWithoutSubkeys) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"A\\full\\inner")));
  ASSERT_TRUE(store().CreateKey(Scratch(u"A\\empty")));
  // A value does not keep a key from being removed as empty; only subkeys do. "full" and "empty"
  // differ in exactly that.
  ASSERT_TRUE(store().SetValue(Scratch(u"A\\empty"), u"v", DwordValue(1)));
  const auto reg = registry().CreateRegistryObject();
  EXPECT_FALSE(reg->RemoveEmptySubkey(u"empty")) << "no key is current";
  ASSERT_TRUE(reg->OpenExistingKey(Scratch(u"A")));
  EXPECT_FALSE(reg->RemoveEmptySubkey(u"full"));
  EXPECT_TRUE(store().KeyExists(Scratch(u"A\\full\\inner")));
  // Asked for in another casing than the stored one; the last check confirms that nothing is left
  // under that name.
  EXPECT_TRUE(reg->RemoveEmptySubkey(u"EMPTY"));
  EXPECT_FALSE(store().KeyExists(Scratch(u"A\\empty")));
  EXPECT_FALSE(reg->RemoveEmptySubkey(u"empty"));
}

// A subkey that stays may come back open, to be entered without opening it
// again; one that went, or was never there, never does.
TEST_P(RegistryConformance, RemoveEmptySubkeyMayHandBackTheSubkeyThatStays) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"A\\full\\inner")));
  ASSERT_TRUE(store().CreateKey(Scratch(u"A\\empty")));
  const auto reg = registry().CreateRegistryObject(KeyRights::Read | KeyRights::RemoveKeys);
  ASSERT_TRUE(reg->OpenExistingKey(Scratch(u"A")));
  std::unique_ptr<RegistryObject> stays;
  // The result is the same with and without the second argument. It adds only the subkey that was
  // left standing.
  EXPECT_EQ(reg->RemoveEmptySubkey(u"missing", &stays), kMissing);
  EXPECT_FALSE(stays);
  EXPECT_TRUE(reg->RemoveEmptySubkey(u"empty", &stays));
  EXPECT_FALSE(stays);

  EXPECT_FALSE(reg->RemoveEmptySubkey(u"FULL", &stays));
  // Handing the subkey back is optional. Where it did not happen the test opens it itself, with
  // the same rights, so all checks below apply to either kind of registry.
  if (!stays) {
    stays = registry().CreateRegistryObject(KeyRights::Read | KeyRights::RemoveKeys);
    ASSERT_TRUE(stays->OpenExistingSubkey(*reg, u"FULL"));
  }
  Text stored;
  ASSERT_TRUE(stays->StoredName(stored));
  EXPECT_EQ(stored, u"full");
  // The subkey that is handed back must allow what the parent's object was made for; otherwise it
  // could not be listed and emptied in the next lines.
  EXPECT_TRUE(stays->Granted(KeyRights::Read | KeyRights::RemoveKeys));
  StringList names;
  ASSERT_TRUE(stays->ListSubkeyNames(names));
  EXPECT_EQ(names, StringList{u"inner"});
  // Clears the subkey from within and then deletes it through its own object, with no second
  // look-up by name.
  ASSERT_TRUE(stays->RemoveEmptySubkey(u"inner"));
  EXPECT_TRUE(stays->RemoveCurrentKey());
  EXPECT_TRUE(store().SubkeyNames(Scratch(u"A")).empty());
}

TEST_P(RegistryConformance, ALinkIsSeenAndRemovedAsItselfNeverAsItsTarget) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"Target\\Inner")));
  ASSERT_TRUE(store().SetValue(Scratch(u"Target"), u"kept", DwordValue(1)));
  ASSERT_TRUE(store().CreateKey(Scratch(u"Owner")));
  // Three links, one for each way of removal below. The first points at a key without subkeys and
  // the others at one with a subkey, so a removal that followed the link would behave differently
  // and change the target.
  ASSERT_TRUE(store().CreateLink(Scratch(u"Owner\\first"), Scratch(u"Target\\Inner")));
  ASSERT_TRUE(store().CreateLink(Scratch(u"Owner\\second"), Scratch(u"Target")));
  ASSERT_TRUE(store().CreateLink(Scratch(u"Owner\\third"), Scratch(u"Target")));
  const std::string targetBefore = store().Dump(Scratch(u"Target"));
  const auto reg = registry().CreateRegistryObject();

  ASSERT_TRUE(reg->OpenExistingKey(Scratch(u"Owner\\second")));
  StringList names;
  reg->ListSubkeyNames(names);
  EXPECT_TRUE(names.empty());
  reg->ListValueNames(names);
  // Seen as itself, a link has no subkeys and one value, the one holding its target. "Inner" or
  // "kept" here would mean that the target had been opened.
  EXPECT_EQ(names, StringList{u"SymbolicLinkValue"});
  EXPECT_TRUE(reg->IsLink());
  reg->CloseCurrentKey();
  ASSERT_TRUE(reg->OpenExistingKey(Scratch(u"Target")));
  EXPECT_FALSE(reg->IsLink());
  reg->CloseCurrentKey();

  ASSERT_TRUE(reg->OpenExistingKey(Scratch(u"Owner")));
  // The link goes by RemoveEmptySubkey, by RemoveKey, and at last with the tree around it, when
  // "third" is met on the way down.
  EXPECT_TRUE(reg->RemoveEmptySubkey(u"first"));
  EXPECT_TRUE(reg->RemoveKey(u"second"));
  reg->CloseCurrentKey();
  EXPECT_TRUE(reg->RemoveKey(Scratch(u"Owner")));
  EXPECT_FALSE(store().KeyExists(Scratch(u"Owner")));
  // Compared as a whole dump, so that a lost subkey or value shows as well as a missing key.
  EXPECT_EQ(store().Dump(Scratch(u"Target")), targetBefore);
}

// Names are carried by their length: a NUL is one more code unit, never
// the end of the name.
TEST_P(RegistryConformance, NamesHoldingANulAreListedOpenedAndRemovedExactly) {
  const Text nul(1, u'\0');
  // A NUL alone, at the start, in the middle and at the end. Cut at the NUL, the first two would
  // become empty and the others "mid" and "last".
  const Text names[] = {nul, nul + u"first", u"mid" + nul + u"dle", u"last" + nul};
  // Their neighbours without the NUL, which must come through untouched.
  const Text neighbours[] = {u"first", u"mid", u"last"};
  for (const Text& name : names) {
    ASSERT_TRUE(store().CreateKey(Scratch(name + u"\\inner"))) << EscapedText(name);
    ASSERT_TRUE(store().SetValue(kScratch, name, DwordValue(1))) << EscapedText(name);
  }
  for (const Text& name : neighbours) {
    ASSERT_TRUE(store().CreateKey(Scratch(name)));
    ASSERT_TRUE(store().SetValue(kScratch, name, DwordValue(2)));
  }
  // The NUL counts as unit 0 and comes before every other one. "last" stands before "last" with a
  // NUL since it is shorter.
  const StringList order = {nul,    nul + u"first",       u"first", u"last", u"last" + nul,
                            u"mid", u"mid" + nul + u"dle"};
  const auto reg = registry().CreateRegistryObject();
  ASSERT_TRUE(reg->OpenExistingKey(Text(kScratch)));
  StringList listed;
  reg->ListSubkeyNames(listed);
  EXPECT_EQ(listed, order);
  reg->ListValueNames(listed);
  EXPECT_EQ(listed, order);

  for (const Text& name : names) {
    SCOPED_TRACE(EscapedText(name));
    const auto child = registry().CreateRegistryObject();
    ASSERT_TRUE(child->OpenExistingSubkey(*reg, name));
    child->ListSubkeyNames(listed);
    EXPECT_EQ(listed, StringList{u"inner"}) << "opened another key than the one named";
    // Refused because of "inner". The neighbours have no subkeys, so a name cut short would have
    // removed one of them here.
    EXPECT_FALSE(reg->RemoveEmptySubkey(name));
    // An empty path means the current key itself, together with all below it.
    EXPECT_TRUE(child->RemoveKey(Text()));
    EXPECT_TRUE(reg->RemoveValue(name));
  }
  EXPECT_EQ(store().SubkeyNames(kScratch), (std::vector<Text>{u"first", u"last", u"mid"}));
  EXPECT_EQ(store().ValueNames(kScratch), (std::vector<Text>{u"first", u"last", u"mid"}));
  // The value with the NUL went in the loop, while "last" is still there. A true answer would mean
  // that the wrong one was removed.
  EXPECT_FALSE(reg->RemoveValue(u"last" + nul));
}

TEST_P(RegistryConformance, ValuesAreReadWithTheirTypeAndEveryByte) {
  // Listed in the order in which they are to be enumerated, so the reading can be compared with
  // the array directly. The 70000 bytes are more than a 16-bit length can tell, and "empty" has
  // neither type nor data.
  const NamedValue values[] = {
      {u"", 1, {'d', 0, 0, 0}},
      {u"bytes", 3, std::vector<std::uint8_t>(70000, 0x5A)},
      {u"empty", 0, {}},
      {u"odd", 0x12345678, {1, 2, 3}},
      {u"q" + Text(1, u'\0'), 4, {1, 2, 3, 4}},
  };
  for (const NamedValue& value : values) {
    ASSERT_TRUE(store().SetValue(kScratch, value.name, {value.type, value.data}));
  }
  const auto reader = registry().CreateRegistryObject(KeyRights::Read);
  ASSERT_TRUE(reader->OpenExistingKey(Text(kScratch)));
  std::vector<NamedValue> listed;
  reader->ListValues(listed);
  EXPECT_EQ(listed, std::vector<NamedValue>(std::begin(values), std::end(values)));
  NamedValue read;
  ASSERT_TRUE(reader->ReadValue(u"ODD", read));
  // The name in the result is the one given by the caller, not the stored "odd".
  EXPECT_EQ(read, (NamedValue{u"ODD", 0x12345678, {1, 2, 3}})) << "read by the name asked";
  // Only "q" followed by a NUL exists; plain "q" is another name.
  EXPECT_FALSE(reader->ReadValue(u"q", read));
  EXPECT_FALSE(reader->IsLink());
  // The object was made with the right to read and no other, although the key itself would allow
  // the removal.
  EXPECT_FALSE(reader->RemoveValue(u"odd")) << "a reading object deletes nothing";
  EXPECT_TRUE(store().ValueExists(kScratch, u"odd"));
}

// Each object opens keys with the rights its work needs and no more, so
// an access list that grants just those is enough.
TEST_P(RegistryConformance, KeysOpenWithTheRightsTheirWorkNeeds) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"Values")));
  ASSERT_TRUE(store().SetValue(Scratch(u"Values"), u"v", DwordValue(1)));
  ASSERT_TRUE(store().CreateKey(Scratch(u"Tree\\open")));
  ASSERT_TRUE(store().CreateKey(Scratch(u"ReadOnly")));
  ASSERT_TRUE(store().SetValue(Scratch(u"ReadOnly"), u"kept", DwordValue(1)));
  ASSERT_TRUE(store().CreateKey(Scratch(u"DeleteOnly\\inner")));
  ASSERT_TRUE(
      store().SetAllowedRights(Scratch(u"Values"), KeyRights::Read | KeyRights::RemoveValues));
  ASSERT_TRUE(store().SetAllowedRights(Scratch(u"Tree"), KeyRights::Read | KeyRights::RemoveKeys));
  ASSERT_TRUE(store().SetAllowedRights(Scratch(u"ReadOnly"), KeyRights::Read));
  // Everything is allowed here but reading, so the key can be deleted but its subkeys cannot be
  // listed.
  ASSERT_TRUE(store().SetAllowedRights(Scratch(u"DeleteOnly"), KeyRights::RemoveKeys));

  const auto values = registry().CreateRegistryObject(KeyRights::Read | KeyRights::RemoveValues);
  ASSERT_TRUE(values->OpenExistingKey(Scratch(u"Values")));
  EXPECT_TRUE(values->RemoveValue(u"v"));

  const auto tree = registry().CreateRegistryObject(KeyRights::Read | KeyRights::RemoveKeys);
  ASSERT_TRUE(tree->OpenExistingKey(Scratch(u"Tree")));
  StringList names;
  tree->ListSubkeyNames(names);
  EXPECT_EQ(names, StringList{u"open"});
  EXPECT_TRUE(tree->RemoveEmptySubkey(u"open"));
  // The empty path names the current key, Tree, which is deleted through the object that holds it.
  EXPECT_TRUE(tree->RemoveKey(Text()));

  // Where the rights wanted are refused, the part granted still serves.
  ASSERT_TRUE(values->OpenExistingKey(u"\\" + Scratch(u"ReadOnly")));
  // The object asked for reading and removing of values, and ReadOnly grants the first. The
  // listing works and the removal is refused.
  values->ListValueNames(names);
  EXPECT_EQ(names, StringList{u"kept"});
  EXPECT_FALSE(values->RemoveValue(u"kept"));
  const auto parent = registry().CreateRegistryObject(KeyRights::Read);
  ASSERT_TRUE(parent->OpenExistingKey(Text(kScratch)));
  // A key that may not be listed keeps what is below it, so it stays.
  EXPECT_FALSE(tree->RemoveSubkey(*parent, u"DeleteOnly"));
  // "inner" could not be seen, so nothing below was removed and the key was not deleted either.
  EXPECT_TRUE(store().KeyExists(Scratch(u"DeleteOnly\\inner")));
  ASSERT_TRUE(store().DeleteKey(Scratch(u"DeleteOnly\\inner")));
  // With nothing left below, the right to delete is enough, though the key still cannot be listed.
  EXPECT_TRUE(tree->RemoveSubkey(*parent, u"DeleteOnly"));
  EXPECT_FALSE(store().KeyExists(Scratch(u"DeleteOnly")));
  EXPECT_FALSE(store().KeyExists(Scratch(u"Tree")));
  EXPECT_TRUE(store().ValueNames(Scratch(u"Values")).empty());
}

// A path is refused past the registry's limit rather than cut, and a key
// deeper than any path reaches is still reached through its parents.
TEST_P(RegistryConformance, PathsPastTheLimitAreRefusedAndDeepKeysReachedByTheirParents) {
  Text path(kScratch);
  const Text name(255, u'n');
  // Just short of the limit: Wine refuses a path of the full 32,767.
  const std::size_t length = MaxRegistryPathLength - 1;
  while (path.size() + 1 + name.size() <= length) path += u'\\' + name;
  // The loop adds names of 255 units while they fit; this last, shorter one fills the path to
  // exactly the wanted length.
  path += u'\\' + Text(length - path.size() - 1, u'm');
  ASSERT_EQ(path.size(), length);
  ASSERT_TRUE(store().CreateKey(path + u"\\deeper"));
  // Adds seven units to a path one short of the limit, which takes it six past it. The store can
  // make the key; the object's path calls must refuse it.
  const Text tooLong = path + u"\\deeper";

  const auto reg = registry().CreateRegistryObject();
  ASSERT_TRUE(reg->OpenExistingKey(path));
  StringList names;
  reg->ListSubkeyNames(names);
  EXPECT_EQ(names, StringList{u"deeper"});
  const auto deeper = registry().CreateRegistryObject();
  // A path cut to the limit would name another key, so neither opening nor removing may try a
  // shortened one.
  EXPECT_FALSE(deeper->OpenExistingKey(tooLong));
  EXPECT_FALSE(deeper->RemoveKey(tooLong));
  EXPECT_TRUE(store().KeyExists(tooLong));
  // The name alone is short. Taken from the open parent, the key is reached without the long path.
  ASSERT_TRUE(deeper->OpenExistingSubkey(*reg, u"deeper"));
  EXPECT_TRUE(deeper->RemoveKey(Text()));
  EXPECT_FALSE(store().KeyExists(tooLong));
}

// Writing: what a restore does with the same objects.
constexpr KeyRights kWriting = AllKeyRights | KeyRights::Write;

TEST_P(RegistryConformance, CreateKeyMakesWhatIsMissingAndOpensWhatIsThere) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"Kept")));
  ASSERT_TRUE(store().SetValue(Scratch(u"Kept"), u"old", DwordValue(1)));
  const auto reg = registry().CreateRegistryObject(kWriting);
  bool created = false;

  // All three levels are missing and are made in one call. The last becomes current, as the value
  // written next shows.
  ASSERT_EQ(reg->CreateKey(Scratch(u"New\\Deeper\\Deepest"), created), RegistryResult());
  EXPECT_TRUE(created);
  EXPECT_TRUE(store().KeyExists(Scratch(u"New\\Deeper\\Deepest")));
  ASSERT_TRUE(reg->WriteValue({u"here", 4, {1, 0, 0, 0}}));
  EXPECT_TRUE(store().ValueExists(Scratch(u"New\\Deeper\\Deepest"), u"here")) << "made current";

  // The path is taken from the root although Deepest is current. OpenExistingKey would have looked
  // below that key unless the path began with a backslash.
  ASSERT_EQ(reg->CreateKey(Scratch(u"kEPT"), created), RegistryResult());
  EXPECT_FALSE(created);
  Text stored;
  ASSERT_TRUE(reg->StoredName(stored));
  EXPECT_EQ(stored, u"Kept") << "an existing key keeps its casing";
  StringList names;
  ASSERT_TRUE(reg->ListValueNames(names));
  EXPECT_EQ(names, StringList{u"old"});
  EXPECT_TRUE(reg->Granted(kWriting));
}

// A failed creation makes nothing on the way, follows no link and leaves
// the current key as it was.
TEST_P(RegistryConformance, AFailedCreationSaysWhyAndKeepsTheCurrentKey) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"Target")));
  ASSERT_TRUE(store().CreateLink(Scratch(u"Link"), Scratch(u"Target")));
  ASSERT_TRUE(store().CreateKey(Scratch(u"Current")));
  ASSERT_TRUE(store().SetValue(Scratch(u"Current"), u"v", DwordValue(1)));
  const std::string targetBefore = store().Dump(Scratch(u"Target"));
  const auto reg = registry().CreateRegistryObject(kWriting);
  ASSERT_TRUE(reg->OpenExistingKey(Scratch(u"Current")));
  // Starts as true so that a failing call is seen to set it to false, not merely to leave it
  // alone.
  bool created = true;

  // Creating a key through a link would put it into the target, so the call stops at the link and
  // says so.
  EXPECT_EQ(reg->CreateKey(Scratch(u"Link\\Below"), created), kLink);
  EXPECT_FALSE(created);
  EXPECT_EQ(store().Dump(Scratch(u"Target")), targetBefore) << "made through the link";
  EXPECT_FALSE(reg->CreateKey(Text(MaxRegistryPathLength + 1, u'k'), created));
  EXPECT_FALSE(created);

  const auto child = registry().CreateRegistryObject(kWriting);
  // A subkey is named by one name and not by a path. Taken as a path, this would have left a key
  // "a" below Current.
  EXPECT_FALSE(child->CreateSubkey(*reg, u"a\\b", created)) << "a path is no subkey's name";
  EXPECT_FALSE(store().KeyExists(Scratch(u"Current\\a")));
  const auto noParent = registry().CreateRegistryObject(kWriting);
  EXPECT_FALSE(child->CreateSubkey(*noParent, u"orphan", created)) << "no current key";

  // After all the failures the object still reads the key it had open before them.
  StringList names;
  ASSERT_TRUE(reg->ListValueNames(names));
  EXPECT_EQ(names, StringList{u"v"});
}

TEST_P(RegistryConformance, CreateSubkeyMakesItBelowTheParentInTheCasingGiven) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"Parent\\Existing")));
  ASSERT_TRUE(store().SetValue(Scratch(u"Parent\\Existing"), u"e", DwordValue(1)));
  const auto parent = registry().CreateRegistryObject(kWriting);
  ASSERT_TRUE(parent->OpenExistingKey(Scratch(u"Parent")));
  const auto child = registry().CreateRegistryObject(kWriting);
  bool created = false;

  ASSERT_EQ(child->CreateSubkey(*parent, u"MiXeD", created), RegistryResult());
  EXPECT_TRUE(created);
  // Both names keep the casing in which they were made, and the order ignores it.
  EXPECT_EQ(store().SubkeyNames(Scratch(u"Parent")), (std::vector<Text>{u"Existing", u"MiXeD"}));
  ASSERT_TRUE(child->WriteValue({u"m", 4, {2, 0, 0, 0}}));
  EXPECT_TRUE(store().ValueExists(Scratch(u"Parent\\MiXeD"), u"m"));

  // An existing key is opened and not renamed: "Existing" remains, with its value.
  ASSERT_EQ(child->CreateSubkey(*parent, u"EXISTING", created), RegistryResult());
  EXPECT_FALSE(created);
  Text stored;
  ASSERT_TRUE(child->StoredName(stored));
  EXPECT_EQ(stored, u"Existing");
  StringList names;
  ASSERT_TRUE(child->ListValueNames(names));
  EXPECT_EQ(names, StringList{u"e"});
}

// A link is made as a link and stays one: its target is never written to
// through it, and a key that is no link is never made one.
TEST_P(RegistryConformance, CreateLinkSubkeyMakesALinkOrRetargetsOneButNeverTurnsAKeyIntoOne) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"First\\Inner")));
  ASSERT_TRUE(store().CreateKey(Scratch(u"Second")));
  ASSERT_TRUE(store().CreateKey(Scratch(u"Owner\\Plain")));
  ASSERT_TRUE(store().SetValue(Scratch(u"Owner\\Plain"), u"p", DwordValue(1)));
  // A link's target is written as a full name from the registry's own root, while scratch paths
  // start below it. Both targets are put together from the two parts.
  const Text root = registry().RootName();
  ASSERT_FALSE(root.empty());
  const Text first = root + u"\\" + Scratch(u"First");
  const Text second = root + u"\\" + Scratch(u"Second");
  const auto owner = registry().CreateRegistryObject(kWriting);
  ASSERT_TRUE(owner->OpenExistingKey(Scratch(u"Owner")));
  const auto link = registry().CreateRegistryObject(kWriting);
  bool created = false;

  ASSERT_EQ(link->CreateLinkSubkey(*owner, u"Link", first, created), RegistryResult());
  EXPECT_TRUE(created);
  EXPECT_TRUE(link->IsLink()) << "the link itself is current";
  const auto through = registry().CreateRegistryObject();
  EXPECT_EQ(through->OpenExistingKey(Scratch(u"Owner\\Link\\Inner")), kLink);
  NamedValue target;
  ASSERT_TRUE(link->ReadValue(Text(LinkValueName), target));
  EXPECT_EQ(target.type, LinkType);
  // Two bytes for each unit and nothing more: a link's target is stored without a 0 at its end.
  EXPECT_EQ(target.data.size(), first.size() * 2);

  // In another casing the name finds the existing link, which is given a new target and not made
  // again, so created is false.
  ASSERT_EQ(link->CreateLinkSubkey(*owner, u"LINK", second, created), RegistryResult());
  EXPECT_FALSE(created);
  EXPECT_TRUE(link->IsLink());
  ASSERT_TRUE(link->ReadValue(Text(LinkValueName), target));
  // "Second" is one letter longer than "First", so the data must have grown by two bytes; the size
  // alone is enough to tell the targets apart.
  EXPECT_EQ(target.data.size(), second.size() * 2) << "the existing link has the new target";
  // Neither target has gained anything: the links were written to as themselves.
  EXPECT_EQ(store().SubkeyNames(Scratch(u"First")), std::vector<Text>{u"Inner"});
  EXPECT_TRUE(store().SubkeyNames(Scratch(u"Second")).empty());

  const std::string plainBefore = store().Dump(Scratch(u"Owner\\Plain"));
  const auto plain = registry().CreateRegistryObject(kWriting);
  // "Plain" exists and is no link. Turning it into one would hide its value, so the call fails and
  // the dump must be unchanged.
  EXPECT_EQ(plain->CreateLinkSubkey(*owner, u"Plain", first, created),
            RegistryResult(RegistryStatus::Other));
  EXPECT_FALSE(created);
  EXPECT_EQ(store().Dump(Scratch(u"Owner\\Plain")), plainBefore);
  const auto reader = registry().CreateRegistryObject();
  ASSERT_TRUE(reader->OpenExistingKey(Scratch(u"Owner\\Plain")));
  EXPECT_FALSE(reader->IsLink());
}

TEST_P(RegistryConformance, WriteValueStoresExactlyTheTypeAndBytesGiven) {
  // In the order of enumeration, which the comparison of the listing and the index 4 further down
  // rely on. The data includes text without an end, no data at all and the highest type number a
  // value can have.
  const NamedValue written[] = {
      {u"", 1, {'d', 0, 0, 0}},
      {u"bytes", 3, std::vector<std::uint8_t>(70000, 0xA5)},
      {u"empty", 0, {}},
      {u"in" + Text(1, u'\0') + u"side", 0xFFFFFFFF, {9}},
      {u"odd", 0x12345678, {1, 2, 3}},
      {u"unterminated", 1, {'x', 0, 'y', 0}},
  };
  const auto writer = registry().CreateRegistryObject(kWriting);
  ASSERT_TRUE(writer->OpenExistingKey(Text(kScratch)));
  for (const NamedValue& value : written) {
    EXPECT_EQ(writer->WriteValue(value), RegistryResult()) << EscapedText(value.name);
  }
  const auto reader = registry().CreateRegistryObject(KeyRights::Read);
  ASSERT_TRUE(reader->OpenExistingKey(Text(kScratch)));
  std::vector<NamedValue> listed;
  ASSERT_TRUE(reader->ListValues(listed));
  EXPECT_EQ(listed, std::vector<NamedValue>(std::begin(written), std::end(written)));

  // Overwritten by any casing of its name, which the value keeps.
  ASSERT_TRUE(writer->WriteValue({u"ODD", 4, {7, 0, 0, 0}}));
  NamedValue read;
  ASSERT_TRUE(reader->ReadValue(u"odd", read));
  EXPECT_EQ(read, (NamedValue{u"odd", 4, {7, 0, 0, 0}}));
  // Writing "ODD" replaced "odd" and added no value beside it.
  EXPECT_EQ(store().ValueNames(kScratch).size(), std::size(written));
  // Index 4 is "odd" in the list above; it keeps its casing although it was last written as "ODD".
  EXPECT_EQ(store().ValueNames(kScratch)[4], u"odd");
}

TEST_P(RegistryConformance, WriteValueFailsWithoutAKeyWithoutTheRightAndOnAKeyThatWent) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"ReadOnly")));
  ASSERT_TRUE(store().SetAllowedRights(Scratch(u"ReadOnly"), KeyRights::Read));
  ASSERT_TRUE(store().CreateKey(Scratch(u"Going")));
  const NamedValue value{u"v", 4, {1, 0, 0, 0}};

  const auto none = registry().CreateRegistryObject(kWriting);
  // With no key current the reason is neither a missing key nor a refusal, so it is told as Other.
  EXPECT_EQ(none->WriteValue(value), RegistryResult(RegistryStatus::Other)) << "no key current";

  const auto deleting = registry().CreateRegistryObject();
  ASSERT_TRUE(deleting->OpenExistingKey(Text(kScratch)));
  // The key would allow writing, but the object was made without asking for it. What counts is the
  // right the key was opened with.
  EXPECT_EQ(deleting->WriteValue(value), kDenied) << "opened without the right to write";
  EXPECT_FALSE(store().ValueExists(kScratch, u"v"));

  const auto writer = registry().CreateRegistryObject(kWriting);
  ASSERT_TRUE(writer->OpenExistingKey(Scratch(u"ReadOnly"))) << "opened to read alone";
  EXPECT_FALSE(writer->Granted(KeyRights::Write));
  EXPECT_EQ(writer->WriteValue(value), kDenied);
  EXPECT_TRUE(store().ValueNames(Scratch(u"ReadOnly")).empty());
  // Nor is a subkey made through it, though Wine itself would make one.
  bool created = true;
  const auto below = registry().CreateRegistryObject(kWriting);
  // The child asks for the right to write, but the parent was opened to read alone, and the
  // parent's rights decide whether a subkey can be made.
  EXPECT_EQ(below->CreateSubkey(*writer, u"child", created), kDenied);
  EXPECT_FALSE(created);
  EXPECT_FALSE(store().KeyExists(Scratch(u"ReadOnly\\child")));

  // ReadOnly is current, so the backslash is needed to start from the root.
  ASSERT_TRUE(writer->OpenExistingKey(u"\\" + Scratch(u"Going")));
  ASSERT_TRUE(store().DeleteKey(Scratch(u"Going")));
  EXPECT_EQ(writer->WriteValue(value), kMissing);
  // Making a subkey through a key that has gone must not bring that key back, as the next check
  // confirms.
  EXPECT_EQ(below->CreateSubkey(*writer, u"child", created), kMissing);
  EXPECT_FALSE(store().KeyExists(Scratch(u"Going")));
}

// Granted tells the rights the current key was opened with, which may be
// the part of those asked for that its access list grants.
TEST_P(RegistryConformance, GrantedTellsTheRightsTheCurrentKeyWasOpenedWith) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"Open")));
  ASSERT_TRUE(store().CreateKey(Scratch(u"ReadOnly")));
  ASSERT_TRUE(store().CreateKey(Scratch(u"DeleteOnly")));
  ASSERT_TRUE(store().SetAllowedRights(Scratch(u"ReadOnly"), KeyRights::Read));
  ASSERT_TRUE(store().SetAllowedRights(Scratch(u"DeleteOnly"), KeyRights::RemoveKeys));
  // One opening: the rights asked for, the part that must be granted and one that must not be.
  // DeleteOnly, asked for reading and removing keys, grants the removing and refuses the reading.
  struct Case {
    const char16_t* key;
    KeyRights asked;
    KeyRights granted;
    KeyRights refused;  // the same as granted where nothing is refused
  };
  const Case cases[] = {
      {u"Open", KeyRights::Read | KeyRights::RemoveValues,
       KeyRights::Read | KeyRights::RemoveValues, KeyRights::RemoveKeys},
      {u"Open", kWriting, kWriting, kWriting},
      {u"Open", KeyRights::Read, KeyRights::Read, KeyRights::Write},
      {u"ReadOnly", AllKeyRights, KeyRights::Read, KeyRights::RemoveValues},
      {u"ReadOnly", kWriting, KeyRights::Read, KeyRights::Write},
      {u"DeleteOnly", KeyRights::Read | KeyRights::RemoveKeys, KeyRights::RemoveKeys,
       KeyRights::Read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(EscapedText(c.key) + " asked " + std::to_string(static_cast<unsigned>(c.asked)));
    const auto reg = registry().CreateRegistryObject(c.asked);
    EXPECT_FALSE(reg->Granted(KeyRights::Read)) << "no key is current";
    ASSERT_TRUE(reg->OpenExistingKey(Scratch(c.key)));
    EXPECT_TRUE(reg->Granted(c.granted));
    // For Open with all rights nothing is refused, and the row repeats the granted rights to say
    // so; checking for a refusal would then contradict the line above.
    if (c.refused != c.granted) {
      EXPECT_FALSE(reg->Granted(c.refused));
    }
    reg->CloseCurrentKey();
    // The rights belong to the current key and not to the object, so closing the key takes them
    // away.
    EXPECT_FALSE(reg->Granted(c.granted));
  }
}

TEST_P(RegistryConformance, ListValueTypesGivesNamesAndTypesInOrderWithoutTheBytes) {
  ASSERT_TRUE(store().SetValue(kScratch, u"b", {3, std::vector<std::uint8_t>(5000, 1)}));
  ASSERT_TRUE(store().SetValue(kScratch, u"", StringValue(u"default")));
  ASSERT_TRUE(store().SetValue(kScratch, u"A", {0x12345678, {1}}));
  ASSERT_TRUE(store().CreateKey(Scratch(u"Going")));
  const auto reg = registry().CreateRegistryObject(KeyRights::Read);
  std::vector<NamedValue> types{{u"stale", 1, {1}}};
  EXPECT_FALSE(reg->ListValueTypes(types)) << "no key is current";
  EXPECT_TRUE(types.empty());

  ASSERT_TRUE(reg->OpenExistingKey(Text(kScratch)));
  ASSERT_EQ(reg->ListValueTypes(types), RegistryResult());
  // The data is left empty although "b" has 5000 bytes and "A" has one; the order is that of the
  // other listings.
  EXPECT_EQ(types, (std::vector<NamedValue>{{u"", 1, {}}, {u"A", 0x12345678, {}}, {u"b", 3, {}}}));
  KeyContents read;
  ASSERT_TRUE(reg->ReadContents({.values = ValuesRead::NamesAndTypes}, read));
  EXPECT_EQ(read.values, types);
  ASSERT_TRUE(read.state);
  EXPECT_EQ(read.state->values, 3u);

  // Relative to the scratch key, which is current. The store then deletes the key under the open
  // object.
  ASSERT_TRUE(reg->OpenExistingKey(u"Going"));
  ASSERT_TRUE(store().DeleteKey(Scratch(u"Going")));
  types = {{u"stale", 1, {1}}};
  EXPECT_EQ(reg->ListValueTypes(types), kMissing);
  EXPECT_TRUE(types.empty());

  // Fourth case: the key is there and open, but only with the right to delete it, so listing it is
  // denied and not missing.
  ASSERT_TRUE(store().CreateKey(Scratch(u"Closed")));
  ASSERT_TRUE(store().SetValue(Scratch(u"Closed"), u"v", DwordValue(1)));
  ASSERT_TRUE(store().SetAllowedRights(Scratch(u"Closed"), KeyRights::RemoveKeys));
  const auto deleter = registry().CreateRegistryObject(KeyRights::Read | KeyRights::RemoveKeys);
  ASSERT_TRUE(deleter->OpenExistingKey(Scratch(u"Closed"))) << "opened to delete alone";
  EXPECT_EQ(deleter->ListValueTypes(types), kDenied);
  EXPECT_TRUE(types.empty());
}

// A reading in one pass is still a whole reading, and its state is the
// one QueryState gives while nothing changes; given that state, it is
// bracketed by it.
TEST_P(RegistryConformance, ReadingsInOnePassReadEverythingAndTellTheirState) {
  for (const Text& name : kUnordered) {
    ASSERT_TRUE(store().CreateKey(Scratch(name)));
    ASSERT_TRUE(store().SetValue(kScratch, name, DwordValue(7)));
  }
  const auto reg = registry().CreateRegistryObject();
  ASSERT_TRUE(reg->OpenExistingKey(Text(kScratch)));
  KeyState now;
  ASSERT_TRUE(reg->QueryState(now));
  const KeyReading asked = {
      .subkeys = true, .values = ValuesRead::WithData, .link = true, .onePass = true};
  // Runs the same reading twice, first without a state and then with the one just queried. Nothing
  // changes in between, so both must give the same contents and the same state.
  for (const std::optional<KeyState> stateNow : {std::optional<KeyState>(), std::optional(now)}) {
    SCOPED_TRACE(stateNow ? "given the state" : "on its own");
    KeyReading what = asked;
    what.stateNow = stateNow;
    KeyContents read;
    ASSERT_TRUE(reg->ReadContents(what, read));
    EXPECT_EQ(read.subkeys, kEnumerationOrder);
    ASSERT_EQ(read.values.size(), kEnumerationOrder.size());
    for (std::size_t i = 0; i < read.values.size(); ++i) {
      // The value 7 as a dword of four bytes, low byte first. Names and data are compared
      // together, so data given to the wrong name shows.
      EXPECT_EQ(read.values[i], (NamedValue{kEnumerationOrder[i], 4, {7, 0, 0, 0}}));
    }
    EXPECT_FALSE(read.isLink);
    ASSERT_TRUE(read.state);
    EXPECT_EQ(*read.state, now);
    // The state counts subkeys and values apart: 17 of each here, since every name was used for
    // both.
    EXPECT_EQ(read.state->subkeys, kEnumerationOrder.size());
    EXPECT_EQ(read.state->values, kEnumerationOrder.size());
  }

  // Shows that the equal states above were not just a state that stays the same whatever happens.
  ASSERT_TRUE(store().SetValue(kScratch, u"late", DwordValue(8)));
  KeyState later;
  ASSERT_TRUE(reg->QueryState(later));
  EXPECT_NE(later, now) << "a change after the reading shows";
}

// Whether a key is a link, told with its contents or alone; a value of the
// link's type does not make an ordinary key one. A reading of nothing reads
// nothing, and no key current reads nothing at all.
TEST_P(RegistryConformance, ReadContentsTellsALinkFromAKeyHoldingALinksValue) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"Target\\Inner")));
  ASSERT_TRUE(store().CreateLink(Scratch(u"Link"), Scratch(u"Target")));
  ASSERT_TRUE(store().CreateKey(Scratch(u"Plain\\Sub")));
  // Gives an ordinary key a value with a link's name, type and form of target. A reading that
  // judged by the value would take this key for a link.
  ASSERT_TRUE(store().SetValue(
      Scratch(u"Plain"), LinkValueName,
      {LinkType, Utf16LeBytes(registry().RootName() + u"\\" + Scratch(u"Target"))}));
  const std::string targetBefore = store().Dump(Scratch(u"Target"));
  const auto reg = registry().CreateRegistryObject(KeyRights::Read);
  // Every field starts with something stale, so a failed reading is seen to clear what an earlier
  // one left.
  KeyContents read{KeyState{}, {u"stale"}, {{u"stale", 1, {1}}}, true};
  EXPECT_FALSE(reg->ReadContents({.subkeys = true, .link = true}, read)) << "no key is current";
  EXPECT_EQ(read.subkeys, StringList{});
  EXPECT_FALSE(read.isLink);
  EXPECT_FALSE(read.state);

  struct Case {
    const char16_t* key;
    bool isLink;
    StringList subkeys;
  };
  for (const Case& c : {Case{u"Link", true, {}}, Case{u"Plain", false, {u"Sub"}}}) {
    SCOPED_TRACE(EscapedText(c.key));
    // In the second round Link is still current, and the backslash takes the path from the root.
    ASSERT_TRUE(reg->OpenExistingKey(u"\\" + Scratch(c.key)));
    for (const ValuesRead values :
         {ValuesRead::None, ValuesRead::NamesAndTypes, ValuesRead::WithData}) {
      ASSERT_TRUE(reg->ReadContents({.subkeys = true, .values = values, .link = true}, read));
      EXPECT_EQ(read.isLink, c.isLink);
      EXPECT_EQ(read.subkeys, c.subkeys);
      // Each of the two keys has one value: Link its own target and Plain the imitation. It counts
      // only when values were asked for, while the answer about the link is the same in every
      // case.
      EXPECT_EQ(read.values.size(), values == ValuesRead::None ? 0u : 1u);
    }
    ASSERT_TRUE(reg->ReadContents({.values = ValuesRead::WithData}, read));
    // False also for Link: the field tells something only if it was asked for.
    EXPECT_FALSE(read.isLink) << "not asked";
    ASSERT_EQ(read.values.size(), 1u);
    EXPECT_EQ(read.values[0].type, LinkType);
    ASSERT_TRUE(reg->ReadContents({}, read));
    EXPECT_TRUE(read.subkeys.empty());
    EXPECT_TRUE(read.values.empty());
    EXPECT_FALSE(read.state);
  }
  EXPECT_EQ(store().Dump(Scratch(u"Target")), targetBefore) << "nothing read through the link";
}

// The object's own changes: what it removes and writes is seen at once by
// another program, and through a reading object.
TEST_P(RegistryConformance, RemoveCurrentKeyDeletesTheKeyItselfOnlyOnceItIsEmpty) {
  ASSERT_TRUE(store().CreateKey(Scratch(u"K\\S")));
  // This value is still there when the key is deleted at last: only subkeys stand in the way.
  ASSERT_TRUE(store().SetValue(Scratch(u"K"), u"v", DwordValue(1)));
  const auto reg = registry().CreateRegistryObject();
  EXPECT_EQ(reg->RemoveCurrentKey(), RegistryResult(RegistryStatus::Other)) << "no key current";
  ASSERT_TRUE(reg->OpenExistingKey(Scratch(u"K")));
  EXPECT_FALSE(reg->RemoveCurrentKey()) << "it has a subkey";
  EXPECT_TRUE(store().KeyExists(Scratch(u"K\\S")));
  ASSERT_TRUE(store().DeleteKey(Scratch(u"K\\S")));
  EXPECT_EQ(reg->RemoveCurrentKey(), RegistryResult());
  EXPECT_FALSE(store().KeyExists(Scratch(u"K")));
  KeyState state;
  // The object still holds the key it deleted, and is told that it is missing.
  EXPECT_EQ(reg->QueryState(state), kMissing);
}

TEST_P(RegistryConformance, NamesUpToItsLimitsAreTakenAndNoLongerOnes) {
  // The limits are asked of the registry under test, so each store is judged by its own.
  const NameLimits limits = registry().Limits();
  const auto parent = registry().CreateRegistryObject(AllKeyRights | KeyRights::Write);
  ASSERT_TRUE(parent->OpenExistingKey(Text(kScratch)));
  // One length just at the limit and one past it. The call must succeed for the first alone, and
  // the store must show a key exactly when it did.
  for (const std::size_t length : {limits.key, limits.key + 1}) {
    SCOPED_TRACE(length);
    const auto child = registry().CreateRegistryObject(AllKeyRights | KeyRights::Write);
    bool made = false;
    EXPECT_EQ(static_cast<bool>(child->CreateSubkey(*parent, Text(length, u'k'), made)),
              length == limits.key);
    EXPECT_EQ(store().KeyExists(Scratch(Text(length, u'k'))), length == limits.key);
  }
  for (const std::size_t length : {limits.value, limits.value + 1}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(static_cast<bool>(parent->WriteValue({Text(length, u'v'), 4, {1, 0, 0, 0}})),
              length == limits.value);
    EXPECT_EQ(store().ValueExists(kScratch, Text(length, u'v')), length == limits.value);
  }
}

TEST_P(RegistryConformance, BelowAVolatileKeyKeysAreMadeVolatileAndStay) {
  ASSERT_TRUE(store().CreateVolatileKey(Scratch(u"Volatile")));
  const auto parent = registry().CreateRegistryObject(AllKeyRights | KeyRights::Write);
  ASSERT_TRUE(parent->OpenExistingKey(Scratch(u"Volatile")));
  const auto child = registry().CreateRegistryObject(AllKeyRights | KeyRights::Write);
  bool made = false;
  // The call says nothing of volatility: the child must take it over from its parent, or the
  // registry would refuse to make it.
  ASSERT_TRUE(child->CreateSubkey(*parent, u"Inner", made));
  EXPECT_TRUE(made);
  ASSERT_TRUE(child->WriteValue({u"x", 4, {1, 0, 0, 0}}));
  EXPECT_TRUE(store().ValueExists(Scratch(u"Volatile\\Inner"), u"x"));
  // Volatile itself: the registry refuses an ordinary key below it, which a
  // registry object's path makes volatile again.
  EXPECT_FALSE(store().CreateKey(Scratch(u"Volatile\\Inner\\Plain")));
  // Uses a path where the child used its open parent, as both ways of creating have to take over
  // the volatility.
  const auto grandchild = registry().CreateRegistryObject(AllKeyRights | KeyRights::Write);
  EXPECT_TRUE(grandchild->CreateKey(Scratch(u"Volatile\\Inner\\Deeper"), made));
  EXPECT_TRUE(made);
  // The refusal of an ordinary key below it shows that Deeper was itself made volatile.
  EXPECT_FALSE(store().CreateKey(Scratch(u"Volatile\\Inner\\Deeper\\Plain")));
}

// Runs each test once for every store available where the tests run, with the store's name as part
// of the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, RegistryConformance, ::testing::ValuesIn(AvailableStoreNames()),
                         StoreName);

}  // namespace
}  // namespace volmarin::testing
