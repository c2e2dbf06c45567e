#include "windows/WindowsRegistry.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cleanup/ValueTypes.h"
#include "windows/NativeRegistry.h"
#include "windows/WideText.h"

namespace volmarin {

namespace {

ACCESS_MASK AccessFor(KeyRights rights) {
  ACCESS_MASK access = 0;
  if (HasRights(rights, KeyRights::Read)) access |= KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;
  if (HasRights(rights, KeyRights::RemoveValues)) access |= KEY_SET_VALUE;
  if (HasRights(rights, KeyRights::RemoveKeys)) access |= DELETE;
  if (HasRights(rights, KeyRights::Write)) access |= KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
  return access;
}

// A key opened as itself (a link as the link), with the rights that were
// granted of those wanted.
struct OpenedKey {
  UniqueKey key;
  KeyRights granted{};
  explicit operator bool() const { return static_cast<bool>(key); }
};

RegistryFailure FailureOf(native::Status status) {
  if (native::Succeeded(status)) return RegistryFailure::None;
  return status == native::NameNotFound || status == native::PathNotFound ||
                 status == native::KeyDeleted
             ? RegistryFailure::NotFound
             : RegistryFailure::Other;
}

// `failure`, when given, tells why the last attempt failed.
OpenedKey OpenGranted(HANDLE base, TextView relative, KeyRights wanted,
                      RegistryFailure* failure = nullptr) {
  native::Status status = native::NotAvailable;
  if (base) {
    const KeyRightsToTry choices = RightsToTry(wanted);
    for (int i = 0; i < choices.count; ++i) {
      UniqueKey key;
      status = native::OpenKey(base, relative, AccessFor(choices.rights[i]), key);
      if (native::Succeeded(status)) {
        if (failure) *failure = RegistryFailure::None;
        return {std::move(key), choices.rights[i]};
      }
      if (status != native::AccessDenied) break;  // missing, or a name the registry refuses
    }
  }
  if (failure) *failure = FailureOf(status);
  return {};
}

static_assert(StringType == REG_SZ && ExpandStringType == REG_EXPAND_SZ &&
              BinaryType == REG_BINARY && DwordType == REG_DWORD && LinkType == REG_LINK &&
              MultiStringType == REG_MULTI_SZ);

// The space every answer is read into, one per thread rather than one per
// object: a clean-up keeps an object open for every key it will delete, and
// the space grows to the largest answer (the largest value) read.
native::Buffer& Scratch() {
  thread_local native::Buffer buffer;
  return buffer;
}

// Whether a key opened as itself, with the right to query it, is a link.
bool KeyIsLink(HKEY key) {
  NamedValue target;
  if (!native::Succeeded(native::QueryValue(key, LinkValueName, Scratch(), target)) ||
      target.type != LinkType) {
    return false;
  }
  // An ordinary key may hold such a value too: a link is a key that leads
  // elsewhere, or nowhere, when it is followed.
  Text ownPath;
  if (!native::Succeeded(native::QueryKeyName(key, Scratch(), ownPath, true))) return true;
  UniqueKey followed;
  if (!native::Succeeded(
          native::OpenKey(nullptr, ownPath, KEY_QUERY_VALUE, followed, /*follow=*/true))) {
    return true;
  }
  Text followedPath;
  return !native::Succeeded(native::QueryKeyName(followed.get(), Scratch(), followedPath, true)) ||
         followedPath != ownPath;
}

bool IsOneName(TextView name) { return !name.empty() && name.find(u'\\') == TextView::npos; }

// Opens `relative` below `base` one name at a time, each relative to the
// one above and opened as itself: the registry would follow a link on the
// way of a longer path, so one there fails, as a missing key does. Empty
// names are passed over, as the registry passes over doubled backslashes.
// `failure`, when given, tells why it failed; a link on the way counts as
// a key that is not there, as the way to the key meant does not exist.
OpenedKey OpenWay(HANDLE base, TextView relative, KeyRights wanted,
                  RegistryFailure* failure = nullptr) {
  if (failure) *failure = RegistryFailure::Other;  // a path past the limit
  if (relative.size() > MaxRegistryPathLength) return {};
  UniqueKey parent;
  for (;;) {
    const std::size_t separator = relative.find(u'\\');
    if (separator == TextView::npos) return OpenGranted(base, relative, wanted, failure);
    const TextView name = relative.substr(0, separator);
    relative.remove_prefix(separator + 1);
    if (name.empty()) continue;
    UniqueKey next;
    const native::Status status = native::OpenKey(base, name, KEY_QUERY_VALUE, next);
    if (!native::Succeeded(status)) {
      if (failure) *failure = FailureOf(status);
      return {};
    }
    if (KeyIsLink(next.get())) {
      if (failure) *failure = RegistryFailure::NotFound;
      return {};
    }
    parent = std::move(next);
    base = parent.get();
  }
}

struct KeyCounts {
  DWORD subkeys = 0;
  DWORD values = 0;
  FILETIME lastWrite{};

  bool Unchanged(const KeyCounts& other) const {
    return subkeys == other.subkeys && values == other.values &&
           CompareFileTime(&lastWrite, &other.lastWrite) == 0;
  }
};

// `failure`, when given, tells why it failed.
bool QueryCounts(HKEY key, KeyCounts& counts, RegistryFailure* failure = nullptr) {
  const LSTATUS status =
      RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &counts.subkeys, nullptr, nullptr,
                       &counts.values, nullptr, nullptr, nullptr, &counts.lastWrite);
  if (failure) {
    *failure = status == ERROR_SUCCESS ? RegistryFailure::None
               : status == ERROR_KEY_DELETED || status == ERROR_FILE_NOT_FOUND ||
                       status == ERROR_PATH_NOT_FOUND
                   ? RegistryFailure::NotFound
                   : RegistryFailure::Other;
  }
  return status == ERROR_SUCCESS;
}

KeyState StateOf(const KeyCounts& counts) {
  return {counts.subkeys, counts.values,
          (static_cast<std::uint64_t>(counts.lastWrite.dwHighDateTime) << 32) |
              counts.lastWrite.dwLowDateTime};
}

const Text& NameOf(const Text& name) { return name; }
const Text& NameOf(const NamedValue& value) { return value.name; }

// Lists the counted indexes, one by one. Another program adding or removing
// entries meanwhile shifts the indexes, which would list an entry twice or
// pass one over: the listing is taken again while the key changes under it,
// and a last one taken while it still changes holds no name twice. True
// when the last listing read every entry there was.
//
// `snapshot` holds the counts a listing of the same key took last, if any:
// taken before this listing, they bracket it as well as fresh ones would,
// and this listing's own last look is left there for the next one. Nothing
// to list under fresh counts needs no second look: the empty listing is
// exact at that moment. In `onePass`, there is no look after it: the counts
// taken before are left for whoever compares them with the key's later.
template <typename Entry, typename ReadAt>
bool ListEntries(HKEY key, bool subkeys, std::vector<Entry>& list,
                 std::optional<KeyCounts>& snapshot, RegistryFailure& failure, bool onePass,
                 ReadAt readAt) {
  constexpr int kAttempts = 3;
  const bool fresh = !snapshot;
  failure = RegistryFailure::None;
  if (fresh) {
    KeyCounts counts;
    if (!QueryCounts(key, counts, &failure)) return false;
    snapshot = counts;
  }
  KeyCounts before = *snapshot;
  snapshot.reset();
  if (fresh && (subkeys ? before.subkeys : before.values) == 0) {
    list.clear();
    snapshot = before;
    return true;
  }
  Entry entry{};
  for (int attempt = 1;; ++attempt) {
    list.clear();
    bool complete = true;
    const DWORD count = subkeys ? before.subkeys : before.values;
    for (DWORD index = 0; index < count; ++index) {
      const native::Status status = readAt(index, entry);
      if (!native::Succeeded(status)) {
        complete = status == native::NoMoreEntries;  // fewer than counted: changed meanwhile
        if (!complete) failure = FailureOf(status);
        break;
      }
      list.push_back(entry);
    }
    if (onePass) {
      snapshot = before;
      return complete;
    }
    KeyCounts after;
    if (!QueryCounts(key, after, &failure)) return false;
    if (after.Unchanged(before)) {
      snapshot = after;
      return complete;
    }
    if (attempt == kAttempts) {
      std::unordered_set<Text> seen;
      std::erase_if(list, [&seen](const Entry& e) { return !seen.insert(NameOf(e)).second; });
      return complete;
    }
    before = after;
  }
}

class WindowsRegistryObject final : public RegistryObject {
 public:
  WindowsRegistryObject(HKEY root, KeyRights rights) : root_(root), rights_(rights) {}

  bool OpenExistingKey(const Text& path) override {
    const auto [fromRoot, relative] = ApplyBaseRule(path, static_cast<bool>(current_));
    return Open(OpenWay(Base(fromRoot), relative, rights_, &failure_));
  }

  bool OpenExistingSubkey(const RegistryObject& parent, const Text& name) override {
    const auto& parentObject = static_cast<const WindowsRegistryObject&>(parent);
    const HKEY parentKey = parentObject.current_.get();
    failure_ = RegistryFailure::Other;
    if (!parentKey || !IsOneName(name)) return false;
    if (parentObject.tried_.key && parentObject.tried_.name == name) {
      return Open(std::exchange(parentObject.tried_, {}).key);
    }
    return Open(OpenGranted(parentKey, name, rights_, &failure_));
  }

  void CloseCurrentKey() override {
    tried_ = {};
    Forget();
    current_.reset();
  }

  bool ListSubkeyNames(StringList& list) override {
    list.clear();
    if (!Readable()) return false;
    snapshotListed_ = true;
    return ListEntries(current_.get(), true, list, snapshot_, failure_, onePass_,
                       [this](DWORD index, Text& name) {
                         return native::EnumerateSubkey(current_.get(), index, Scratch(), name);
                       });
  }

  bool ListValueNames(StringList& list) override {
    list.clear();
    if (!Readable()) return false;
    NamedValue value;
    snapshotListed_ = true;
    return ListEntries(current_.get(), false, list, snapshot_, failure_, onePass_,
                       [this, &value](DWORD index, Text& name) {
                         const native::Status status =
                             native::EnumerateValue(current_.get(), index, Scratch(), value, true);
                         name = std::move(value.name);
                         return status;
                       });
  }

  bool ListValues(std::vector<NamedValue>& values) override { return ListValuesOf(values, false); }

  bool ListValueTypes(std::vector<NamedValue>& values) override {
    return ListValuesOf(values, true);
  }

  bool ListValuesOf(std::vector<NamedValue>& values, bool withoutData) {
    values.clear();
    if (!Readable()) return false;
    snapshotListed_ = true;
    const bool complete = ListEntries(current_.get(), false, values, snapshot_, failure_, onePass_,
                                      [this, withoutData](DWORD index, NamedValue& value) {
                                        return native::EnumerateValue(
                                            current_.get(), index, Scratch(), value, withoutData);
                                      });
    // A link holds its target in a value of the link type: without one in a
    // whole listing, the key is no link, as asking right then would find.
    if (complete && std::none_of(values.begin(), values.end(),
                                 [](const NamedValue& v) { return v.type == LinkType; })) {
      notLink_ = true;
    }
    return complete;
  }

  bool ReadValue(const Text& name, NamedValue& value) override {
    return Readable() &&
           native::Succeeded(native::QueryValue(current_.get(), name, Scratch(), value));
  }

  bool StoredName(Text& name) override {
    return current_ &&
           native::Succeeded(native::QueryKeyName(current_.get(), Scratch(), name, false));
  }

  bool IsLink() override { return !notLink_ && Readable() && KeyIsLink(current_.get()); }

  bool Granted(KeyRights rights) const override { return current_ && HasRights(granted_, rights); }

  bool CreateKey(const Text& path, bool& created) override {
    created = false;
    // One name at a time, each relative to the one above, none followed.
    UniqueKey parent;
    HANDLE base = root_;
    for (std::size_t start = 0;;) {
      const std::size_t end = path.find(u'\\', start);
      const TextView name =
          TextView(path).substr(start, end == Text::npos ? Text::npos : end - start);
      UniqueKey next;
      const bool last = end == Text::npos;
      if (!native::Succeeded(native::CreateKey(base, name,
                                               AccessFor(rights_) | (last ? 0 : KEY_QUERY_VALUE), 0,
                                               next, /*openLink=*/true, &created)) ||
          (!last && !created && KeyIsLink(next.get()))) {
        return false;
      }
      if (last) return Open({std::move(next), rights_});
      parent = std::move(next);
      base = parent.get();
      start = end + 1;
    }
  }

  bool CreateSubkey(const RegistryObject& parent, const Text& name, bool& created) override {
    created = false;
    const HKEY parentKey = static_cast<const WindowsRegistryObject&>(parent).current_.get();
    if (!parentKey || !IsOneName(name)) return false;
    UniqueKey key;
    if (!native::Succeeded(native::CreateKey(parentKey, name, AccessFor(rights_), 0, key,
                                             /*openLink=*/true, &created))) {
      return false;
    }
    return Open({std::move(key), rights_});
  }

  bool CreateLinkSubkey(const RegistryObject& parent, const Text& name, const Text& target,
                        bool& created) override {
    created = false;
    const HKEY parentKey = static_cast<const WindowsRegistryObject&>(parent).current_.get();
    if (!parentKey || !IsOneName(name)) return false;
    const ACCESS_MASK access = AccessFor(rights_) | KEY_CREATE_LINK;
    UniqueKey key;
    native::Status status =
        native::CreateKey(parentKey, name, access, REG_OPTION_CREATE_LINK, key, true, &created);
    if (!native::Succeeded(status) && status != native::NameCollision) {
      // Wine makes volatile links alone.
      status = native::CreateKey(parentKey, name, access,
                                 REG_OPTION_CREATE_LINK | REG_OPTION_VOLATILE, key, true, &created);
    }
    if (status == native::NameCollision) {
      // There already: a link takes the target; any other key stays as it is.
      if (!Open(OpenGranted(parentKey, name, rights_)) || !IsLink()) return false;
    } else if (!native::Succeeded(status) || !Open({std::move(key), rights_})) {
      return false;
    }
    const std::wstring destination = WideFromText(target);
    return native::Succeeded(
        native::SetValue(current_.get(), LinkValueName, LinkType,
                         reinterpret_cast<const std::uint8_t*>(destination.data()),
                         destination.size() * sizeof(wchar_t)));
  }

  bool WriteValue(const NamedValue& value) override {
    snapshot_.reset();
    return current_ && HasRights(granted_, KeyRights::Write) &&
           native::Succeeded(native::SetValue(current_.get(), value.name, value.type,
                                              value.data.data(), value.data.size()));
  }

  bool RemoveKey(const Text& path) override {
    const auto [fromRoot, relative] = ApplyBaseRule(path, static_cast<bool>(current_));
    tried_ = {};
    snapshot_.reset();
    if (!fromRoot && relative.empty()) {
      // The current key itself: its own handle serves, as opening it again
      // would. Nearly always nothing is left below it, so it is tried first.
      if (HasRights(granted_, KeyRights::RemoveKeys) &&
          native::Succeeded(native::DeleteKey(current_.get()))) {
        return true;
      }
      return RemoveKeyTree(Level::Borrowed(current_.get(), granted_));
    }
    return RemoveKeyTree(Level::Opened(OpenWay(Base(fromRoot), relative, rights_)));
  }

  bool RemoveSubkey(const RegistryObject& parent, const Text& name) override {
    tried_ = {};
    snapshot_.reset();
    const HKEY parentKey = static_cast<const WindowsRegistryObject&>(parent).current_.get();
    if (!parentKey || !IsOneName(name)) return false;
    return RemoveKeyTree(Level::Opened(OpenGranted(parentKey, name, rights_)));
  }

  bool RemoveEmptySubkey(const Text& name) override {
    tried_ = {};
    snapshot_.reset();
    if (!current_ || !IsOneName(name)) return false;
    OpenedKey child = OpenGranted(current_.get(), name, rights_);
    if (!child) return false;
    if (HasRights(child.granted, KeyRights::RemoveKeys) &&
        native::Succeeded(native::DeleteKey(child.key.get()))) {
      return true;
    }
    tried_ = {name, std::move(child)};
    return false;
  }

  bool RemoveValue(const Text& name) override {
    snapshot_.reset();
    return current_ && HasRights(granted_, KeyRights::RemoveValues) &&
           native::Succeeded(native::DeleteValue(current_.get(), name));
  }

  bool RemoveCurrentKey() override {
    tried_ = {};
    snapshot_.reset();
    return current_ && HasRights(granted_, KeyRights::RemoveKeys) &&
           native::Succeeded(native::DeleteKey(current_.get()));
  }

  bool ListedState(KeyState& state) override {
    if (!current_ || !snapshot_ || !snapshotListed_) return false;
    state = StateOf(*snapshot_);
    return true;
  }

  bool QueryState(KeyState& state) override {
    KeyCounts counts;
    failure_ = RegistryFailure::Other;
    if (!current_ || !QueryCounts(current_.get(), counts, &failure_)) return false;
    state = StateOf(counts);
    // Fresh counts bracket a listing that follows as a listing's own would.
    snapshot_ = counts;
    snapshotListed_ = false;
    return true;
  }

  RegistryFailure LastFailure() const override { return failure_; }

  void ListInOnePass() override { onePass_ = true; }

 private:
  HKEY Base(bool fromRoot) const { return fromRoot ? root_ : current_.get(); }

  bool Readable() {
    failure_ = RegistryFailure::Other;
    return current_ && HasRights(granted_, KeyRights::Read);
  }

  // What is known of the current key holds for it alone.
  void Forget() {
    snapshot_.reset();
    notLink_ = false;
  }

  bool Open(OpenedKey opened) {
    if (!opened) return false;
    failure_ = RegistryFailure::None;
    tried_ = {};
    Forget();
    current_ = std::move(opened.key);
    granted_ = opened.granted;
    return true;
  }

  // One key on the way down a silent removal.
  struct Level {
    UniqueKey owned;  // empty when it could not be opened, or is borrowed
    HKEY key;         // null when it could not be opened
    KeyRights granted;
    DWORD next;  // subkeys still to look at, from the highest index down

    static Level Borrowed(HKEY key, KeyRights granted) {
      return Level{UniqueKey(), key, granted, SubkeyCount(key, granted)};
    }
    static Level Opened(OpenedKey opened) {
      const HKEY key = opened.key.get();
      return Level{std::move(opened.key), key, opened.granted, SubkeyCount(key, opened.granted)};
    }
    static DWORD SubkeyCount(HKEY key, KeyRights granted) {
      KeyCounts counts;
      return key && HasRights(granted, KeyRights::Read) && QueryCounts(key, counts) ? counts.subkeys
                                                                                    : 0;
    }
  };

  // What is left below the key goes first, silently: each key's subkeys from
  // the highest index down, each by this same operation relative to its open
  // parent; then the key itself through its own handle. Kept on a stack of
  // its own, so that no depth can exhaust the call stack.
  bool RemoveKeyTree(Level top) {
    std::vector<Level> levels;
    levels.push_back(std::move(top));
    Text name;
    for (;;) {
      Level& level = levels.back();
      if (level.key && level.next > 0) {
        --level.next;
        const HKEY key = level.key;
        if (native::Succeeded(native::EnumerateSubkey(key, level.next, Scratch(), name))) {
          levels.push_back(Level::Opened(OpenGranted(key, name, rights_)));
        }
        continue;
      }
      const bool deleted = level.key && HasRights(level.granted, KeyRights::RemoveKeys) &&
                           native::Succeeded(native::DeleteKey(level.key));
      levels.pop_back();
      if (levels.empty()) return deleted;
    }
  }

  // The subkey whose direct removal failed just now, still open: the next
  // step is nearly always to open it, and this saves opening it again.
  struct TriedSubkey {
    Text name;
    OpenedKey key;
  };

  HKEY root_;
  KeyRights rights_;
  UniqueKey current_;
  KeyRights granted_{};
  mutable TriedSubkey tried_;
  // The counts the last listing of the current key saw, while nothing this
  // object did may have changed them since.
  std::optional<KeyCounts> snapshot_;
  bool notLink_ = false;  // a complete listing of its values showed no link
  RegistryFailure failure_ = RegistryFailure::None;
  bool onePass_ = false;
  bool snapshotListed_ = false;  // the snapshot is a listing's, not a query's
};

// Waits its turn for a while at most: a clean-up that hangs holding it must
// not stop every other; the checks before each deletion hold without it.
class MutexTurn final : public Registry::DeletionTurn {
 public:
  MutexTurn() : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\Volmarin clean-up deletions")) {
    if (!mutex_) return;
    const DWORD waited = WaitForSingleObject(mutex_.get(), 30000);
    owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ~MutexTurn() override {
    if (owned_) ReleaseMutex(mutex_.get());
  }

 private:
  UniqueKernelObject mutex_;
  bool owned_ = false;
};

}  // namespace

WindowsRegistry::WindowsRegistry() : root_(native::OpenCurrentUserRoot()) {}

WindowsRegistry::WindowsRegistry(UniqueKey root) : root_(std::move(root)) {}

Text WindowsRegistry::RootName() {
  Text name;
  if (!root_ || !native::Succeeded(native::QueryKeyName(root_.get(), Scratch(), name, true))) {
    return {};
  }
  return name;
}

std::unique_ptr<Registry::DeletionTurn> WindowsRegistry::TakeDeletionTurn() {
  return std::make_unique<MutexTurn>();
}

std::unique_ptr<RegistryObject> WindowsRegistry::CreateRegistryObject(KeyRights rights) {
  return std::make_unique<WindowsRegistryObject>(root_.get(), rights);
}

}  // namespace volmarin
