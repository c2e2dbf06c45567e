#include "cleanup/CleanupPass.h"

#include "cleanup/Backup.h"
#include "cleanup/KeyTreeRemoval.h"
#include "cleanup/ProductPaths.h"
#include "cleanup/Selection.h"

namespace volmarin {
namespace {

// The option's place in the reading, or null when it did not choose it.
const SelectedOption* Chosen(const Selection& read, int option, std::size_t* index = nullptr) {
  for (std::size_t i = 0; i < read.options.size(); ++i) {
    if (read.options[i].option != option) continue;
    if (index) *index = i;
    return &read.options[i];
  }
  return nullptr;
}

// The value `name` of a value option as the reading found it, or null.
const NamedValue* ReadValue(const Selection& read, int option, TextView name) {
  const SelectedOption* chosen = Chosen(read, option);
  if (!chosen) return nullptr;
  for (const SelectedValue& value : chosen->values) {
    if (value.name == name) return &value.stored;
  }
  return nullptr;
}

void RemoveTree(Registry& registry, ResultLog& log, const Selection& read, HeldKeys& held,
                ReadChecks checks, int option, std::vector<ChangedItem>& changed) {
  std::size_t index = 0;
  const SelectedOption* chosen = Chosen(read, option, &index);
  const Text path = OptionRow(option).TreePath();
  const bool whole = chosen && !chosen->keys.empty() && index < held.trees.size() &&
                     held.trees[index].size() == chosen->keys.size();
  if (!whole && checks == ReadChecks::AsRead) {
    // Not there when it was read: one made since is no one's backup.
    const RegistryResult there = registry.CreateRegistryObject(KeyRights{})->OpenExistingKey(path);
    if (there) changed.push_back({ItemKind::Key, path});
    LogResult(log, ItemKind::Key, path, there ? NotAsRead : there);
    return;
  }
  // Without a backup, a tree the reading did not find goes by name.
  const std::vector<SelectedKey> nothingRead;
  std::vector<std::unique_ptr<RegistryObject>> nothingHeld;
  std::vector<Text> changedKeys;
  DeleteKeyTree(registry, log, path, whole ? chosen->keys : nothingRead,
                whole ? held.trees[index] : nothingHeld, changedKeys, checks);
  for (Text& key : changedKeys) changed.push_back({ItemKind::Key, std::move(key)});
}

}  // namespace

std::vector<ChangedItem> RunCleanupPass(Registry& registry, ResultLog& log,
                                        const OptionStates& options, const Selection& read,
                                        HeldKeys& held, ReadChecks checks) {
  std::vector<ChangedItem> changed;
  const Text settingsPath(SettingsPath);
  // Declared in this order so that the list goes first. The pass itself only
  // lists and deletes values.
  const std::unique_ptr<RegistryObject> own =
      registry.CreateRegistryObject(KeyRights::Read | KeyRights::RemoveValues);
  StringList valueNames = registry.CreateStringList();

  // Only the Settings key is ever made current, and a failed open leaves
  // none current, so a successful open is the one thing to remember. One
  // the reading left open is current already.
  RegistryObject* const reg = held.settings ? held.settings.get() : own.get();
  bool settingsIsCurrent = held.settings != nullptr;
  RegistryResult settingsOpened = RegistryStatus::Other;  // why it is not current
  const auto makeSettingsCurrent = [&] {
    if (settingsIsCurrent || !(settingsOpened = reg->OpenExistingKey(settingsPath))) return;
    // A link's one value says where it leads: it is no setting, and a link
    // holds no others.
    if (reg->IsLink()) {
      reg->CloseCurrentKey();
      settingsOpened = RegistryStatus::Missing;
      return;
    }
    settingsIsCurrent = true;
  };
  const auto removeSettingsValue = [&](const Text& name) {
    const RegistryResult removed = reg->RemoveValue(name);
    LogResult(log, ItemKind::Value, name, settingsIsCurrent ? removed : settingsOpened);
  };
  // With a backup, a value goes only while it is as it was read: one it did
  // not find, or that changed since, stays.
  const auto removeReadValue = [&](const Text& name, const NamedValue* stored) {
    makeSettingsCurrent();
    // Without a backup, or without a Settings key (none current), the
    // deletion is tried as it is: there is nothing to compare.
    if (checks == ReadChecks::None || !settingsIsCurrent) {
      removeSettingsValue(name);
      return;
    }
    NamedValue now;
    const RegistryResult there = reg->ReadValue(name, now);
    if (stored && there && now.type == stored->type && now.data == stored->data) {
      removeSettingsValue(name);
      return;
    }
    if (there) changed.push_back({ItemKind::Value, name});
    LogResult(log, ItemKind::Value, name, there ? NotAsRead : there);
  };
  // Every value of Settings the option removes, as the key lists them.
  const auto removeListedValues = [&](int option) {
    const CleanupOptionRow& row = OptionRow(option);
    const SelectedOption* chosen = held.settings ? Chosen(read, option) : nullptr;
    if (chosen) {
      // The names as the reading listed them, the kept ones left out.
      for (const SelectedValue& value : chosen->values) removeReadValue(value.name, &value.stored);
    } else if (checks == ReadChecks::None) {
      // Not read: by name, as the key holds them now. With a backup that
      // found no settings, none is saved to delete.
      makeSettingsCurrent();
      reg->ListValueNames(valueNames);
      for (std::size_t i = 0; i < valueNames.size(); ++i) {
        if (row.RemovesListedValue(valueNames[i])) removeSettingsValue(valueNames[i]);
      }
    }
  };

  try {
    for (int option = 0; option < CleanupOptionCount; ++option) {
      if (!options.IsChecked(option)) continue;
      const CleanupOptionRow& row = OptionRow(option);
      if (row.RemovesTree()) {
        RemoveTree(registry, log, read, held, checks, option, changed);
        continue;
      }
      // What the reading met there without a backup is met at the option's turn.
      if (read.settingsFailedFor == option) std::rethrow_exception(read.settingsFailure);
      if (row.RemovesListedValues()) {
        removeListedValues(option);
        continue;
      }
      for (const TextView name : row.ValueNames()) {
        removeReadValue(Text(name), ReadValue(read, option, name));
      }
    }
  } catch (const std::exception& caught) {
    LogException(log, caught);
  }
  return changed;
}

std::vector<ChangedItem> RunCleanup(Registry& registry, FileSystem& files, ResultLog& log,
                                    const OptionStates& options, const BackupChoice& backup) {
  // One walk: what the reading finds stays open, and the pass deletes
  // through it, once the backup's file, when there is one, has its name.
  Selection read;
  HeldKeys held;
  if (backup.enabled) {
    if (!BackUpBeforeDeleting(registry, options, files, log, backup.folder, read, held)) return {};
  } else {
    read = ReadSelection(registry, options, {ValueData::NamesAndTypes, nullptr, &held});
  }
  const auto turn = registry.TakeDeletionTurn();
  if (turn && !turn->Held()) {
    log.Report({ResultKind::Busy, ItemKind::None, Text(BusyMessage)});
    return {};
  }
  return RunCleanupPass(registry, log, options, read, held,
                        backup.enabled ? ReadChecks::AsRead : ReadChecks::None);
}

}  // namespace volmarin
