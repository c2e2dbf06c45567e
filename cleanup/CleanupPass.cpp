#include "cleanup/CleanupPass.h"

#include "cleanup/KeyTreeRemoval.h"

namespace volmarin {
namespace {

Text KeyPath(int option) {
  Text path(BasePath);
  path += TreeName(option);
  return path;
}

}  // namespace

TextView TreeName(int option) {
  switch (option) {
    case ToolbarSetup:
      return u"Bars";
    case WindowState:
      return u"State";
    case SitesSetup:
      return u"Sites";
    default:
      return {};
  }
}

bool IsSparedByPreferences(TextView name) {
  // Exact, case-sensitive code-unit prefixes.
  return name.starts_with(u"User") || name.starts_with(u"MainLogDir");
}

void RunCleanupPass(Registry& registry, ResultLog& log, const OptionStates& options) {
  const Text settingsPath(SettingsPath);
  // Declared in this order so that the list goes first. The pass itself only
  // lists and deletes values.
  const std::unique_ptr<RegistryObject> reg =
      registry.CreateRegistryObject(KeyRights::Read | KeyRights::RemoveValues);
  StringList valueNames = registry.CreateStringList();

  // Only the Settings key is ever made current, and a failed open leaves
  // none current, so a successful open is the one thing to remember.
  bool settingsIsCurrent = false;
  const auto makeSettingsCurrent = [&] {
    if (settingsIsCurrent || !reg->OpenExistingKey(settingsPath)) return;
    // A link's one value says where it leads: it is no setting, and a link
    // holds no others.
    if (reg->IsLink()) {
      reg->CloseCurrentKey();
      return;
    }
    settingsIsCurrent = true;
  };
  const auto removeSettingsValue = [&](const Text& name) {
    const bool succeeded = reg->RemoveValue(name);
    LogResult(log, ItemKind::Value, name, succeeded);
  };

  try {
    if (options.IsChecked(ToolbarSetup)) DeleteKeyTree(registry, log, KeyPath(ToolbarSetup));

    if (options.IsChecked(Preferences)) {
      makeSettingsCurrent();
      reg->ListValueNames(valueNames);
      for (std::size_t i = 0; i < valueNames.size(); ++i) {
        if (!IsSparedByPreferences(valueNames[i])) removeSettingsValue(valueNames[i]);
      }
    }

    if (options.IsChecked(WindowState)) DeleteKeyTree(registry, log, KeyPath(WindowState));
    if (options.IsChecked(SitesSetup)) DeleteKeyTree(registry, log, KeyPath(SitesSetup));

    if (options.IsChecked(SitesFolder)) {
      makeSettingsCurrent();
      removeSettingsValue(u"MainLogDir");
    }

    if (options.IsChecked(UserData)) {
      makeSettingsCurrent();
      removeSettingsValue(u"UserP");
      removeSettingsValue(u"UserN");
    }
  } catch (const std::exception& caught) {
    LogException(log, caught);
  }
}

}  // namespace volmarin
