#pragma once

#include <cstddef>
#include <vector>

#include "cleanup/CleanupPass.h"
#include "cleanup/Registry.h"

namespace volmarin {

// One key of a chosen tree as it is now.
struct SelectedKey {
  Text path;                      // as the pass reports it
  Text storedPath;                // every name in the casing the registry stores
  std::size_t parent = NoParent;  // index in its tree, or NoParent for the top
  bool isLink = false;
  Text linkTarget;                 // what a link points to, as it names it
  std::vector<NamedValue> values;  // none for a link

  static constexpr std::size_t NoParent = static_cast<std::size_t>(-1);
};

// One value of the Settings key that a value option will delete.
struct SelectedValue {
  Text name;          // as the pass reports it
  NamedValue stored;  // its stored name, type and data
};

// What one chosen option will try to delete that exists now.
struct SelectedOption {
  int option = 0;
  // Tree options: every key, each parent before its subkeys, subkeys in
  // enumeration order.
  std::vector<SelectedKey> keys;
  // Value options: in the order the pass deletes them.
  std::vector<SelectedValue> values;
};

struct Selection {
  std::vector<SelectedOption> options;  // the chosen ones, in the pass's order
  Text settingsStoredPath;              // the Settings key, in its stored casing
  // The first thing found that exists but could not be read; empty when
  // everything could be.
  Text unreadable;

  bool Empty() const;
};

// Reads, without changing anything and with reading rights alone, what a
// pass with these options would try to delete: every key of each chosen
// tree with its values (links as themselves, never followed), and the
// values of the Settings key that the chosen value options delete.
Selection ReadSelection(Registry& registry, const OptionStates& options);

// A tree's keys in the order the pass reports them: deepest first, each
// key after its subkeys, subkeys in enumeration order.
std::vector<std::size_t> ReportOrder(const std::vector<SelectedKey>& keys);

}  // namespace volmarin
