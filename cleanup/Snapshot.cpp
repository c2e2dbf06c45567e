#include "cleanup/Snapshot.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "cleanup/ProductKey.h"
#include "cleanup/ProductWords.h"
#include "cleanup/RegistryNames.h"
#include "cleanup/ValueTypes.h"

namespace volmarin {
namespace {

// Nothing to read there: the key is missing, or a link stands on the way,
// and nothing behind one is the product's.
bool NothingThere(RegistryResult result) {
  return result.missing() || result.status() == RegistryStatus::IsLink;
}

// Every key read is one name below the product's key: a link on the way to
// it stands on the way to the product's key.
bool LinkOnTheWay(RegistryResult result) { return result.status() == RegistryStatus::IsLink; }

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
  TreeReader(Registry& registry, const SnapshotReading& reading, SnapshotOption& option)
      : registry_(registry),
        reading_(reading),
        option_(option),
        keys_(option.keys),
        // Kept open for the pass, a key is opened once with what deleting it needs.
        rights_(reading.hold ? KeyRights::Read | KeyRights::RemoveKeys : KeyRights::Read) {}

  // False when the sink ended the reading. `linkMet` is set when a link
  // stands on the way.
  bool Read(bool& linkMet) {
    std::vector<ReadFrame> frames;
    const Text topPath = OptionRow(option_.option).TreePath();
    const auto exists = [&] {
      auto asked = registry_.CreateRegistryObject(KeyRights{});
      return !NothingThere(asked->OpenExistingKey(topPath));
    };
    auto top = NewObject();
    Text stored;
    const RegistryResult opened = top->OpenExistingKey(topPath);
    if (!opened || !top->StoredName(stored)) {
      if (NothingThere(opened)) {
        linkMet = linkMet || LinkOnTheWay(opened);
        return true;  // nothing to save
      }
      return exists() ? Unreadable(topPath) : true;
    }
    if (!Enter(frames, std::move(top), topPath, Text(BasePath) + stored, SnapshotKey::NoParent,
               exists)) {
      return false;
    }
    while (!frames.empty()) {
      ReadFrame& frame = frames.back();
      if (frame.nextSubkey == frame.subkeys.size()) {
        if (reading_.hold) keys_[frame.index].held = std::move(frame.reg);
        frames.pop_back();
        continue;
      }
      const Text name = frame.subkeys[frame.nextSubkey++];
      const Text childPath = SubkeyPath(keys_[frame.index].path, name);
      if (!ReadSubkey(frames, NewObject(), name, childPath)) return false;
    }
    return true;
  }

 private:
  // The subkey `name` of the key on top of `frames`; false when the sink
  // ended the reading.
  bool ReadSubkey(std::vector<ReadFrame>& frames, std::unique_ptr<RegistryObject> child,
                  const Text& name, const Text& childPath) {
    const ReadFrame& frame = frames.back();
    const std::size_t parentIndex = frame.index;
    const RegistryObject& parentReg = *frame.reg;
    // Gone only when the registry says so: any other failure, to open it
    // as to tell whether it is there, makes it unreadable.
    const auto childExists = [&] {
      auto asked = registry_.CreateRegistryObject(KeyRights{});
      return !NothingThere(asked->OpenExistingSubkey(parentReg, name));
    };
    Text childStored = SubkeyPath(keys_[parentIndex].storedPath, name);
    if (const RegistryResult opened = child->OpenExistingSubkey(parentReg, name); !opened) {
      // Listed a moment ago: either it cannot be read, or it went meanwhile.
      const bool gone = NothingThere(opened) || !childExists();
      return gone || Unreadable(childPath);
    }
    return Enter(frames, std::move(child), childPath, std::move(childStored), parentIndex,
                 childExists);
  }

  // Reads the key's subkeys and values and hands it on; false when the sink
  // ended the reading.
  template <typename StillThere>
  bool Enter(std::vector<ReadFrame>& frames, std::unique_ptr<RegistryObject> reg, Text path,
             Text storedPath, std::size_t parent, const StillThere& stillThere) {
    SnapshotKey key;
    key.path = std::move(path);
    key.storedPath = std::move(storedPath);
    key.parent = parent;
    // A key kept open for the pass is compared with its listing's state
    // before it is deleted, which tells as well whether it changed while it
    // was listed: its listings need no look afterwards. The listing of its
    // values nearly always tells at no cost whether it is a link.
    KeyContents contents;
    const RegistryResult listed =
        reg->ReadContents({.subkeys = true,
                           .values = reading_.data == ValueData::Full ? ValuesRead::WithData
                                                                      : ValuesRead::NamesAndTypes,
                           .link = true,
                           .onePass = reading_.hold},
                          contents);
    StringList subkeys = std::move(contents.subkeys);
    key.values = std::move(contents.values);
    if (contents.isLink) {
      // A link goes as itself: what it points to is not the product's.
      key.isLink = true;
      key.values.clear();
      subkeys.clear();
      NamedValue target;
      if (reg->ReadValue(Text(LinkValueName), target)) {
        key.linkTarget = TextFromUtf16LeBytes(target.data.data(), target.data.size());
      }
    } else if (!listed) {
      // A key being deleted by another program fails its listing: it is
      // going, not unreadable.
      const bool gone = NothingThere(listed) || !stillThere();
      return gone || Unreadable(key.path);
    }
    if (reading_.hold) {
      key.stateKnown = contents.state.has_value();
      if (contents.state) key.state = *contents.state;
      if (key.state.subkeys > 0 && !key.isLink) key.savedValues = key.values;
    }
    keys_.push_back(std::move(key));
    if (reading_.sink) {
      SnapshotKey& read = keys_.back();
      if (!reading_.sink->KeyRead(option_, read)) return false;
      std::vector<NamedValue>().swap(read.values);
    }
    frames.push_back(ReadFrame{keys_.size() - 1, std::move(reg), std::move(subkeys)});
    return true;
  }

  std::unique_ptr<RegistryObject> NewObject() { return registry_.CreateRegistryObject(rights_); }

  bool Unreadable(const Text& path) {
    option_.unreadable.push_back({ItemKind::Key, path});
    return !reading_.sink || reading_.sink->UnreadableFound(option_, option_.unreadable.back());
  }

  Registry& registry_;
  const SnapshotReading& reading_;
  SnapshotOption& option_;
  std::vector<SnapshotKey>& keys_;
  KeyRights rights_;
};

// The stored value the registry would find for `asked`, if any.
NamedValue* FindStored(const NameRule& names, std::vector<NamedValue>& values, TextView asked) {
  const auto exact = std::find_if(values.begin(), values.end(),
                                  [&](const NamedValue& v) { return v.name == asked; });
  if (exact != values.end()) return &*exact;
  const auto folded = std::find_if(values.begin(), values.end(),
                                   [&](const NamedValue& v) { return names.Same(v.name, asked); });
  return folded != values.end() ? &*folded : nullptr;
}

// The chosen value options, to be given the values each will delete.
using ValueOptions = std::vector<SnapshotOption*>;

// `linkMet` is set when a link stands on the way.
void ReadSettingsValues(Registry& registry, const SnapshotReading& reading, Snapshot& snapshot,
                        const ValueOptions& chosenOptions, bool& linkMet) {
  const Text settingsPath(SettingsPath);
  snapshot.settingsStoredPath = settingsPath;
  auto reg = registry.CreateRegistryObject(reading.hold ? KeyRights::Read | KeyRights::RemoveValues
                                                        : KeyRights::Read);
  Text stored;
  KeyContents contents;
  RegistryResult read = reg->OpenExistingKey(settingsPath);
  if (read) {
    read = reg->ReadContents({.values = reading.data == ValueData::Full ? ValuesRead::WithData
                                                                        : ValuesRead::NamesAndTypes,
                              .link = true},
                             contents);
  }
  std::vector<NamedValue>& values = contents.values;
  const RegistryResult listed = read;
  if (read) read = reg->StoredName(stored);
  if (read && contents.isLink) return;  // no settings: the pass leaves it alone
  if (!read) {
    if (NothingThere(listed)) {
      linkMet = linkMet || LinkOnTheWay(listed);
      return;  // nothing to delete
    }
    auto asked = registry.CreateRegistryObject(KeyRights{});
    if (const RegistryResult there = asked->OpenExistingKey(settingsPath); NothingThere(there)) {
      linkMet = linkMet || LinkOnTheWay(there);
      return;
    }
    // What it holds is unknown: a listing option cannot tell what it would
    // delete, the others whether their values are there.
    for (SnapshotOption* option : chosenOptions) option->CannotReadAny();
    return;
  }
  snapshot.settingsStoredPath = Text(BasePath) + stored;

  std::vector<const NamedValue*> deletedByListing;
  for (SnapshotOption* option : chosenOptions) {
    SnapshotOption& chosen = *option;
    const CleanupOptionRow& row = OptionRow(chosen.option);
    if (row.RemovesListedValues()) {
      for (NamedValue& value : values) {
        if (!row.RemovesListedValue(value.name)) continue;
        deletedByListing.push_back(&value);
        chosen.values.push_back({value.name, {value.name, value.type, std::move(value.data)}});
      }
      continue;
    }
    for (const TextView name : row.ValueNames()) {
      NamedValue* found = FindStored(registry.Names(), values, name);
      if (!found) {
        // Names the registry finds in a way plain ASCII folding does not.
        NamedValue asked;
        if (reg->ReadValue(Text(name), asked)) {
          if (reading.data == ValueData::NamesAndTypes) asked.data.clear();
          chosen.values.push_back({Text(name), std::move(asked)});
        }
        continue;
      }
      if (std::find(deletedByListing.begin(), deletedByListing.end(), found) !=
          deletedByListing.end()) {
        continue;  // gone with a listing option before this option's turn
      }
      chosen.values.push_back({Text(name), {found->name, found->type, std::move(found->data)}});
    }
  }
  if (reading.hold) snapshot.heldSettings = std::move(reg);
}

// Hands each value to the sink and forgets its data, unless it is kept for
// the pass to tell whether the value changed; false when the sink ended the
// reading.
bool HandOn(SnapshotSink& sink, const Snapshot& snapshot, SnapshotOption& option, bool keepData) {
  for (const UnreadableItem& item : option.unreadable) {
    if (!sink.UnreadableFound(option, item)) return false;
  }
  for (SnapshotValue& value : option.values) {
    NamedValue kept;
    if (keepData) kept = value.stored;
    if (!sink.ValueRead(option, snapshot.settingsStoredPath, value)) return false;
    if (keepData) {
      value.stored = std::move(kept);
    } else {
      std::vector<std::uint8_t>().swap(value.stored.data);
    }
  }
  return true;
}

// Behind a link on the way to the product's key nothing is the product's:
// no option can read anything it would delete. What it found there goes to
// no sink, as nothing there is to be saved.
void NoteTheLinkOnTheWay(Registry& registry, Snapshot& snapshot) {
  const ProductKey product = ReachProductKey(registry, KeyRights::Read, /*create=*/false);
  if (product.outcome != ProductKey::Outcome::LinkOnTheWay) return;
  snapshot.linkOnTheWay = product.link;
  for (SnapshotOption& option : snapshot.options) option.CannotReadAny();
}

}  // namespace

void SnapshotOption::CannotReadAny() {
  const CleanupOptionRow& row = OptionRow(option);
  if (row.RemovesTree()) unreadable.push_back({ItemKind::Key, row.TreePath()});
  if (row.RemovesListedValues()) unreadable.push_back({ItemKind::Key, Text(SettingsPath)});
  for (const TextView name : row.ValueNames()) unreadable.push_back({ItemKind::Value, Text(name)});
}

bool Snapshot::Empty() const {
  return std::all_of(options.begin(), options.end(), [](const SnapshotOption& option) {
    return option.keys.empty() && option.values.empty();
  });
}

const UnreadableItem* Snapshot::FirstUnreadable() const {
  for (const SnapshotOption& option : options) {
    if (!option.unreadable.empty()) return &option.unreadable.front();
  }
  return nullptr;
}

Snapshot TakeSnapshot(Registry& registry, const OptionStates& options,
                      const SnapshotReading& reading) {
  Snapshot snapshot;
  for (int option = 0; option < CleanupOptionCount; ++option) {
    if (options.IsChecked(option)) snapshot.options.push_back(SnapshotOption{option, {}, {}, {}});
  }
  bool linkMet = false;
  // The trees first, then the Settings key's values, as a backup holds them.
  for (SnapshotOption& option : snapshot.options) {
    if (!OptionRow(option.option).RemovesTree()) continue;
    if (!TreeReader(registry, reading, option).Read(linkMet)) {
      snapshot.stopped = true;
      return snapshot;
    }
  }
  ValueOptions chosenOptions;
  for (SnapshotOption& option : snapshot.options) {
    if (!OptionRow(option.option).RemovesTree()) chosenOptions.push_back(&option);
  }
  if (!chosenOptions.empty()) {
    ReadSettingsValues(registry, reading, snapshot, chosenOptions, linkMet);
  }
  if (reading.sink) {
    for (SnapshotOption& option : snapshot.options) {
      if (!OptionRow(option.option).RemovesTree() &&
          !HandOn(*reading.sink, snapshot, option, reading.hold)) {
        snapshot.stopped = true;
        break;
      }
    }
  }
  // Which key is the link is asked only once one stood on the way.
  if (linkMet) NoteTheLinkOnTheWay(registry, snapshot);
  return snapshot;
}

std::vector<std::size_t> ReportOrder(const std::vector<SnapshotKey>& keys) {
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
