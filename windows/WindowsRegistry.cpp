#include "windows/WindowsRegistry.h"

#include <sddl.h>

#include <algorithm>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cleanup/ValueTypes.h"
#include "windows/LoadedFunction.h"
#include "windows/NativeRegistry.h"
#include "windows/UserAccounts.h"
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

RegistryResult ResultOf(native::Status status) {
  if (native::Succeeded(status)) return {};
  if (status == native::NameNotFound || status == native::PathNotFound ||
      status == native::KeyDeleted) {
    return RegistryStatus::Missing;
  }
  if (status == native::AccessDenied) return RegistryStatus::Denied;
  return {RegistryStatus::Other, static_cast<std::uint32_t>(status)};
}

// The same for the Win32 codes of the calls made through advapi32.
RegistryResult ResultOfWin32(LSTATUS status) {
  switch (status) {
    case ERROR_SUCCESS:
      return {};
    case ERROR_KEY_DELETED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return RegistryStatus::Missing;
    case ERROR_ACCESS_DENIED:
      return RegistryStatus::Denied;
    default:
      return {RegistryStatus::Other, static_cast<std::uint32_t>(status)};
  }
}

// Creates (or opens) the ordinary key `name` below `base`, an existing link
// as itself; volatile below a volatile key, where the registry makes no
// other kind.
native::Status CreateOrdinaryKey(HANDLE base, TextView name, ACCESS_MASK access, UniqueKey& key,
                                 bool& created) {
  const native::Status status =
      native::CreateKey(base, name, access, 0, key, /*openLink=*/true, &created);
  if (status != native::ChildMustBeVolatile) return status;
  return native::CreateKey(base, name, access, REG_OPTION_VOLATILE, key, /*openLink=*/true,
                           &created);
}

// `failure`, when given, tells why the last attempt failed.
OpenedKey OpenGranted(HANDLE base, TextView relative, KeyRights wanted,
                      RegistryResult* failure = nullptr) {
  native::Status status = native::NotAvailable;
  if (base) {
    const KeyRightsToTry choices = RightsToTry(wanted);
    for (int i = 0; i < choices.count; ++i) {
      UniqueKey key;
      status = native::OpenKey(base, relative, AccessFor(choices.rights[i]), key);
      if (native::Succeeded(status)) {
        if (failure) *failure = {};
        return {std::move(key), choices.rights[i]};
      }
      if (status != native::AccessDenied) break;  // missing, or a name the registry refuses
    }
  }
  if (failure) *failure = base ? ResultOf(status) : RegistryStatus::Other;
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
// `failure`, when given, tells why it failed.
OpenedKey OpenWay(HANDLE base, TextView relative, KeyRights wanted,
                  RegistryResult* failure = nullptr) {
  if (failure) *failure = RegistryStatus::Other;  // a path past the limit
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
      if (failure) *failure = ResultOf(status);
      return {};
    }
    if (KeyIsLink(next.get())) {
      if (failure) *failure = RegistryStatus::IsLink;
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

RegistryResult QueryCounts(HKEY key, KeyCounts& counts) {
  return ResultOfWin32(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &counts.subkeys, nullptr,
                                        nullptr, &counts.values, nullptr, nullptr, nullptr,
                                        &counts.lastWrite));
}

KeyState StateOf(const KeyCounts& counts) {
  return {counts.subkeys, counts.values,
          (static_cast<std::uint64_t>(counts.lastWrite.dwHighDateTime) << 32) |
              counts.lastWrite.dwLowDateTime};
}

KeyCounts CountsOf(const KeyState& state) {
  KeyCounts counts{state.subkeys, state.values, {}};
  counts.lastWrite.dwLowDateTime = static_cast<DWORD>(state.lastWrite);
  counts.lastWrite.dwHighDateTime = static_cast<DWORD>(state.lastWrite >> 32);
  return counts;
}

const Text& NameOf(const Text& name) { return name; }
const Text& NameOf(const NamedValue& value) { return value.name; }

// Reads the first `count` entries, one by one, until one is not there.
template <typename Entry, typename ReadAt>
RegistryResult ReadEntries(DWORD count, std::vector<Entry>& list, ReadAt readAt) {
  Entry entry{};
  for (DWORD index = 0; index < count; ++index) {
    const native::Status status = readAt(index, entry);
    if (!native::Succeeded(status)) {
      // Fewer than counted: changed meanwhile.
      return status == native::NoMoreEntries ? RegistryResult() : ResultOf(status);
    }
    list.push_back(entry);
  }
  return {};
}

template <typename Entry>
void DropRepeatedNames(std::vector<Entry>& list) {
  std::unordered_set<Text> seen;
  std::erase_if(list, [&seen](const Entry& e) { return !seen.insert(NameOf(e)).second; });
}

// Lists the counted indexes of the subkeys and values asked for, one by
// one. Another program adding or removing entries meanwhile shifts the
// indexes, which would list an entry twice or pass one over: the listings
// are taken again while the key changes under them, and a last one taken
// while it still changes holds no name twice. Nothing to list under the
// counts taken first needs no second look: the empty listing is exact at
// that moment. In one pass, there is no look after it: the counts taken
// before are its state, for whoever compares them with the key's later.
RegistryResult ListEntries(HKEY key, const KeyReading& what, KeyContents& contents) {
  constexpr int kAttempts = 3;
  const bool values = what.values != ValuesRead::None;
  const bool withoutData = what.values != ValuesRead::WithData;
  KeyCounts before;
  if (what.stateNow) {
    before = CountsOf(*what.stateNow);
  } else if (const RegistryResult queried = QueryCounts(key, before); !queried) {
    return queried;
  }
  if ((!what.subkeys || before.subkeys == 0) && (!values || before.values == 0)) {
    contents.state = StateOf(before);
    return {};
  }
  for (int attempt = 1;; ++attempt) {
    contents.subkeys.clear();
    contents.values.clear();
    RegistryResult complete;
    if (what.subkeys) {
      complete = ReadEntries(before.subkeys, contents.subkeys, [key](DWORD index, Text& name) {
        return native::EnumerateSubkey(key, index, Scratch(), name);
      });
    }
    if (complete && values) {
      complete = ReadEntries(
          before.values, contents.values, [key, withoutData](DWORD index, NamedValue& value) {
            return native::EnumerateValue(key, index, Scratch(), value, withoutData);
          });
    }
    if (!complete) return complete;
    if (what.onePass) {
      contents.state = StateOf(before);
      return complete;
    }
    KeyCounts after;
    if (const RegistryResult queried = QueryCounts(key, after); !queried) return queried;
    if (after.Unchanged(before)) {
      contents.state = StateOf(after);
      return complete;
    }
    if (attempt == kAttempts) {
      DropRepeatedNames(contents.subkeys);
      DropRepeatedNames(contents.values);
      return complete;
    }
    before = after;
  }
}

class WindowsRegistryObject final : public RegistryObject {
 public:
  WindowsRegistryObject(HKEY root, KeyRights rights) : root_(root), rights_(rights) {}

  RegistryResult OpenExistingKey(const Text& path) override {
    const auto [fromRoot, relative] = ApplyBaseRule(path, static_cast<bool>(current_));
    RegistryResult failure;
    OpenedKey opened = OpenWay(Base(fromRoot), relative, rights_, &failure);
    return opened ? Open(std::move(opened)) : failure;
  }

  RegistryResult OpenExistingSubkey(const RegistryObject& parent, const Text& name) override {
    const auto& parentObject = static_cast<const WindowsRegistryObject&>(parent);
    const HKEY parentKey = parentObject.current_.get();
    if (!parentKey || !IsOneName(name)) return RegistryStatus::Other;
    RegistryResult failure;
    OpenedKey opened = OpenGranted(parentKey, name, rights_, &failure);
    return opened ? Open(std::move(opened)) : failure;
  }

  void CloseCurrentKey() override { current_.reset(); }

  RegistryResult ReadContents(const KeyReading& what, KeyContents& contents) override {
    contents.state.reset();
    contents.subkeys.clear();
    contents.values.clear();
    contents.isLink = false;
    const bool listing = what.subkeys || what.values != ValuesRead::None;
    const RegistryResult readable = Readable();
    RegistryResult read = readable;
    if (read && listing) read = ListEntries(current_.get(), what, contents);
    if (what.link && readable) {
      // A link holds its target in a value of the link type: without one in
      // a whole listing, the key is no link, as asking right then would find.
      const bool noLinkValue = read && what.values != ValuesRead::None &&
                               std::none_of(contents.values.begin(), contents.values.end(),
                                            [](const NamedValue& v) { return v.type == LinkType; });
      contents.isLink = !noLinkValue && KeyIsLink(current_.get());
    }
    return read;
  }

  RegistryResult ReadValue(const Text& name, NamedValue& value) override {
    if (const RegistryResult readable = Readable(); !readable) return readable;
    return ResultOf(native::QueryValue(current_.get(), name, Scratch(), value));
  }

  RegistryResult StoredName(Text& name) override {
    if (!current_) return RegistryStatus::Other;
    return ResultOf(native::QueryKeyName(current_.get(), Scratch(), name, false));
  }

  bool Granted(KeyRights rights) const override { return current_ && HasRights(granted_, rights); }

  RegistryResult CreateKey(const Text& path, bool& created) override {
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
      const native::Status status = CreateOrdinaryKey(
          base, name, AccessFor(rights_) | (last ? 0 : KEY_QUERY_VALUE), next, created);
      if (!native::Succeeded(status)) return ResultOf(status);
      if (!last && !created && KeyIsLink(next.get())) return RegistryStatus::IsLink;
      if (last) return Open({std::move(next), rights_});
      parent = std::move(next);
      base = parent.get();
      start = end + 1;
    }
  }

  RegistryResult CreateSubkey(const RegistryObject& parent, const Text& name,
                              bool& created) override {
    created = false;
    const auto& parentObject = static_cast<const WindowsRegistryObject&>(parent);
    const HKEY parentKey = parentObject.current_.get();
    if (!parentKey || !IsOneName(name)) return RegistryStatus::Other;
    // Windows refuses a subkey through a handle without the right to make
    // one; Wine does not ask.
    if (!parentObject.Granted(KeyRights::Write)) return RegistryStatus::Denied;
    UniqueKey key;
    const native::Status status =
        CreateOrdinaryKey(parentKey, name, AccessFor(rights_), key, created);
    if (!native::Succeeded(status)) return ResultOf(status);
    return Open({std::move(key), rights_});
  }

  RegistryResult CreateLinkSubkey(const RegistryObject& parent, const Text& name,
                                  const Text& target, bool& created) override {
    created = false;
    const auto& parentObject = static_cast<const WindowsRegistryObject&>(parent);
    const HKEY parentKey = parentObject.current_.get();
    if (!parentKey || !IsOneName(name)) return RegistryStatus::Other;
    if (!parentObject.Granted(KeyRights::Write)) return RegistryStatus::Denied;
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
      RegistryResult failure;
      OpenedKey existing = OpenGranted(parentKey, name, rights_, &failure);
      if (!existing) return failure;
      if (const RegistryResult opened = Open(std::move(existing)); !opened) return opened;
      if (!IsLink()) return RegistryStatus::Other;
    } else if (!native::Succeeded(status)) {
      return ResultOf(status);
    } else if (const RegistryResult opened = Open({std::move(key), rights_}); !opened) {
      return opened;
    }
    const std::wstring destination = WideFromText(target);
    return ResultOf(native::SetValue(current_.get(), LinkValueName, LinkType,
                                     reinterpret_cast<const std::uint8_t*>(destination.data()),
                                     destination.size() * sizeof(wchar_t)));
  }

  RegistryResult WriteValue(const NamedValue& value) override {
    if (!current_) return RegistryStatus::Other;
    if (!HasRights(granted_, KeyRights::Write)) return RegistryStatus::Denied;
    return ResultOf(native::SetValue(current_.get(), value.name, value.type, value.data.data(),
                                     value.data.size()));
  }

  RegistryResult RemoveKey(const Text& path) override {
    const auto [fromRoot, relative] = ApplyBaseRule(path, static_cast<bool>(current_));
    if (!fromRoot && relative.empty()) {
      // The current key itself: its own handle serves, as opening it again
      // would. Nearly always nothing is left below it, so it is tried first.
      if (!current_) return RegistryStatus::Other;
      if (HasRights(granted_, KeyRights::RemoveKeys) &&
          native::Succeeded(native::DeleteKey(current_.get()))) {
        return {};
      }
      return RemoveKeyTree(RemovalFrame::Borrowed(current_.get(), granted_));
    }
    RegistryResult failure;
    OpenedKey top = OpenWay(Base(fromRoot), relative, rights_, &failure);
    if (!top) return failure;
    return RemoveKeyTree(RemovalFrame::Opened(std::move(top)));
  }

  RegistryResult RemoveSubkey(const RegistryObject& parent, const Text& name) override {
    const HKEY parentKey = static_cast<const WindowsRegistryObject&>(parent).current_.get();
    if (!parentKey || !IsOneName(name)) return RegistryStatus::Other;
    RegistryResult failure;
    OpenedKey top = OpenGranted(parentKey, name, rights_, &failure);
    if (!top) return failure;
    return RemoveKeyTree(RemovalFrame::Opened(std::move(top)));
  }

  RegistryResult RemoveEmptySubkey(const Text& name,
                                   std::unique_ptr<RegistryObject>* stays) override {
    if (!current_ || !IsOneName(name)) return RegistryStatus::Other;
    RegistryResult failure;
    OpenedKey child = OpenGranted(current_.get(), name, rights_, &failure);
    if (!child) return failure;
    RegistryResult deleted = RegistryStatus::Denied;
    if (HasRights(child.granted, KeyRights::RemoveKeys)) {
      deleted = ResultOf(native::DeleteKey(child.key.get()));
      if (deleted) return deleted;
    }
    // Nearly always the next step is to enter it, which this open serves.
    // Without the memory for it, it is opened again when entered.
    if (stays) {
      stays->reset(new (std::nothrow) WindowsRegistryObject(root_, rights_));
      if (*stays) static_cast<WindowsRegistryObject&>(**stays).Open(std::move(child));
    }
    return deleted;
  }

  RegistryResult RemoveValue(const Text& name) override {
    if (!current_) return RegistryStatus::Other;
    if (!HasRights(granted_, KeyRights::RemoveValues)) {
      // A value that is not there is missing whatever the rights.
      NamedValue value;
      return HasRights(granted_, KeyRights::Read) &&
                     native::QueryValue(current_.get(), name, Scratch(), value) ==
                         native::NameNotFound
                 ? RegistryStatus::Missing
                 : RegistryStatus::Denied;
    }
    return ResultOf(native::DeleteValue(current_.get(), name));
  }

  RegistryResult RemoveCurrentKey() override {
    if (!current_) return RegistryStatus::Other;
    if (!HasRights(granted_, KeyRights::RemoveKeys)) return RegistryStatus::Denied;
    return ResultOf(native::DeleteKey(current_.get()));
  }

  RegistryResult QueryState(KeyState& state) override {
    KeyCounts counts;
    if (!current_) return RegistryStatus::Other;
    if (const RegistryResult queried = QueryCounts(current_.get(), counts); !queried) {
      return queried;
    }
    state = StateOf(counts);
    return {};
  }

 private:
  HKEY Base(bool fromRoot) const { return fromRoot ? root_ : current_.get(); }

  RegistryResult Readable() const {
    if (!current_) return RegistryStatus::Other;
    return HasRights(granted_, KeyRights::Read) ? RegistryResult() : RegistryStatus::Denied;
  }

  RegistryResult Open(OpenedKey opened) {
    if (!opened) return RegistryStatus::Other;
    current_ = std::move(opened.key);
    granted_ = opened.granted;
    return {};
  }

  // One key on the way down a silent removal.
  struct RemovalFrame {
    UniqueKey owned;  // empty when it could not be opened, or is borrowed
    HKEY key;         // null when it could not be opened
    KeyRights granted;
    DWORD next;  // subkeys still to look at, from the highest index down

    static RemovalFrame Borrowed(HKEY key, KeyRights granted) {
      return RemovalFrame{UniqueKey(), key, granted, SubkeyCount(key, granted)};
    }
    static RemovalFrame Opened(OpenedKey opened) {
      const HKEY key = opened.key.get();
      return RemovalFrame{std::move(opened.key), key, opened.granted,
                          SubkeyCount(key, opened.granted)};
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
  RegistryResult RemoveKeyTree(RemovalFrame top) {
    std::vector<RemovalFrame> levels;
    levels.push_back(std::move(top));
    Text name;
    for (;;) {
      RemovalFrame& level = levels.back();
      if (level.key && level.next > 0) {
        --level.next;
        const HKEY key = level.key;
        if (native::Succeeded(native::EnumerateSubkey(key, level.next, Scratch(), name))) {
          levels.push_back(RemovalFrame::Opened(OpenGranted(key, name, rights_)));
        }
        continue;
      }
      RegistryResult deleted = RegistryStatus::Other;  // could not be opened
      if (level.key) {
        deleted = HasRights(level.granted, KeyRights::RemoveKeys)
                      ? ResultOf(native::DeleteKey(level.key))
                      : RegistryStatus::Denied;
      }
      levels.pop_back();
      if (levels.empty()) return deleted;
    }
  }

  HKEY root_;
  KeyRights rights_;
  UniqueKey current_;
  KeyRights granted_{};
};

// One turn per user: a mutex in the global namespace named by the user's
// SID, so that the user's own window and an administrator's run for that
// user (a service's session is another) share it. Whoever makes it lets
// SYSTEM, Administrators and that user take it, and nobody else. A turn not
// had within the wait is not taken at all: the clean-up deletes nothing. An
// abandoned one, which a killed clean-up left, is had.
class MutexTurn final : public Registry::DeletionTurn {
 public:
  MutexTurn(const std::wstring& sid, const std::function<void()>& waiting) {
    const std::wstring name = L"Global\\Volmarin clean-up of " + sid;
    const std::wstring rules = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100001;;;" + sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1,
                                                         &descriptor, nullptr);
    const UniqueLocalMemory ownedDescriptor(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    mutex_ =
        UniqueKernelObject(CreateMutexW(descriptor ? &attributes : nullptr, FALSE, name.c_str()));
    // Made by another with other rights: taken with only what waiting needs.
    if (!mutex_) {
      mutex_ =
          UniqueKernelObject(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str()));
    }
    if (!mutex_) return;
    DWORD waited = WaitForSingleObject(mutex_.get(), 0);
    if (waited == WAIT_TIMEOUT) {
      waiting();
      waited = WaitForSingleObject(mutex_.get(), 30000);
    }
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ~MutexTurn() override {
    if (held_) ReleaseMutex(mutex_.get());
  }

  bool Held() const override { return held_; }

 private:
  UniqueKernelObject mutex_;
  bool held_ = false;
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

const NameRule& WindowsRegistry::Names() {
  static const NameRule rule(native::UpperCase);
  return rule;
}

NameLimits WindowsRegistry::Limits() {
  // Wine takes a key name one unit longer than Windows does (measured under
  // Wine 8: 256 units made, 257 refused; values 16,383 alike).
  static const bool wine = LoadedFunction<const char*(CDECL*)()>(GetModuleHandleW(L"ntdll.dll"),
                                                                 "wine_get_version") != nullptr;
  return {wine ? 256u : 255u, 16383};
}

std::unique_ptr<Registry::DeletionTurn> WindowsRegistry::TakeDeletionTurn(
    const std::function<void()>& waiting) {
  // The root is \\REGISTRY\\USER\\SID, the user's hive.
  const Text root = RootName();
  const std::size_t separator = root.rfind(u'\\');
  const Text sid = separator == Text::npos ? CurrentAccountSid() : root.substr(separator + 1);
  return std::make_unique<MutexTurn>(WideFromText(sid), waiting);
}

std::unique_ptr<RegistryObject> WindowsRegistry::CreateRegistryObject(KeyRights rights) {
  return std::make_unique<WindowsRegistryObject>(root_.get(), rights);
}

}  // namespace volmarin
