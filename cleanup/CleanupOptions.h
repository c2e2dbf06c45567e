#pragma once

#include <array>
#include <iterator>
#include <span>

#include "cleanup/Text.h"

namespace volmarin {

// What an option removes below the product's key.
enum class Removal {
  KeyTree,       // one key with everything below it
  ListedValues,  // every value the Settings key lists but those it keeps
  NamedValues,   // the values of Settings of these names
};

struct OptionRemoval {
  Removal kind = Removal::KeyTree;
  TextView tree{};  // KeyTree: the key's name below the product's key
  // ListedValues: the prefixes of the names it keeps; NamedValues: the names
  // it removes, in the order it removes them. Unused places stay empty.
  std::array<TextView, 4> names{};
};

// A row's last column: a tree by its name, all listed values but the names
// beginning with the kept prefixes, or values by their names.
constexpr OptionRemoval RemovesKeyTree(TextView tree) { return {Removal::KeyTree, tree, {}}; }
template <typename... Prefixes>
constexpr OptionRemoval RemovesValuesBut(Prefixes... kept) {
  return {Removal::ListedValues, {}, {TextView(kept)...}};
}
template <typename... Names>
constexpr OptionRemoval RemovesValues(Names... names) {
  return {Removal::NamedValues, {}, {TextView(names)...}};
}

// One clean-up option: what the user sees of it and what it removes.
struct CleanupOptionRow {
  TextView itemText;            // its line in the window's list, and its name in counts
  TextView consoleName;         // its word on the console program's command line
  bool checkedAtStart = false;  // in the window's list when the window opens
  OptionRemoval removes;

  constexpr bool RemovesTree() const { return removes.kind == Removal::KeyTree; }
  // The key below the product's key that a tree option removes.
  constexpr TextView Tree() const { return removes.tree; }
  // The tree's path from the root, as the lines name it.
  Text TreePath() const;
  // Whether it goes by the Settings key's listing: it removes nothing it
  // cannot list there.
  constexpr bool RemovesListedValues() const { return removes.kind == Removal::ListedValues; }
  // Whether it removes the value `name` the Settings key lists: any whose
  // name begins, code unit for code unit, with none of the kept prefixes.
  constexpr bool RemovesListedValue(TextView name) const {
    if (!RemovesListedValues()) return false;
    for (const TextView kept : Names()) {
      if (name.starts_with(kept)) return false;
    }
    return true;
  }
  // The prefixes a listing option keeps.
  constexpr std::span<const TextView> KeptPrefixes() const {
    return RemovesListedValues() ? Names() : std::span<const TextView>();
  }
  // The values of Settings a naming option removes, by name.
  constexpr std::span<const TextView> ValueNames() const {
    return removes.kind == Removal::NamedValues ? Names() : std::span<const TextView>();
  }

 private:
  constexpr std::span<const TextView> Names() const {
    std::size_t count = 0;
    while (count < removes.names.size() && !removes.names[count].empty()) ++count;
    return std::span<const TextView>(removes.names.data(), count);
  }
};

// The clean-up options, in the order the pass handles them; a row's index
// is the option's position in the window's list.
inline constexpr CleanupOptionRow CleanupOptionTable[] = {
    // The window's item, the console's word, checked at start, what it removes.
    {u"Toolbar setup", u"toolbar", true, RemovesKeyTree(u"Bars")},
    {u"Preferences", u"preferences", true, RemovesValuesBut(u"User", u"MainLogDir")},
    {u"Window State", u"state", true, RemovesKeyTree(u"State")},
    {u"Sites setup", u"sites", false, RemovesKeyTree(u"Sites")},
    {u"Sites folder", u"sites-folder", false, RemovesValues(u"MainLogDir")},
    {u"User data", u"user-data", false, RemovesValues(u"UserP", u"UserN")},
};
inline constexpr int CleanupOptionCount = static_cast<int>(std::size(CleanupOptionTable));

// The rows by their index, for the code and tests that name one.
enum CleanupOption : int {
  ToolbarSetup = 0,
  Preferences = 1,
  WindowState = 2,
  SitesSetup = 3,
  SitesFolder = 4,
  UserData = 5,
};

constexpr const CleanupOptionRow& OptionRow(int option) {
  return CleanupOptionTable[static_cast<std::size_t>(option)];
}

// The check states, asked for one option at a time when its turn comes.
class OptionStates {
 public:
  OptionStates() = default;
  OptionStates(const OptionStates&) = delete;
  OptionStates& operator=(const OptionStates&) = delete;
  virtual ~OptionStates() = default;

  virtual bool IsChecked(int option) const = 0;
};

}  // namespace volmarin
