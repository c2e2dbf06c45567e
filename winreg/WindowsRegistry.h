#pragma once

#include <windows.h>

#include <string>
#include <utility>

#include "cleanup/Registry.h"

namespace volmarin {

// Owns one open registry key; predefined root keys are never owned.
class UniqueKey {
 public:
  UniqueKey() = default;
  explicit UniqueKey(HKEY key) : key_(key) {}
  UniqueKey(UniqueKey&& other) noexcept : key_(other.release()) {}
  UniqueKey& operator=(UniqueKey&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueKey(const UniqueKey&) = delete;
  UniqueKey& operator=(const UniqueKey&) = delete;
  ~UniqueKey() { reset(); }

  HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }
  HKEY release() { return std::exchange(key_, nullptr); }
  void reset(HKEY key = nullptr) {
    if (key_) RegCloseKey(key_);
    key_ = key;
  }

 private:
  HKEY key_ = nullptr;
};

std::wstring WideFromText(TextView text);
Text TextFromWide(std::wstring_view text);

// Deletes the key an open handle stands for; fails while it has subkeys.
// Deleting by handle is what keeps a symbolic link from being followed.
bool DeleteOpenKey(HKEY key);

// Registry objects over the Windows registry, rooted at the current user.
class WindowsRegistry final : public Registry {
 public:
  explicit WindowsRegistry(HKEY root = HKEY_CURRENT_USER, REGSAM access = KEY_ALL_ACCESS)
      : root_(root), access_(access) {}

  std::unique_ptr<RegistryObject> CreateRegistryObject() override;

 private:
  HKEY root_;
  REGSAM access_;
};

}  // namespace volmarin
