#include "cleanup/KeyTreeRemoval.h"

namespace volmarin {

bool DeleteKeyTree(Registry& registry, LogView& log, Text path) {
  // Created before the guard: a failure here is the caller's to report.
  // Declared in this order so that the registry object goes first.
  StringList subkeys = registry.CreateStringList();
  const std::unique_ptr<RegistryObject> reg = registry.CreateRegistryObject();
  try {
    reg->OpenExistingKey(path);
    reg->ListSubkeyNames(subkeys);
    // No handle to this key is held while its children are removed.
    reg->CloseCurrentKey();
    for (std::size_t i = 0; i < subkeys.size(); ++i) {
      Text childPath = path;
      childPath += u'\\';
      childPath += subkeys[i];
      DeleteKeyTree(registry, log, std::move(childPath));
    }
    const bool succeeded = reg->RemoveKey(path);
    LogResult(log, path, succeeded);
  } catch (const std::exception& caught) {
    LogException(log, caught);
  }
  return true;
}

}  // namespace volmarin
