/*
 * Opens, lists and removes registry keys and values through the Win32 registry calls, below a root
 * key and with access rights handed to each object. An object holds at most one current key:
 * OpenExistingKey sets it, and the listings and RemoveValue work on it, so a successful open has
 * to come first. RemoveKey instead opens what it needs by path and leaves the current key's handle
 * alone. Both listings and the removal size a buffer from the key's counts and read names through
 * NameAt.
 */
#include "winreg/WindowsRegistry.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace volmarin {

// The pointer casts in the two conversions below rely on both character types having the same
// size.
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
    // The call takes the buffer's capacity here and overwrites it with the name's length, without
    // the terminator, so it is set afresh for each try.
    DWORD length = static_cast<DWORD>(buffer.size());
    const LONG status = enumerate(key, index, buffer.data(), &length);
    if (status == ERROR_SUCCESS) {
      name = TextFromWide({buffer.data(), std::min<std::size_t>(length, buffer.size())});
      return true;
    }
    // Only a short buffer is worth another try; the end of the list and any other failure both
    // return false. Doubling from 257 gives 514, 1028 and so on to 16448, then the cap of 32768,
    // so the loop ends.
    if (status != ERROR_MORE_DATA || buffer.size() >= kLargestNameBuffer) return false;
    buffer.resize(std::min<std::size_t>(buffer.size() * 2, kLargestNameBuffer));
  }
}

struct KeyCounts {
  DWORD subkeys = 0;
  DWORD longestSubkeyName = 0;
  DWORD values = 0;
  DWORD longestValueName = 0;
};

bool QueryCounts(HKEY key, KeyCounts& counts) {
  return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &counts.subkeys,
                          &counts.longestSubkeyName, nullptr, &counts.values,
                          &counts.longestValueName, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

void ListNames(NameEnumerator enumerate, HKEY key, DWORD longestName, StringList& list) {
  // The reported length leaves out the terminator, hence the added one: a longest name of 300
  // gives 301 units, one of 10 gives the minimum of 257.
  std::vector<wchar_t> buffer(std::clamp<DWORD>(longestName + 1, 257, kLargestNameBuffer));
  Text name;
  // Index by index until the registry has no more, so the list is whatever
  // the key holds at the time of listing.
  for (DWORD index = 0; NameAt(enumerate, key, index, buffer, name); ++index) {
    list.push_back(name);
  }
}

class WindowsRegistryObject final : public RegistryObject {
 public:
  WindowsRegistryObject(HKEY root, REGSAM access) : root_(root), access_(access) {}

  bool OpenExistingKey(const Text& path) override {
    const auto [fromRoot, relative] = ApplyBaseRule(path, static_cast<bool>(current_));
    // Opened into a local first: the current key may be the base of this very open, and it stays
    // current if the open fails.
    HKEY opened = nullptr;
    if (RegOpenKeyExW(Base(fromRoot), WideFromText(relative).c_str(), 0, access_, &opened) !=
        ERROR_SUCCESS) {
      return false;
    }
    current_.reset(opened);
    return true;
  }

  void CloseCurrentKey() override { current_.reset(); }

  void ListSubkeyNames(StringList& list) override {
    list.clear();
    KeyCounts counts;
    if (current_ && QueryCounts(current_.get(), counts)) {
      ListNames(EnumerateSubkey, current_.get(), counts.longestSubkeyName, list);
    }
  }

  void ListValueNames(StringList& list) override {
    list.clear();
    KeyCounts counts;
    if (current_ && QueryCounts(current_.get(), counts)) {
      ListNames(EnumerateValue, current_.get(), counts.longestValueName, list);
    }
  }

  bool RemoveKey(const Text& path) override {
    const auto [fromRoot, relative] = ApplyBaseRule(path, static_cast<bool>(current_));
    return RemoveKeyBelow(Base(fromRoot), WideFromText(relative));
  }

  bool RemoveValue(const Text& name) override {
    if (!current_) return false;
    return RegDeleteValueW(current_.get(), WideFromText(name).c_str()) == ERROR_SUCCESS;
  }

 private:
  HKEY Base(bool fromRoot) const { return fromRoot ? root_ : current_.get(); }

  // What is left below the key goes first, silently, from the highest index
  // down, each by this same operation; then the key itself.
  bool RemoveKeyBelow(HKEY base, const std::wstring& relative) {
    {
      HKEY opened = nullptr;
      if (RegOpenKeyExW(base, relative.c_str(), 0, access_, &opened) == ERROR_SUCCESS) {
        const UniqueKey key(opened);
        KeyCounts counts;
        if (QueryCounts(key.get(), counts)) {
          std::vector<wchar_t> buffer(
              std::clamp<DWORD>(counts.longestSubkeyName + 1, 257, kLargestNameBuffer));
          Text name;
          // Removing a subkey moves the later ones down an index. With three subkeys this visits
          // 2, 1, 0; counting upwards would pass some over.
          for (DWORD index = counts.subkeys; index-- > 0;) {
            if (NameAt(EnumerateSubkey, key.get(), index, buffer, name)) {
              RemoveKeyBelow(key.get(), WideFromText(name));
            }
          }
        }
      }
    }
    // Tried even if the key could not be opened above. Windows refuses to delete a key that still
    // has subkeys, so a failure further down, ignored in the loop, still comes back as false from
    // here.
    return RegDeleteKeyW(base, relative.c_str()) == ERROR_SUCCESS;
  }

  // Borrowed, never closed here: the root must stay open as long as this object is used.
  HKEY root_;
  REGSAM access_;
  UniqueKey current_;
};

}  // namespace

std::unique_ptr<RegistryObject> WindowsRegistry::CreateRegistryObject() {
  return std::make_unique<WindowsRegistryObject>(root_, access_);
}

}  // namespace volmarin
