// The options' table: what makes each row usable by every program that
// reads it, whatever the row says.
#include <gtest/gtest.h>

#include <set>

#include "cleanup/CleanupOptions.h"

namespace volmarin::testing {
namespace {

TEST(CleanupOptionTable, EveryOptionHasAWordAndATextOfItsOwn) {
  std::set<Text> words;
  std::set<Text> texts;
  for (const CleanupOptionRow& row : CleanupOptionTable) {
    SCOPED_TRACE(EscapedText(row.itemText));
    EXPECT_FALSE(row.itemText.empty());
    EXPECT_TRUE(texts.insert(Text(row.itemText)).second) << "the window lists it twice";
    // The command line compares its words in lower case, "all" chooses
    // every option, and a word is one argument.
    EXPECT_FALSE(row.consoleName.empty());
    EXPECT_EQ(AsciiLowered(row.consoleName), row.consoleName);
    EXPECT_NE(row.consoleName, u"all");
    EXPECT_EQ(row.consoleName.find_first_of(u" \t\""), TextView::npos) << "one argument";
    EXPECT_FALSE(row.consoleName.starts_with(u"-")) << "a word, not a flag";
    EXPECT_TRUE(words.insert(Text(row.consoleName)).second) << "two options, one word";
  }
}

TEST(CleanupOptionTable, EveryOptionRemovesATreeOrValuesOfSettings) {
  for (const CleanupOptionRow& row : CleanupOptionTable) {
    SCOPED_TRACE(EscapedText(row.itemText));
    if (row.RemovesTree()) {
      // One key right below the product's key.
      EXPECT_FALSE(row.Tree().empty());
      EXPECT_EQ(row.Tree().find(u'\\'), TextView::npos);
      EXPECT_TRUE(row.ValueNames().empty());
      EXPECT_TRUE(row.KeptPrefixes().empty());
      continue;
    }
    EXPECT_TRUE(row.Tree().empty());
    if (row.RemovesListedValues()) {
      EXPECT_TRUE(row.ValueNames().empty());
      continue;
    }
    ASSERT_FALSE(row.ValueNames().empty());
    std::set<Text> names;
    for (const TextView name : row.ValueNames()) {
      EXPECT_TRUE(names.insert(Text(name)).second) << "deleted twice: " << EscapedText(name);
    }
  }
}

TEST(CleanupOptionTable, AListingOptionKeepsOnlyTheNamesBeginningWithAKeptPrefix) {
  // Exact code units: no case folding, and a prefix is a prefix of the
  // name, not of a part of it.
  const CleanupOptionRow& preferences = OptionRow(Preferences);
  const struct {
    TextView name;
    bool removed;
  } cases[] = {
      {u"User", false},        {u"UserP", false},
      {u"Username", false},    {u"MainLogDir", false},
      {u"MainLogDir2", false}, {u"MainLogDir\\x", false},
      {u"user", true},         {u"USERP", true},
      {u"mainlogdir", true},   {u"Use", true},
      {u"MainLog", true},      {u"xUser", true},
      {u" User", true},        {u"", true},
      {u"Width", true},        {u"U\u0308ser", true},
      {u"User\xD800", false},  {u"\xD800User", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preferences.RemovesListedValue(c.name), c.removed) << EscapedText(c.name);
  }
  for (const CleanupOptionRow& row : CleanupOptionTable) {
    if (row.RemovesListedValues()) continue;
    EXPECT_FALSE(row.RemovesListedValue(u"Width"))
        << "lists nothing: " << EscapedText(row.itemText);
  }
}

}  // namespace
}  // namespace volmarin::testing
