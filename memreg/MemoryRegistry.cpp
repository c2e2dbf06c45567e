/*
 * Keeps a registry tree in memory and offers it in two ways. Registry objects open, read, change
 * and remove keys under the rights each key allows, and tell the operation hook first, which may
 * make the operation fail. The store's own methods, from CreateKey(TextView) on, work on the same
 * nodes by path from the root, with no hook and no check of key rights. Both find names through
 * WineNameRule, whose order keeps subkeys and values sorted, and stamp changed keys from one
 * counter.
 */
#include "memreg/MemoryRegistry.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <utility>

#include "cleanup/ValueTypes.h"

namespace volmarin {
namespace {

// Splits a path into its key names; empty components are skipped, as the
// registry does with doubled or trailing backslashes.
std::vector<TextView> SplitPath(TextView path) {
  // The names are views into `path`, so its characters must outlive the result. For example,
  // `A\\B\` gives A, then an empty piece that is skipped, then B, and the empty rest ends the
  // loop.
  std::vector<TextView> names;
  while (!path.empty()) {
    const std::size_t separator = path.find(u'\\');
    const TextView name = path.substr(0, separator);
    if (!name.empty()) names.push_back(name);
    if (separator == TextView::npos) break;
    path.remove_prefix(separator + 1);
  }
  return names;
}

// The backslash goes only between two non-empty parts, so a path below the root, whose own path is
// empty, gets no leading one.
Text JoinPath(TextView base, TextView relative) {
  Text path(base);
  if (!path.empty() && !relative.empty()) path += u'\\';
  path += relative;
  return path;
}

}  // namespace

struct StoredValue {
  Text name;
  RegistryValue value;
  // Makes RemoveValue on a registry object answer Denied. Overwriting the value is still allowed
  // and keeps this flag, and DeleteValue on the store does not look at it.
  bool denyDeletion = false;
};

// A key is owned by its parent's `subkeys` and by whatever object has it open. Both vectors must
// stay sorted by WineNameRule without duplicates, because every lookup is a binary search.
struct MemoryRegistry::Node {
  Text name;
  // Not an owner. It cannot dangle while the key is in the tree, as DeleteNode refuses a parent
  // that still has subkeys and clears this pointer when the key goes.
  Node* parent = nullptr;
  bool deleted = false;
  bool isLink = false;
  bool isVolatile = false;
  // What the key's access list grants. It is compared when a key is opened, not at each later
  // operation.
  KeyRights allowed = AllKeyRights | KeyRights::Write;
  bool denyDeletion = false;
  // A stamp from the store's counter, not a time of day: a higher number means a later change.
  std::uint64_t lastWrite = 0;
  std::vector<std::shared_ptr<Node>> subkeys;  // in enumeration order
  std::vector<StoredValue> values;             // in enumeration order

  // Gives the first subkey that does not sort before `key`: the match if there is one, otherwise
  // the place where a new key must be inserted to keep the order.
  std::vector<std::shared_ptr<Node>>::iterator SubkeyPosition(TextView key) {
    return std::lower_bound(subkeys.begin(), subkeys.end(), key,
                            [](const std::shared_ptr<Node>& node, TextView n) {
                              return WineNameRule().Compare(node->name, n) < 0;
                            });
  }
  std::shared_ptr<Node> FindSubkey(TextView key) {
    const auto it = SubkeyPosition(key);
    // The position found may hold the next name in order instead of a match, so it is compared
    // once more.
    return (it != subkeys.end() && WineNameRule().Compare((*it)->name, key) == 0) ? *it : nullptr;
  }
  std::vector<StoredValue>::iterator ValuePosition(TextView value) {
    return std::lower_bound(values.begin(), values.end(), value,
                            [](const StoredValue& stored, TextView n) {
                              return WineNameRule().Compare(stored.name, n) < 0;
                            });
  }
  StoredValue* FindValue(TextView value) {
    const auto it = ValuePosition(value);
    return (it != values.end() && WineNameRule().Compare(it->name, value) == 0) ? &*it : nullptr;
  }
};

namespace {

using NodePtr = std::shared_ptr<MemoryRegistry::Node>;

// The key at `relative` below `base`, or null; `why`, when given, tells
// why there is none.
NodePtr FindKey(const NodePtr& base, TextView relative, RegistryResult* why = nullptr) {
  const auto none = [why](RegistryStatus status) {
    if (why) *why = status;
    return nullptr;
  };
  // A key that was deleted while an object still held it has nothing below it to find.
  if (!base || base->deleted) return none(RegistryStatus::Missing);
  NodePtr node = base;
  // An empty `relative` runs no step and gives `base` itself. With a link L, the path `L` finds
  // the link, while `L\X` stops at it with IsLink.
  for (const TextView name : SplitPath(relative)) {
    if (name.size() > MemoryRegistry::MaxKeyNameLength) return none(RegistryStatus::Other);
    // A link is never followed: nothing is reached through it.
    if (node->isLink) return none(RegistryStatus::IsLink);
    node = node->FindSubkey(name);
    if (!node) return none(RegistryStatus::Missing);
  }
  if (why) *why = {};
  return node;
}

// Writes the key, its values and then its subkeys, depth first in stored order, so equal trees
// give equal text. Each tree level uses one level of the call stack.
void DumpNode(const MemoryRegistry::Node& node, const Text& path, std::string& out) {
  out += "key " + EscapedText(path) + "\n";
  for (const StoredValue& value : node.values) {
    out += "  value " + EscapedText(value.name) + " type " + std::to_string(value.value.type) +
           " data";
    for (const std::uint8_t byte : value.value.data) {
      // Exactly enough room: a space, two hex digits and the terminating null.
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02x", byte);
      out += hex;
    }
    out += "\n";
  }
  for (const NodePtr& child : node.subkeys) DumpNode(*child, JoinPath(path, child->name), out);
}

// The rights a key is opened with for `wanted`, or none when its access
// list refuses every one of the choices tried.
std::optional<KeyRights> GrantedRights(const MemoryRegistry::Node& key, KeyRights wanted) {
  const KeyRightsToTry choices = RightsToTry(wanted);
  // The first choice that the key allows in full wins, so the order RightsToTry gives matters. The
  // result is that choice, not everything the key would allow.
  for (int i = 0; i < choices.count; ++i) {
    if (HasRights(key.allowed, choices.rights[i])) return choices.rights[i];
  }
  return std::nullopt;
}

}  // namespace

// One key on the way down a silent removal.
struct MemoryRegistry::RemovalFrame {
  NodePtr key;  // null when it could not be opened
  KeyRights granted{};
  std::size_t next = 0;     // subkeys still to look at, from the highest index down
  RegistryResult opened{};  // why it could not be
};

namespace {

// A subkey's name is one name, never a path.
bool IsOneName(TextView name) { return !name.empty() && name.find(u'\\') == TextView::npos; }

MemoryRegistry::RemovalFrame FrameFor(NodePtr key, KeyRights granted) {
  // Counted before the move below empties `key`. Without Read the subkeys cannot be listed, so
  // none is visited, and DeleteNode then refuses the key if it has any.
  const std::size_t count = key && HasRights(granted, KeyRights::Read) ? key->subkeys.size() : 0;
  return {std::move(key), granted, count};
}

}  // namespace

// One registry object over the store: at most one current key, held as a
// reference to the node, which outlives its deletion as a real handle does,
// with the rights it was opened with.
class MemoryRegistry::Object final : public RegistryObject {
 public:
  // The store must outlive the object, whose destructor counts itself out of `liveObjects_` again.
  Object(MemoryRegistry& store, KeyRights rights) : store_(store), rights_(rights) {
    ++store_.liveObjects_;
  }
  ~Object() override { --store_.liveObjects_; }

  RegistryResult OpenExistingKey(const Text& path) override {
    const auto [fromRoot, relative] = ApplyBaseRule(path, current_ != nullptr);
    const Text requested = fromRoot ? Text(relative) : JoinPath(currentPath_, relative);
    // The hook is told the full path before anything is looked up, so the lookup sees whatever the
    // hook has changed in the store.
    if (!store_.Notify(RegistryOperation::OpenExistingKey, requested)) return store_.HookFailure();
    if (relative.size() > MaxRegistryPathLength) return RegistryStatus::Other;
    RegistryResult found;
    NodePtr key = FindKey(fromRoot ? store_.root_ : current_, relative, &found);
    // On failure the object keeps the key it had open.
    return found ? Open(std::move(key), requested) : found;
  }

  RegistryResult OpenExistingSubkey(const RegistryObject& parent, const Text& name) override {
    // The cast is unchecked: `parent` must be an object made by a MemoryRegistry.
    const auto& parentObject = static_cast<const Object&>(parent);
    const Text requested = JoinPath(parentObject.currentPath_, name);
    if (!store_.Notify(RegistryOperation::OpenExistingSubkey, requested)) {
      return store_.HookFailure();
    }
    if (!parentObject.current_ || !IsOneName(name)) return RegistryStatus::Other;
    RegistryResult found;
    NodePtr key = FindKey(parentObject.current_, name, &found);
    return found ? Open(std::move(key), requested) : found;
  }

  void CloseCurrentKey() override {
    // The hook's answer is dropped, since closing cannot fail. Letting go of the reference may
    // free a node that was deleted meanwhile.
    store_.Notify(RegistryOperation::CloseCurrentKey, currentPath_);
    current_.reset();
    currentPath_.clear();
  }

  // Each part of the reading is an operation of its own to the hook; a
  // listing of subkeys is told once it is taken, too.
  RegistryResult ReadContents(const KeyReading& what, KeyContents& contents) override {
    contents.state.reset();
    contents.subkeys.clear();
    contents.values.clear();
    contents.isLink = false;
    // Starts as success, so values can be read without a subkey listing, while a failed subkey
    // listing leaves the values unread.
    RegistryResult read;
    if (what.subkeys) {
      read = ReadableFor(RegistryOperation::ListSubkeyNames);
      if (read) {
        for (const NodePtr& subkey : current_->subkeys) contents.subkeys.push_back(subkey->name);
        contents.state = StateOf(*current_);
      }
      // Told even when the listing failed. A change the hook makes here is not in the names
      // already taken, but shows in the values and state read next.
      store_.NotifyListed(RegistryOperation::ListSubkeyNames, currentPath_);
    }
    if (read && what.values != ValuesRead::None) {
      const bool withData = what.values == ValuesRead::WithData;
      read =
          ReadableFor(withData ? RegistryOperation::ListValues : RegistryOperation::ListValueTypes);
      if (read) {
        for (const StoredValue& value : current_->values) {
          contents.values.push_back({value.name, value.value.type,
                                     withData ? value.value.data : std::vector<std::uint8_t>{}});
        }
        // Replaces the state taken with the subkeys, so with both parts asked for it is the one
        // from the moment the values were read.
        contents.state = StateOf(*current_);
      }
    }
    // With neither listing asked for, the key is still checked for being open, present and
    // readable, without telling the hook.
    if (!what.subkeys && what.values == ValuesRead::None) read = Readable();
    // Filled in whatever `read` says, so a key that is open without Read still shows that it is a
    // link.
    if (what.link) contents.isLink = current_ && !current_->deleted && current_->isLink;
    return read;
  }

  RegistryResult RemoveKey(const Text& path) override {
    const auto [fromRoot, relative] = ApplyBaseRule(path, current_ != nullptr);
    if (!store_.Notify(RegistryOperation::RemoveKey,
                       fromRoot ? Text(relative) : JoinPath(currentPath_, relative))) {
      return store_.HookFailure();
    }
    // An empty path relative to the open key means that key itself. It is removed with the rights
    // it was opened with; any other key is opened afresh with `rights_`.
    if (!fromRoot && relative.empty()) {
      return store_.RemoveTree(FrameFor(current_, granted_), rights_);
    }
    if (relative.size() > MaxRegistryPathLength) return RegistryStatus::Other;
    return store_.RemoveTree(OpenFrame(fromRoot ? store_.root_ : current_, relative, rights_),
                             rights_);
  }

  RegistryResult RemoveSubkey(const RegistryObject& parent, const Text& name) override {
    const auto& parentObject = static_cast<const Object&>(parent);
    if (!store_.Notify(RegistryOperation::RemoveSubkey,
                       JoinPath(parentObject.currentPath_, name))) {
      return store_.HookFailure();
    }
    if (!parentObject.current_ || !IsOneName(name)) return RegistryStatus::Other;
    return store_.RemoveTree(OpenFrame(parentObject.current_, name, rights_), rights_);
  }

  RegistryResult RemoveEmptySubkey(const Text& name,
                                   std::unique_ptr<RegistryObject>* /*stays*/) override {
    if (!store_.Notify(RegistryOperation::RemoveEmptySubkey, JoinPath(currentPath_, name))) {
      return store_.HookFailure();
    }
    if (!current_ || !IsOneName(name)) return RegistryStatus::Other;
    // Nothing below the child is touched: DeleteNode answers Other when it has subkeys. Values do
    // not count, so a key with values but no subkeys is removed.
    const RemovalFrame child = OpenFrame(current_, name, rights_);
    if (!child.key) return child.opened;
    if (!HasRights(child.granted, KeyRights::RemoveKeys)) return RegistryStatus::Denied;
    return store_.DeleteNode(child.key);
  }

  RegistryResult RemoveValue(const Text& name) override {
    if (!store_.Notify(RegistryOperation::RemoveValue, currentPath_, name)) {
      return store_.HookFailure();
    }
    if (!current_) return RegistryStatus::Other;
    if (current_->deleted) return RegistryStatus::Missing;
    // Looked up after the hook has run, because a change to the values would make an earlier
    // iterator invalid. A missing value is reported as Missing even when the object lacks the
    // right to remove values.
    const auto it = current_->ValuePosition(name);
    if (it == current_->values.end() || WineNameRule().Compare(it->name, name) != 0) {
      return RegistryStatus::Missing;
    }
    if (!HasRights(granted_, KeyRights::RemoveValues) || it->denyDeletion) {
      return RegistryStatus::Denied;
    }
    current_->values.erase(it);
    store_.Touch(*current_);
    return {};
  }

  RegistryResult RemoveCurrentKey() override {
    if (!store_.Notify(RegistryOperation::RemoveCurrentKey, currentPath_)) {
      return store_.HookFailure();
    }
    if (!current_) return RegistryStatus::Other;
    if (!HasRights(granted_, KeyRights::RemoveKeys)) return RegistryStatus::Denied;
    // Wine's answer through a key deleted already.
    if (current_->deleted) return {};
    // The object goes on holding the deleted node, so later reads and writes through it answer
    // Missing until another key is opened or this one is closed.
    return store_.DeleteNode(current_);
  }

  RegistryResult QueryState(KeyState& state) override {
    if (!store_.Notify(RegistryOperation::QueryState, currentPath_)) return store_.HookFailure();
    // Unlike the reads of values and subkeys, this needs no Read right.
    if (!current_) return RegistryStatus::Other;
    if (current_->deleted) return RegistryStatus::Missing;
    state = StateOf(*current_);
    return {};
  }

  RegistryResult ReadValue(const Text& name, NamedValue& value) override {
    if (!store_.Notify(RegistryOperation::ReadValue, currentPath_, name)) {
      return store_.HookFailure();
    }
    if (const RegistryResult readable = Readable(); !readable) return readable;
    const StoredValue* stored = current_->FindValue(name);
    if (!stored) return RegistryStatus::Missing;
    // The name is given back as the caller spelled it, not as it is stored.
    value = {name, stored->value.type, stored->value.data};
    return {};
  }

  RegistryResult StoredName(Text& name) override {
    if (!store_.Notify(RegistryOperation::StoredName, currentPath_)) return store_.HookFailure();
    if (!current_) return RegistryStatus::Other;
    if (current_->deleted) return RegistryStatus::Missing;
    // The spelling the key was created with. It can differ from the one it was opened by, as names
    // are matched by their lower case.
    name = current_->name;
    return {};
  }

  // Rights belong to the open object, so this stays true after the key has been deleted.
  bool Granted(KeyRights rights) const override { return current_ && HasRights(granted_, rights); }

  RegistryResult CreateKey(const Text& path, bool& created) override {
    created = false;
    if (!store_.Notify(RegistryOperation::CreateKey, path)) return store_.HookFailure();
    if (path.size() > MaxRegistryPathLength) return RegistryStatus::Other;
    NodePtr node = store_.root_;
    // The path always starts at the root. Each step resets `created`, so in the end it tells about
    // the last key only: for `A\B` with B already there it is false. An empty path opens the root.
    for (const TextView name : SplitPath(path)) {
      if (node->isLink) return RegistryStatus::IsLink;
      node = store_.FindOrCreate(node, name, created);
      if (!node) return RegistryStatus::Other;
    }
    return Open(node, path);
  }

  RegistryResult CreateSubkey(const RegistryObject& parent, const Text& name,
                              bool& created) override {
    Text requested;
    RegistryResult made;
    const NodePtr key =
        SubkeyToCreate(RegistryOperation::CreateSubkey, parent, name, created, requested, made);
    return key ? Open(key, requested) : made;
  }

  RegistryResult CreateLinkSubkey(const RegistryObject& parent, const Text& name,
                                  const Text& target, bool& created) override {
    Text requested;
    RegistryResult made;
    const NodePtr key =
        SubkeyToCreate(RegistryOperation::CreateLinkSubkey, parent, name, created, requested, made);
    if (!key) return made;
    // An existing key can only be given a new target if it is a link already; a plain key is never
    // turned into one here, nor is anything with subkeys accepted.
    if ((!created && !key->isLink) || !key->subkeys.empty()) return RegistryStatus::Other;
    key->isLink = true;
    if (const RegistryResult opened = Open(key, requested); !opened) return opened;
    store_.Touch(*key);
    // The target is stored as an ordinary value under LinkValueName, so value listings and Dump
    // show it as well.
    const auto bytes = Utf16LeBytes(target);
    StoredValue* stored = key->FindValue(LinkValueName);
    if (stored) {
      stored->value = {LinkType, bytes};
    } else {
      key->values.insert(key->ValuePosition(LinkValueName),
                         StoredValue{Text(LinkValueName), {LinkType, bytes}});
    }
    return {};
  }

  RegistryResult WriteValue(const NamedValue& value) override {
    if (!store_.Notify(RegistryOperation::WriteValue, currentPath_, value.name)) {
      return store_.HookFailure();
    }
    if (const RegistryResult writable = Writable(); !writable) return writable;
    if (value.name.size() > MaxValueNameLength) return RegistryStatus::Other;
    if (StoredValue* existing = current_->FindValue(value.name)) {
      // Only type and data are replaced: the value keeps its stored spelling, its place in the
      // order and its refusal of deletion.
      existing->value = {value.type, value.data};
    } else {
      current_->values.insert(current_->ValuePosition(value.name),
                              StoredValue{value.name, {value.type, value.data}});
    }
    store_.Touch(*current_);
    return {};
  }

 private:
  // The subkey `name` of `parent`'s current key, made when missing, for an
  // operation that creates keys; null when it fails.
  // operation that creates keys; null when it fails, and `made` tells why.
  NodePtr SubkeyToCreate(RegistryOperation operation, const RegistryObject& parent,
                         const Text& name, bool& created, Text& requested, RegistryResult& made) {
    created = false;
    const auto& parentObject = static_cast<const Object&>(parent);
    requested = JoinPath(parentObject.currentPath_, name);
    if (!store_.Notify(operation, requested)) {
      made = store_.HookFailure();
      return nullptr;
    }
    // Writable comes first because it also rules out a missing or deleted current key; the next
    // test may use `current_` only when it succeeded.
    made = parentObject.Writable();
    if (made && parentObject.current_->isLink) made = RegistryStatus::IsLink;
    if (made && !IsOneName(name)) made = RegistryStatus::Other;
    if (!made) return nullptr;
    NodePtr key = store_.FindOrCreate(parentObject.current_, name, created);
    // The parent and the empty name were ruled out above, so what is left is a name that is too
    // long.
    if (!key) made = RegistryStatus::Other;
    return key;
  }

  RegistryResult Writable() const {
    if (!current_) return RegistryStatus::Other;
    if (current_->deleted) return RegistryStatus::Missing;
    return HasRights(granted_, KeyRights::Write) ? RegistryResult() : RegistryStatus::Denied;
  }

  RegistryResult Readable() const {
    if (!current_) return RegistryStatus::Other;
    if (current_->deleted) return RegistryStatus::Missing;
    return HasRights(granted_, KeyRights::Read) ? RegistryResult() : RegistryStatus::Denied;
  }

  // Runs the hook for a listing and tells whether the key can be listed.
  RegistryResult ReadableFor(RegistryOperation operation) {
    if (!store_.Notify(operation, currentPath_)) return store_.HookFailure();
    return Readable();
  }

  static KeyState StateOf(const Node& key) {
    return {static_cast<std::uint32_t>(key.subkeys.size()),
            static_cast<std::uint32_t>(key.values.size()), key.lastWrite};
  }

  // Changes the object only once the rights are granted; after Missing or Denied the previous key,
  // its rights and its path are still in place.
  RegistryResult Open(NodePtr key, const Text& path) {
    if (!key) return RegistryStatus::Missing;
    const std::optional<KeyRights> granted = GrantedRights(*key, rights_);
    if (!granted) return RegistryStatus::Denied;
    current_ = std::move(key);
    granted_ = *granted;
    currentPath_ = path;
    return {};
  }

  MemoryRegistry& store_;
  // What the caller asked for, tried anew on each key opened; `granted_` is what the current key
  // gave.
  KeyRights rights_;
  NodePtr current_;
  KeyRights granted_{};
  Text currentPath_;
};

// The root has no name and no parent, and DeleteNode knows it by the missing parent.
MemoryRegistry::MemoryRegistry() : root_(std::make_shared<Node>()) {}
MemoryRegistry::~MemoryRegistry() = default;

Text MemoryRegistry::RootName() { return rootName_; }

const NameRule& MemoryRegistry::Names() { return WineNameRule(); }

const NameRule& WineNameRule() {
  struct UpperCase {
    char16_t unit;
    char16_t upper;
  };
  static constexpr UpperCase kUpperCase[] = {
#include "memreg/WineUpperCase.inc"
  };
  // Wine orders names by their lower case: each upper case back to its one
  // unit, which takes the same names for one.
  static const NameRule rule([](char16_t unit) {
    // Built once, on first use, with an entry for each of the 0x10000 values a unit can have, so
    // the lookup needs no range check. A table entry pairing 0x61 with upper case 0x41 makes 0x41
    // give 0x61; a unit that is no entry's upper case gives itself.
    static const std::vector<char16_t> lower = [] {
      std::vector<char16_t> units(0x10000);
      for (std::size_t u = 0; u < units.size(); ++u) units[u] = static_cast<char16_t>(u);
      for (const UpperCase& mapping : kUpperCase) units[mapping.upper] = mapping.unit;
      return units;
    }();
    return lower[unit];
  });
  return rule;
}

std::unique_ptr<RegistryObject> MemoryRegistry::CreateRegistryObject(KeyRights rights) {
  // The hook is told but cannot refuse: its answer is not used, here or for string lists.
  Notify(RegistryOperation::CreateRegistryObject, {});
  return std::make_unique<Object>(*this, rights);
}

StringList MemoryRegistry::CreateStringList() {
  Notify(RegistryOperation::CreateStringList, {});
  return {};
}

void MemoryRegistry::SetOperationHook(OperationHook hook) { hook_ = std::move(hook); }

bool MemoryRegistry::Notify(RegistryOperation operation, TextView keyPath, TextView valueName) {
  // Cleared before the hook runs, so only a failure asked for during this call counts and none
  // carries over from earlier.
  failThisOperation_ = false;
  failAsNotFound_ = false;
  if (hook_) hook_(OperationEvent{operation, Text(keyPath), Text(valueName), false});
  // True means go on. `failAsNotFound_` is left as the hook set it until the next Notify.
  return !std::exchange(failThisOperation_, false);
}

void MemoryRegistry::NotifyListed(RegistryOperation operation, TextView keyPath) {
  // The last field marks the listing as taken already. No failure flag is read here, so the hook
  // cannot undo it.
  if (hook_) hook_(OperationEvent{operation, Text(keyPath), {}, true});
}

void MemoryRegistry::Touch(Node& key) { key.lastWrite = ++clock_; }

NodePtr MemoryRegistry::FindOrCreate(const NodePtr& parent, TextView name, bool& created) {
  NodePtr key = FindOrCreateSubkey(parent, name, created);
  if (created) {
    // The new key is stamped before its parent: with the counter at 7 the key gets 8 and the
    // parent 9. Finding an existing key stamps neither.
    Touch(*key);
    Touch(*parent);
  }
  return key;
}

NodePtr MemoryRegistry::FindOrCreateSubkey(const NodePtr& parent, TextView name, bool& created) {
  created = false;
  if (!parent || parent->deleted || name.empty() || name.size() > MaxKeyNameLength) return nullptr;
  if (NodePtr existing = parent->FindSubkey(name)) return existing;
  auto key = std::make_shared<Node>();
  key->name = Text(name);
  key->parent = parent.get();
  // A key made below a volatile one is volatile too, whereas CreateKey(TextView) refuses to make
  // one there.
  key->isVolatile = parent->isVolatile;
  parent->subkeys.insert(parent->SubkeyPosition(name), key);
  created = true;
  return key;
}

MemoryRegistry::RemovalFrame MemoryRegistry::OpenFrame(const NodePtr& parent, TextView name,
                                                       KeyRights wanted) {
  RemovalFrame level;
  NodePtr key = FindKey(parent, name, &level.opened);
  // The frame goes back without a key but with the reason in `opened`, which RemoveTree uses as
  // that key's result.
  if (!key) return level;
  const std::optional<KeyRights> granted = GrantedRights(*key, wanted);
  if (!granted) {
    level.opened = RegistryStatus::Denied;
    return level;
  }
  return FrameFor(std::move(key), *granted);
}

// Takes a key K with subkeys A and B in this order: `next` is 2, so B is opened and removed, then
// A, then K. Results for subkeys are dropped, and only K's is returned; if B cannot be removed, K
// still has a subkey and DeleteNode answers Other.
RegistryResult MemoryRegistry::RemoveTree(RemovalFrame top, KeyRights wanted) {
  // Leftovers go first, silently: each key's subkeys from the highest index
  // down, each by this same operation relative to its opened parent. Kept on
  // a stack of its own, so that no depth can exhaust the call stack.
  std::vector<RemovalFrame> levels;
  levels.push_back(std::move(top));
  for (;;) {
    RemovalFrame& level = levels.back();
    if (level.key && level.next > 0) {
      --level.next;
      // The list is read live and may be shorter than when it was counted. Going down from the
      // end, removing one subkey does not shift those still to come.
      if (level.next < level.key->subkeys.size()) {
        const NodePtr key = level.key;
        const Text name = key->subkeys[level.next]->name;
        // Growing the vector may move its frames, so `level` must not be used after this; the loop
        // takes it anew.
        levels.push_back(OpenFrame(key, name, wanted));
      }
      continue;
    }
    // Taken out of the frame so that the node can be deleted and the frame dropped afterwards.
    const NodePtr key = std::move(level.key);
    RegistryResult deleted = level.opened;
    if (key) {
      deleted = HasRights(level.granted, KeyRights::RemoveKeys) ? DeleteNode(key)
                                                                : RegistryStatus::Denied;
    }
    levels.pop_back();
    if (levels.empty()) return deleted;
  }
}

// Removes one key without subkeys. `key` must be the caller's own reference, not the element in
// the parent's `subkeys`, because it is still used after that element is erased.
RegistryResult MemoryRegistry::DeleteNode(const NodePtr& key) {
  if (!key) return RegistryStatus::Other;
  if (key->deleted) return RegistryStatus::Missing;
  if (!key->parent) return RegistryStatus::Other;  // the root
  if (key->denyDeletion) return RegistryStatus::Denied;
  if (!key->subkeys.empty()) return RegistryStatus::Other;
  Node& parent = *key->parent;
  parent.subkeys.erase(parent.SubkeyPosition(key->name));
  Touch(parent);
  // Objects that hold the node learn from this flag that the key is gone.
  key->deleted = true;
  key->parent = nullptr;
  return {};
}

bool MemoryRegistry::CreateKey(TextView path) {
  const std::vector<TextView> names = SplitPath(path);
  // All lengths are checked before anything is made, so a name too long at the end leaves no
  // half-made path.
  for (const TextView name : names) {
    if (name.size() > MaxKeyNameLength) return false;
  }
  NodePtr node = root_;
  for (const TextView name : names) {
    NodePtr next = node->FindSubkey(name);
    if (!next) {
      // Keys made here are not volatile, so this can only stop at the first missing key, before
      // any has been added.
      if (node->isVolatile) return false;  // as the registry refuses it
      next = std::make_shared<Node>();
      next->name = Text(name);
      next->parent = node.get();
      node->subkeys.insert(node->SubkeyPosition(name), next);
      Touch(*next);
      Touch(*node);
    }
    node = std::move(next);
  }
  return true;
}

bool MemoryRegistry::CreateVolatileKey(TextView path) {
  // A key that exists already is refused instead of being changed. Only the last key of the path
  // becomes volatile; missing parents are made as lasting keys.
  if (KeyExists(path) || !CreateKey(path)) return false;
  FindKey(root_, path)->isVolatile = true;
  return true;
}

bool MemoryRegistry::IsVolatile(TextView path) const {
  const NodePtr key = FindKey(root_, path);
  return key && key->isVolatile;
}

bool MemoryRegistry::SetValue(TextView keyPath, TextView name, RegistryValue value) {
  if (name.size() > MaxValueNameLength) return false;
  const NodePtr key = FindKey(root_, keyPath);
  if (!key) return false;
  if (StoredValue* existing = key->FindValue(name)) {
    // As with WriteValue, an existing value keeps its spelling and its refusal of deletion.
    existing->value = std::move(value);
  } else {
    key->values.insert(key->ValuePosition(name), StoredValue{Text(name), std::move(value)});
  }
  Touch(*key);
  return true;
}

bool MemoryRegistry::CreateLink(TextView path, TextView target) {
  if (!CreateKey(path)) return false;
  const NodePtr link = FindKey(root_, path);
  if (!link->subkeys.empty()) return false;
  link->isLink = true;
  // Still reaches the key although it is a link now, as FindKey stops only at links it would have
  // to pass through.
  return SetValue(path, LinkValueName, {LinkType, Utf16LeBytes(target)});
}

bool MemoryRegistry::DeleteKey(TextView path) {
  // A path that leads nowhere gives a null key, which DeleteNode refuses, so the answer is false,
  // as it is for the root or a key with subkeys.
  return static_cast<bool>(DeleteNode(FindKey(root_, path)));
}

bool MemoryRegistry::DeleteValue(TextView keyPath, TextView name) {
  const NodePtr key = FindKey(root_, keyPath);
  if (!key) return false;
  const auto it = key->ValuePosition(name);
  if (it == key->values.end() || WineNameRule().Compare(it->name, name) != 0) return false;
  key->values.erase(it);
  Touch(*key);
  return true;
}

bool MemoryRegistry::KeyExists(TextView path) const { return FindKey(root_, path) != nullptr; }

bool MemoryRegistry::ValueExists(TextView keyPath, TextView name) const {
  const NodePtr key = FindKey(root_, keyPath);
  return key && key->FindValue(name) != nullptr;
}

std::vector<Text> MemoryRegistry::SubkeyNames(TextView path) const {
  std::vector<Text> names;
  // A missing key gives an empty list, the same as a key without subkeys; KeyExists tells them
  // apart.
  if (const NodePtr key = FindKey(root_, path)) {
    for (const NodePtr& subkey : key->subkeys) names.push_back(subkey->name);
  }
  return names;
}

std::vector<Text> MemoryRegistry::ValueNames(TextView path) const {
  std::vector<Text> names;
  if (const NodePtr key = FindKey(root_, path)) {
    for (const StoredValue& value : key->values) names.push_back(value.name);
  }
  return names;
}

std::optional<RegistryValue> MemoryRegistry::GetValue(TextView keyPath, TextView name) const {
  const NodePtr key = FindKey(root_, keyPath);
  const StoredValue* value = key ? key->FindValue(name) : nullptr;
  if (!value) return std::nullopt;
  // A copy, so later changes to the store do not reach it.
  return value->value;
}

std::string MemoryRegistry::Dump(TextView path) const {
  std::string out;
  if (const NodePtr key = FindKey(root_, path)) DumpNode(*key, Text(path), out);
  return out;
}

bool MemoryRegistry::SetAllowedRights(TextView path, KeyRights allowed) {
  const NodePtr key = FindKey(root_, path);
  // Applies to later openings only: objects that have the key open keep the rights they were
  // granted.
  if (key) key->allowed = allowed;
  return key != nullptr;
}

bool MemoryRegistry::DenyDeletion(TextView path, bool denied) {
  const NodePtr key = FindKey(root_, path);
  // Read at the moment of deletion, so it also binds objects that opened the key earlier, and
  // DeleteKey as well.
  if (key) key->denyDeletion = denied;
  return key != nullptr;
}

bool MemoryRegistry::DenyValueDeletion(TextView keyPath, TextView name) {
  const NodePtr key = FindKey(root_, keyPath);
  StoredValue* value = key ? key->FindValue(name) : nullptr;
  if (value) value->denyDeletion = true;
  return value != nullptr;
}

}  // namespace volmarin
