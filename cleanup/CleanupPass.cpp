#include "cleanup/CleanupPass.h"

#include "cleanup/Backup.h"
#include "cleanup/KeyTreeRemoval.h"
#include "cleanup/Selection.h"

namespace volmarin {
namespace {

Text KeyPath(int option) {
  Text path(BasePath);
  path += TreeName(option);
  return path;
}

// What a reading just before the pass found and left open, if there was one.
class ReadBefore {
 public:
  ReadBefore(const Selection* read, HeldKeys* held) : read_(read), held_(held) {}

  // The option's place in the reading, or null when it did not choose it.
  const SelectedOption* Option(int option, std::size_t* index = nullptr) const {
    if (!read_) return nullptr;
    for (std::size_t i = 0; i < read_->options.size(); ++i) {
      if (read_->options[i].option != option) continue;
      if (index) *index = i;
      return &read_->options[i];
    }
    return nullptr;
  }

  // The tree's keys as read, each still open; false when it was not read
  // whole or not there.
  bool Tree(int option, const std::vector<SelectedKey>*& keys,
            std::vector<std::unique_ptr<RegistryObject>>*& open) const {
    std::size_t index = 0;
    const SelectedOption* read = Option(option, &index);
    if (!read || read->keys.empty() || index >= held_->trees.size() ||
        held_->trees[index].size() != read->keys.size()) {
      return false;
    }
    keys = &read->keys;
    open = &held_->trees[index];
    return true;
  }

  // The Settings key, open with the rights to delete its values, or null.
  RegistryObject* Settings() const { return held_ ? held_->settings.get() : nullptr; }

  // Whether there was a reading: then only what it read is deleted.
  bool Read() const { return read_ != nullptr; }

  // The value `name` of a value option as the reading found it, or null.
  const NamedValue* Value(int option, TextView name) const {
    const SelectedOption* read = Option(option);
    if (!read) return nullptr;
    for (const SelectedValue& value : read->values) {
      if (value.name == name) return &value.stored;
    }
    return nullptr;
  }

 private:
  const Selection* read_;
  HeldKeys* held_;
};

void RemoveTree(Registry& registry, ResultLog& log, const ReadBefore& before, int option,
                std::vector<ChangedItem>& changed) {
  const std::vector<SelectedKey>* keys = nullptr;
  std::vector<std::unique_ptr<RegistryObject>>* open = nullptr;
  if (before.Tree(option, keys, open)) {
    std::vector<Text> changedKeys;
    DeleteReadTree(registry, log, *keys, *open, changedKeys);
    for (Text& key : changedKeys) changed.push_back({ItemKind::Key, std::move(key)});
  } else if (!before.Read()) {
    DeleteKeyTree(registry, log, KeyPath(option));
  } else {
    // Not there when it was read: one made since is no one's backup.
    const Text path = KeyPath(option);
    if (registry.CreateRegistryObject(KeyRights{})->OpenExistingKey(path)) {
      changed.push_back({ItemKind::Key, path});
    }
    LogResult(log, ItemKind::Key, path, false);
  }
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

namespace {

void RunPass(Registry& registry, ResultLog& log, const OptionStates& options,
             const ReadBefore& before, std::vector<ChangedItem>& changed) {
  const Text settingsPath(SettingsPath);
  // Declared in this order so that the list goes first. The pass itself only
  // lists and deletes values.
  const std::unique_ptr<RegistryObject> own =
      registry.CreateRegistryObject(KeyRights::Read | KeyRights::RemoveValues);
  StringList valueNames = registry.CreateStringList();

  // Only the Settings key is ever made current, and a failed open leaves
  // none current, so a successful open is the one thing to remember. One
  // the reading left open is current already.
  RegistryObject* const held = before.Settings();
  RegistryObject* const reg = held ? held : own.get();
  bool settingsIsCurrent = held != nullptr;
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
  // After a reading, a value goes only while it is as it was read: one it
  // did not find, or that changed since, stays.
  const auto removeReadValue = [&](const Text& name, const NamedValue* read) {
    makeSettingsCurrent();
    // Without a reading, or without a Settings key (none current), the
    // deletion is tried as it is: there is nothing to compare.
    if (!before.Read() || !settingsIsCurrent) {
      removeSettingsValue(name);
      return;
    }
    NamedValue now;
    const bool there = reg->ReadValue(name, now);
    if (read && there && now.type == read->type && now.data == read->data) {
      removeSettingsValue(name);
      return;
    }
    if (there) changed.push_back({ItemKind::Value, name});
    LogResult(log, ItemKind::Value, name, false);
  };

  try {
    if (options.IsChecked(ToolbarSetup)) RemoveTree(registry, log, before, ToolbarSetup, changed);

    if (options.IsChecked(Preferences)) {
      const SelectedOption* read = held ? before.Option(Preferences) : nullptr;
      if (read) {
        // The names as the reading listed them, the spared ones left out.
        for (const SelectedValue& value : read->values) removeReadValue(value.name, &value.stored);
      } else if (!before.Read()) {
        // After a reading that found no settings, none is saved to delete.
        makeSettingsCurrent();
        reg->ListValueNames(valueNames);
        for (std::size_t i = 0; i < valueNames.size(); ++i) {
          if (!IsSparedByPreferences(valueNames[i])) removeSettingsValue(valueNames[i]);
        }
      }
    }

    if (options.IsChecked(WindowState)) RemoveTree(registry, log, before, WindowState, changed);
    if (options.IsChecked(SitesSetup)) RemoveTree(registry, log, before, SitesSetup, changed);

    if (options.IsChecked(SitesFolder)) {
      removeReadValue(u"MainLogDir", before.Value(SitesFolder, u"MainLogDir"));
    }

    if (options.IsChecked(UserData)) {
      removeReadValue(u"UserP", before.Value(UserData, u"UserP"));
      removeReadValue(u"UserN", before.Value(UserData, u"UserN"));
    }
  } catch (const std::exception& caught) {
    LogException(log, caught);
  }
}

}  // namespace

void RunCleanupPass(Registry& registry, ResultLog& log, const OptionStates& options) {
  std::vector<ChangedItem> changed;
  RunPass(registry, log, options, ReadBefore(nullptr, nullptr), changed);
}

std::vector<ChangedItem> RunCleanupPass(Registry& registry, ResultLog& log,
                                        const OptionStates& options, const Selection& read,
                                        HeldKeys& held) {
  std::vector<ChangedItem> changed;
  RunPass(registry, log, options, ReadBefore(&read, &held), changed);
  return changed;
}

std::vector<ChangedItem> RunCleanup(Registry& registry, FileSystem& files, ResultLog& log,
                                    const OptionStates& options, const BackupChoice& backup) {
  if (!backup.enabled) {
    RunCleanupPass(registry, log, options);
    return {};
  }
  // One walk: what the backup reads stays open, and the pass deletes
  // through it once the file has its name.
  Selection read;
  HeldKeys held;
  if (!BackUpBeforeDeleting(registry, options, files, log, backup.folder, read, held)) return {};
  const auto turn = registry.TakeDeletionTurn();
  return RunCleanupPass(registry, log, options, read, held);
}

}  // namespace volmarin
