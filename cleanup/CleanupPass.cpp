#include "cleanup/CleanupPass.h"

#include "cleanup/KeyTreeRemoval.h"
#include "cleanup/ProductWords.h"
#include "cleanup/Snapshot.h"

namespace volmarin {
namespace {

// The option's place in the reading, or null when it did not choose it.
template <typename Reading>
auto Chosen(Reading& read, int option) -> decltype(&read.options.front()) {
  for (auto& chosen : read.options) {
    if (chosen.option == option) return &chosen;
  }
  return nullptr;
}

// The value `name` of a value option as the reading found it, or null.
const NamedValue* ValueAsRead(const Snapshot& read, int option, TextView name) {
  const SnapshotOption* chosen = Chosen(read, option);
  if (!chosen) return nullptr;
  for (const SnapshotValue& value : chosen->values) {
    if (value.name == name) return &value.stored;
  }
  return nullptr;
}

// The pass's own registry object and string list, and the Settings key on
// it: made current when a value option first needs it, or already current
// where a reading left it open.
class SettingsKey {
 public:
  // Created in this order, so that the list goes first. The pass itself
  // only lists and deletes values.
  SettingsKey(Registry& registry, RegistryObject* held)
      : own_(registry.CreateRegistryObject(KeyRights::Read | KeyRights::RemoveValues)),
        names_(registry.CreateStringList()),
        reg_(held ? held : own_.get()),
        isCurrent_(held != nullptr) {}

  // Only the Settings key is ever made current, and a failed open leaves
  // none current, so a successful open is the one thing to remember. A
  // failed one writes no line of its own: it shows in those that follow.
  void MakeCurrent() {
    if (isCurrent_ || !(opened_ = reg_->OpenExistingKey(Text(SettingsPath)))) return;
    // A link's one value says where it leads: it is no setting, and a link
    // holds no others.
    if (reg_->IsLink()) {
      reg_->CloseCurrentKey();
      opened_ = RegistryStatus::Missing;
      return;
    }
    isCurrent_ = true;
  }
  bool IsCurrent() const { return isCurrent_; }

  // The names of its values as it holds them now; none when it is not current.
  const StringList& ValueNames() {
    reg_->ListValueNames(names_);
    return names_;
  }
  RegistryResult Read(const Text& name, NamedValue& value) { return reg_->ReadValue(name, value); }

  // Every value the pass deletes goes here, with its line.
  void Remove(ResultLog& log, const Text& name) {
    if (log.MustStop()) return;
    const RegistryResult removed = reg_->RemoveValue(name);
    LogResult(log, ItemKind::Value, name, isCurrent_ ? removed : opened_);
  }

 private:
  std::unique_ptr<RegistryObject> own_;
  StringList names_;
  RegistryObject* reg_;
  bool isCurrent_;
  RegistryResult opened_ = RegistryStatus::Other;  // why it is not current
};

// A tree as it was read: only what is still as read goes.
void RemoveReadTree(Registry& registry, ResultLog& log, Snapshot& read, int option,
                    std::vector<ChangedItem>& changed) {
  SnapshotOption* chosen = Chosen(read, option);
  if (!chosen || chosen->keys.empty()) {
    // Not there when it was read: one made since is no one's backup.
    const Text path = OptionRow(option).TreePath();
    const RegistryResult there = registry.CreateRegistryObject(KeyRights{})->OpenExistingKey(path);
    if (there) changed.push_back({ItemKind::Key, path});
    LogResult(log, ItemKind::Key, path, there ? NotAsRead : there);
    return;
  }
  std::vector<Text> changedKeys;
  DeleteKeyTree(registry, log, chosen->keys, changedKeys);
  for (Text& key : changedKeys) changed.push_back({ItemKind::Key, std::move(key)});
}

}  // namespace

void RunCleanupPass(Registry& registry, ResultLog& log, const OptionStates& options) {
  SettingsKey settings(registry, nullptr);
  try {
    for (int option = 0; option < CleanupOptionCount; ++option) {
      if (!options.IsChecked(option)) continue;
      const CleanupOptionRow& row = OptionRow(option);
      if (row.RemovesTree()) {
        DeleteKeyTree(registry, log, row.TreePath());
        continue;
      }
      settings.MakeCurrent();
      if (row.RemovesListedValues()) {
        // A snapshot: deleting values does not change it.
        const StringList& names = settings.ValueNames();
        for (const Text& name : names) {
          if (row.RemovesListedValue(name)) settings.Remove(log, name);
        }
        continue;
      }
      for (const TextView name : row.ValueNames()) settings.Remove(log, Text(name));
    }
  } catch (const std::exception& caught) {
    LogException(log, caught);
  }
}

std::vector<ChangedItem> RunCleanupPass(Registry& registry, ResultLog& log,
                                        const OptionStates& options, Snapshot* snapshot) {
  if (!snapshot) {
    RunCleanupPass(registry, log, options);
    return {};
  }
  Snapshot& read = *snapshot;
  std::vector<ChangedItem> changed;
  SettingsKey settings(registry, read.heldSettings.get());
  // A value goes only while it is as it was read: one the reading did not
  // find, or that changed since, stays.
  const auto removeReadValue = [&](const Text& name, const NamedValue* stored) {
    settings.MakeCurrent();
    // Without a Settings key (none current) the deletion is tried as it
    // is: there is nothing to compare.
    if (!settings.IsCurrent()) {
      settings.Remove(log, name);
      return;
    }
    NamedValue now;
    const RegistryResult there = settings.Read(name, now);
    if (stored && there && now.type == stored->type && now.data == stored->data) {
      settings.Remove(log, name);
      return;
    }
    if (there) changed.push_back({ItemKind::Value, name});
    LogResult(log, ItemKind::Value, name, there ? NotAsRead : there);
  };

  try {
    for (int option = 0; option < CleanupOptionCount; ++option) {
      if (!options.IsChecked(option)) continue;
      const CleanupOptionRow& row = OptionRow(option);
      if (row.RemovesTree()) {
        RemoveReadTree(registry, log, read, option, changed);
        continue;
      }
      if (row.RemovesListedValues()) {
        // The names as the reading listed them, the kept ones left out; a
        // reading that found no settings saved none to delete.
        const SnapshotOption* chosen = read.heldSettings ? Chosen(read, option) : nullptr;
        if (chosen) {
          for (const SnapshotValue& value : chosen->values) {
            removeReadValue(value.name, &value.stored);
          }
        }
        continue;
      }
      for (const TextView name : row.ValueNames()) {
        removeReadValue(Text(name), ValueAsRead(read, option, name));
      }
    }
  } catch (const std::exception& caught) {
    LogException(log, caught);
  }
  return changed;
}

namespace {

// Takes the deletion turn, held while `turn` lives, saying so first when
// it has to wait; false, with its line, when another clean-up keeps it.
bool TookDeletionTurn(Registry& registry, ResultLog& log,
                      std::unique_ptr<Registry::DeletionTurn>& turn) {
  turn = registry.TakeDeletionTurn([&] {
    log.Report({ResultKind::Waiting, ItemKind::None, Text(WaitingMessage)});
  });
  if (!turn || turn->Held()) return true;
  log.Report({ResultKind::Busy, ItemKind::None, Text(BusyMessage)});
  return false;
}

}  // namespace

std::vector<ChangedItem> DeleteInTurn(Registry& registry, ResultLog& log,
                                      const OptionStates& options, Snapshot* read) {
  std::unique_ptr<Registry::DeletionTurn> turn;
  if (!TookDeletionTurn(registry, log, turn)) return {};
  return RunCleanupPass(registry, log, options, read);
}

}  // namespace volmarin
