#include "cleanup/Selection.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace volmarin {
namespace {

constexpr TextView kLinkValueName = u"SymbolicLinkValue";

// The names the value options ask for are plain ASCII; the registry finds a
// value whatever its case, and this finds its stored name the same way.
bool SameIgnoringAsciiCase(TextView stored, TextView asked) {
  if (stored.size() != asked.size()) return false;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto fold = [](char16_t unit) {
      return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
    };
    if (fold(stored[i]) != fold(asked[i])) return false;
  }
  return true;
}

// One key being read: its own object stays open while its subkeys are read
// relative to it.
struct ReadFrame {
  std::size_t index;
  std::unique_ptr<RegistryObject> reg;
  StringList subkeys;
  std::size_t nextSubkey = 0;
};

class TreeReader {
 public:
  TreeReader(Registry& registry, Selection& selection, SelectedOption& option)
      : registry_(registry), selection_(selection), keys_(option.keys) {}

  void Read(int option) {
    std::vector<ReadFrame> frames;
    Text path(BasePath);
    path += TreeName(option);
    auto top = registry_.CreateRegistryObject(KeyRights::Read);
    if (!top->OpenExistingKey(path)) {
      if (registry_.CreateRegistryObject(KeyRights{})->OpenExistingKey(path)) Unreadable(path);
      return;  // not there: nothing to save
    }
    Text stored;
    if (!top->StoredName(stored)) {
      Unreadable(path);
      return;
    }
    Text storedPath(BasePath);
    storedPath += stored;
    if (!Enter(frames, std::move(top), std::move(path), std::move(storedPath),
               SelectedKey::NoParent)) {
      return;
    }
    while (!frames.empty() && selection_.unreadable.empty()) {
      ReadFrame& frame = frames.back();
      if (frame.nextSubkey == frame.subkeys.size()) {
        frames.pop_back();
        continue;
      }
      const Text& name = frame.subkeys[frame.nextSubkey++];
      const SelectedKey& parent = keys_[frame.index];
      Text childPath = SubkeyPath(parent.path, name);
      auto child = registry_.CreateRegistryObject(KeyRights::Read);
      if (!child->OpenExistingSubkey(*frame.reg, name)) {
        // Listed a moment ago: either it cannot be read, or it went meanwhile.
        if (registry_.CreateRegistryObject(KeyRights{})->OpenExistingSubkey(*frame.reg, name)) {
          Unreadable(childPath);
        }
        continue;
      }
      Text childStored = SubkeyPath(parent.storedPath, name);
      const std::size_t parentIndex = frame.index;
      Enter(frames, std::move(child), std::move(childPath), std::move(childStored), parentIndex);
    }
  }

 private:
  bool Enter(std::vector<ReadFrame>& frames, std::unique_ptr<RegistryObject> reg, Text path,
             Text storedPath, std::size_t parent) {
    SelectedKey key;
    key.path = std::move(path);
    key.storedPath = std::move(storedPath);
    key.parent = parent;
    StringList subkeys;
    // Listed before the question whether it is a link: the listing of its
    // values nearly always answers it at no cost, and its subkeys first let
    // both listings share one look at the key.
    const bool listed = reg->ListSubkeyNames(subkeys) && reg->ListValues(key.values);
    if (reg->IsLink()) {
      // A link goes as itself: what it points to is not the product's.
      key.isLink = true;
      key.values.clear();
      subkeys.clear();
      NamedValue target;
      if (reg->ReadValue(Text(kLinkValueName), target)) {
        key.linkTarget = TextFromUtf16LeBytes(target.data.data(), target.data.size());
      }
    } else if (!listed) {
      Unreadable(key.path);
      return false;
    }
    keys_.push_back(std::move(key));
    frames.push_back(ReadFrame{keys_.size() - 1, std::move(reg), std::move(subkeys)});
    return true;
  }

  void Unreadable(const Text& path) {
    if (selection_.unreadable.empty()) selection_.unreadable = path;
  }

  Registry& registry_;
  Selection& selection_;
  std::vector<SelectedKey>& keys_;
};

// The stored value the registry would find for `asked`, if any.
const NamedValue* FindStored(const std::vector<NamedValue>& values, TextView asked) {
  const auto exact = std::find_if(values.begin(), values.end(),
                                  [&](const NamedValue& v) { return v.name == asked; });
  if (exact != values.end()) return &*exact;
  const auto folded = std::find_if(values.begin(), values.end(), [&](const NamedValue& v) {
    return SameIgnoringAsciiCase(v.name, asked);
  });
  return folded != values.end() ? &*folded : nullptr;
}

// The chosen value options, each with the values it will delete.
using ValueOptions = std::vector<SelectedOption>;

ValueOptions ReadSettingsValues(Registry& registry, const OptionStates& options,
                                Selection& selection) {
  ValueOptions chosenOptions;
  const bool byPreferences = options.IsChecked(Preferences);
  const bool bySitesFolder = options.IsChecked(SitesFolder);
  const bool byUserData = options.IsChecked(UserData);
  chosenOptions.reserve(3);
  if (!byPreferences && !bySitesFolder && !byUserData) return chosenOptions;
  const Text settingsPath(SettingsPath);
  selection.settingsStoredPath = settingsPath;
  const auto reg = registry.CreateRegistryObject(KeyRights::Read);
  std::vector<NamedValue> values;
  if (!reg->OpenExistingKey(settingsPath) || !reg->ListValues(values)) {
    // Unreadable, "Preferences" lists nothing; the named values may still go.
    const bool exists = registry.CreateRegistryObject(KeyRights{})->OpenExistingKey(settingsPath);
    if (exists && (bySitesFolder || byUserData) && selection.unreadable.empty()) {
      selection.unreadable = settingsPath;
    }
    return chosenOptions;
  }
  Text stored;
  if (!reg->StoredName(stored)) {
    if (selection.unreadable.empty()) selection.unreadable = settingsPath;
    return chosenOptions;
  }
  selection.settingsStoredPath = Text(BasePath) + stored;

  std::vector<const NamedValue*> deletedByPreferences;
  const auto addOption = [&](int option) -> SelectedOption& {
    chosenOptions.push_back(SelectedOption{option, {}, {}});
    return chosenOptions.back();
  };
  // Options in the pass's order; the trees between them are read elsewhere.
  if (byPreferences) {
    SelectedOption& chosen = addOption(Preferences);
    for (const NamedValue& value : values) {
      if (IsSparedByPreferences(value.name)) continue;
      chosen.values.push_back({value.name, value});
      deletedByPreferences.push_back(&value);
    }
  }
  const auto addNamed = [&](SelectedOption& chosen, TextView name) {
    const NamedValue* found = FindStored(values, name);
    if (!found) {
      // Names the registry finds in a way plain ASCII folding does not.
      NamedValue read;
      if (reg->ReadValue(Text(name), read)) chosen.values.push_back({Text(name), std::move(read)});
      return;
    }
    if (std::find(deletedByPreferences.begin(), deletedByPreferences.end(), found) !=
        deletedByPreferences.end()) {
      return;  // gone with "Preferences" before this option's turn
    }
    chosen.values.push_back({Text(name), *found});
  };
  if (bySitesFolder) addNamed(addOption(SitesFolder), u"MainLogDir");
  if (byUserData) {
    SelectedOption& chosen = addOption(UserData);
    addNamed(chosen, u"UserP");
    addNamed(chosen, u"UserN");
  }
  return chosenOptions;
}

}  // namespace

bool Selection::Empty() const {
  return std::all_of(options.begin(), options.end(), [](const SelectedOption& option) {
    return option.keys.empty() && option.values.empty();
  });
}

Selection ReadSelection(Registry& registry, const OptionStates& options) {
  Selection selection;
  ValueOptions valueOptions = ReadSettingsValues(registry, options, selection);
  auto nextValueOption = valueOptions.begin();
  for (int option = 0; option < CleanupOptionCount; ++option) {
    if (TreeName(option).empty()) {
      if (nextValueOption != valueOptions.end() && nextValueOption->option == option) {
        selection.options.push_back(std::move(*nextValueOption++));
      }
      continue;
    }
    if (!options.IsChecked(option)) continue;
    selection.options.push_back(SelectedOption{option, {}, {}});
    TreeReader(registry, selection, selection.options.back()).Read(option);
  }
  return selection;
}

std::vector<std::size_t> ReportOrder(const std::vector<SelectedKey>& keys) {
  // Each key is reported once the keys after it in the reading order are no
  // longer below it.
  std::vector<std::size_t> order;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    while (!open.empty() && open.back() != keys[i].parent) {
      order.push_back(open.back());
      open.pop_back();
    }
    open.push_back(i);
  }
  while (!open.empty()) {
    order.push_back(open.back());
    open.pop_back();
  }
  return order;
}

}  // namespace volmarin
