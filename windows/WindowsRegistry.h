#pragma once

#include <windows.h>

#include <string>

#include "cleanup/Registry.h"
#include "windows/UniqueHandle.h"

namespace volmarin {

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
