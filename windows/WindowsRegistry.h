#pragma once

#include <windows.h>

#include <string>

#include "cleanup/Registry.h"
#include "windows/UniqueHandle.h"

namespace volmarin {

// Registry objects over the Windows registry, rooted at the current user or
// at the key given (another user's hive). Every name goes through the
// counted-name calls; every key is opened with only the rights its object's
// work needs.
class WindowsRegistry final : public Registry {
 public:
  WindowsRegistry();
  explicit WindowsRegistry(UniqueKey root);

  using Registry::CreateRegistryObject;
  std::unique_ptr<RegistryObject> CreateRegistryObject(KeyRights rights) override;
  Text RootName() override;
  const NameRule& Names() override;
  NameLimits Limits() override;
  // A mutex of the user's SID in the global namespace, shared by every
  // Volmarin that cleans up that user's settings.
  std::unique_ptr<DeletionTurn> TakeDeletionTurn(const std::function<void()>& waiting) override;

 private:
  UniqueKey root_;
};

}  // namespace volmarin
