#include "windows/WindowsRegistry.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

namespace volmarin {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows names are UTF-16 code units");

std::wstring WideFromText(TextView text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

Text TextFromWide(std::wstring_view text) {
  return Text(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

namespace {

// Large enough for any value name (16,383) and its terminator.
constexpr DWORD kLargestNameBuffer = 32768;

using NameEnumerator = LONG (*)(HKEY, DWORD, LPWSTR, LPDWORD);

LONG EnumerateSubkey(HKEY key, DWORD index, LPWSTR name, LPDWORD length) {
  return RegEnumKeyExW(key, index, name, length, nullptr, nullptr, nullptr, nullptr);
}

LONG EnumerateValue(HKEY key, DWORD index, LPWSTR name, LPDWORD length) {
  return RegEnumValueW(key, index, name, length, nullptr, nullptr, nullptr, nullptr);
}

// Reads the name at one index, growing the buffer when the registry says it
// is too small (a longer name may have appeared since it was sized).
bool NameAt(NameEnumerator enumerate, HKEY key, DWORD index, std::vector<wchar_t>& buffer,
            Text& name) {
  for (;;) {
    DWORD length = static_cast<DWORD>(buffer.size());
    const LONG status = enumerate(key, index, buffer.data(), &length);
    if (status == ERROR_SUCCESS) {
      name = TextFromWide({buffer.data(), std::min<std::size_t>(length, buffer.size())});
      return true;
    }
    if (status != ERROR_MORE_DATA || buffer.size() >= kLargestNameBuffer) return false;
    buffer.resize(std::min<std::size_t>(buffer.size() * 2, kLargestNameBuffer));
  }
}

struct KeyCounts {
  DWORD subkeys = 0;
  DWORD longestSubkeyName = 0;
  DWORD values = 0;
  DWORD longestValueName = 0;
  FILETIME lastWrite{};

  bool Unchanged(const KeyCounts& other) const {
    return subkeys == other.subkeys && values == other.values &&
           CompareFileTime(&lastWrite, &other.lastWrite) == 0;
  }
};

bool QueryCounts(HKEY key, KeyCounts& counts) {
  return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &counts.subkeys,
                          &counts.longestSubkeyName, nullptr, &counts.values,
                          &counts.longestValueName, nullptr, nullptr,
                          &counts.lastWrite) == ERROR_SUCCESS;
}

void RemoveRepeatedNames(StringList& list) {
  std::unordered_set<Text> seen;
  std::erase_if(list, [&seen](const Text& name) { return !seen.insert(name).second; });
}

// Lists the counted indexes, one by one. Another program adding or removing
// names meanwhile shifts the indexes, which would list a name twice or pass
// one over: the listing is taken again while the key changes under it, and
// a last one taken while it still changes holds no name twice.
void ListNames(NameEnumerator enumerate, HKEY key, StringList& list) {
  constexpr int kAttempts = 3;
  std::vector<wchar_t> buffer(257);
  Text name;
  KeyCounts before;
  if (!QueryCounts(key, before)) return;
  for (int attempt = 1;; ++attempt) {
    const bool subkeys = enumerate == EnumerateSubkey;
    const DWORD longest = subkeys ? before.longestSubkeyName : before.longestValueName;
    if (buffer.size() < longest + 1) {
      buffer.resize(std::min<DWORD>(longest + 1, kLargestNameBuffer));
    }
    list.clear();
    const DWORD count = subkeys ? before.subkeys : before.values;
    for (DWORD index = 0; index < count && NameAt(enumerate, key, index, buffer, name); ++index) {
      list.push_back(name);
    }
    KeyCounts after;
    if (!QueryCounts(key, after) || after.Unchanged(before)) return;
    if (attempt == kAttempts) {
      RemoveRepeatedNames(list);
      return;
    }
    before = after;
  }
}

// Opens a key as itself: a symbolic link is opened as the link, never as
// what it points to.
UniqueKey OpenWithoutFollowing(HKEY base, const std::wstring& relative, REGSAM access) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(base, relative.c_str(), REG_OPTION_OPEN_LINK, access, &opened) !=
      ERROR_SUCCESS) {
    return {};
  }
  return UniqueKey(opened);
}

bool DeleteKeyWithoutFollowing(HKEY base, const std::wstring& relative) {
  const UniqueKey key = OpenWithoutFollowing(base, relative, DELETE);
  return key && DeleteOpenKey(key.get());
}

class WindowsRegistryObject final : public RegistryObject {
 public:
  WindowsRegistryObject(HKEY root, REGSAM access) : root_(root), access_(access) {}

  bool OpenExistingKey(const Text& path) override {
    const auto [fromRoot, relative] = ApplyBaseRule(path, static_cast<bool>(current_));
    return Open(Base(fromRoot), WideFromText(relative));
  }

  bool OpenExistingSubkey(const RegistryObject& parent, const Text& name) override {
    const auto& parentObject = static_cast<const WindowsRegistryObject&>(parent);
    const HKEY parentKey = parentObject.current_.get();
    if (!parentKey || name.empty()) return false;
    std::wstring wideName = WideFromText(name);
    if (parentObject.tried_.key && parentObject.tried_.name == wideName) {
      current_ = std::move(parentObject.tried_.key);
      parentObject.tried_ = {};
      return true;
    }
    return Open(parentKey, wideName);
  }

  void CloseCurrentKey() override {
    tried_ = {};
    current_.reset();
  }

  void ListSubkeyNames(StringList& list) override {
    list.clear();
    if (current_) ListNames(EnumerateSubkey, current_.get(), list);
  }

  void ListValueNames(StringList& list) override {
    list.clear();
    if (current_) ListNames(EnumerateValue, current_.get(), list);
  }

  bool RemoveKey(const Text& path) override {
    const auto [fromRoot, relative] = ApplyBaseRule(path, static_cast<bool>(current_));
    tried_ = {};
    if (!fromRoot && relative.empty()) {
      // The current key itself: its own handle serves, as opening it again
      // would. Nearly always nothing is left below it, so it is tried first.
      if (DeleteOpenKey(current_.get())) return true;
      return RemoveKeyTree(
          Level{UniqueKey(), current_.get(), nullptr, {}, SubkeyCount(current_.get())});
    }
    return RemoveKeyBelow(Base(fromRoot), WideFromText(relative));
  }

  bool RemoveEmptySubkey(const Text& name) override {
    tried_ = {};
    if (!current_ || name.empty()) return false;
    std::wstring wideName = WideFromText(name);
    UniqueKey child = OpenWithoutFollowing(current_.get(), wideName, access_);
    if (!child) return DeleteKeyWithoutFollowing(current_.get(), wideName);
    if (DeleteOpenKey(child.get())) return true;
    tried_ = {std::move(wideName), std::move(child)};
    return false;
  }

  bool RemoveValue(const Text& name) override {
    if (!current_) return false;
    return RegDeleteValueW(current_.get(), WideFromText(name).c_str()) == ERROR_SUCCESS;
  }

 private:
  HKEY Base(bool fromRoot) const { return fromRoot ? root_ : current_.get(); }

  bool Open(HKEY base, const std::wstring& relative) {
    UniqueKey key = OpenWithoutFollowing(base, relative, access_);
    if (!key) return false;
    tried_ = {};
    current_ = std::move(key);
    return true;
  }

  // What is left below the key goes first, silently: each key's subkeys from
  // the highest index down, each by this same operation relative to its open
  // parent; then the key itself. Kept on a stack of its own, so that no depth
  // can exhaust the call stack.
  bool RemoveKeyBelow(HKEY base, const std::wstring& relative) {
    return RemoveKeyTree(OpenLevel(base, relative));
  }

  struct Level {
    UniqueKey owned;  // empty when it could not be opened, or is borrowed
    HKEY key;         // null when it could not be opened
    HKEY parent;
    std::wstring name;
    DWORD next;
  };

  Level OpenLevel(HKEY parent, std::wstring name) const {
    UniqueKey owned = OpenWithoutFollowing(parent, name, access_);
    const HKEY key = owned.get();
    return Level{std::move(owned), key, parent, std::move(name), SubkeyCount(key)};
  }

  static DWORD SubkeyCount(HKEY key) {
    KeyCounts counts;
    return key && QueryCounts(key, counts) ? counts.subkeys : 0;
  }

  bool RemoveKeyTree(Level top) {
    std::vector<wchar_t> buffer(257);
    std::vector<Level> levels;
    levels.push_back(std::move(top));
    Text name;
    for (;;) {
      Level& level = levels.back();
      if (level.key && level.next > 0) {
        --level.next;
        const HKEY key = level.key;
        if (NameAt(EnumerateSubkey, key, level.next, buffer, name)) {
          levels.push_back(OpenLevel(key, WideFromText(name)));
        }
        continue;
      }
      // An open key is deleted through its own handle; one that could not be
      // opened with full access may still be deletable.
      const bool deleted = level.key ? DeleteOpenKey(level.key)
                                     : DeleteKeyWithoutFollowing(level.parent, level.name);
      levels.pop_back();
      if (levels.empty()) return deleted;
    }
  }

  // The subkey whose direct removal failed just now, still open: the next
  // step is nearly always to open it, and this saves opening it again.
  struct TriedSubkey {
    std::wstring name;
    UniqueKey key;
  };

  HKEY root_;
  REGSAM access_;
  UniqueKey current_;
  mutable TriedSubkey tried_;
};

}  // namespace

bool DeleteOpenKey(HKEY key) {
  using NtDeleteKeyFunction = LONG(NTAPI*)(HANDLE);
  static const auto ntDeleteKey = reinterpret_cast<NtDeleteKeyFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDeleteKey")));
  return ntDeleteKey && ntDeleteKey(key) >= 0;
}

std::unique_ptr<RegistryObject> WindowsRegistry::CreateRegistryObject() {
  return std::make_unique<WindowsRegistryObject>(root_, access_);
}

}  // namespace volmarin
