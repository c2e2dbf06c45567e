#include "cleanup/Restore.h"

#include <memory>
#include <utility>

#include "cleanup/CleanupPass.h"

namespace volmarin {
namespace {

constexpr KeyRights kRestoreRights = KeyRights::Read | KeyRights::Write;

// One key on the way down, open when it could be, with its path's length.
struct Level {
  std::unique_ptr<RegistryObject> key;  // null when it failed or is missing
  std::size_t pathLength;
};

// Walks the file's keys as they nest, with each key's parent still open.
// `enter` opens (or makes) one key below the level given; `visit` is told
// every key of the file with its path and its level.
template <typename Enter, typename Visit>
void Walk(const BackupContents& contents, std::unique_ptr<RegistryObject> product, Enter enter,
          Visit visit) {
  Text path(BasePath.substr(0, BasePath.size() - 1));
  std::vector<Level> levels;
  levels.push_back({std::move(product), path.size()});
  for (const BackupKey& key : contents.keys) {
    levels.resize(key.keep + 1);
    path.resize(levels.back().pathLength);
    for (std::size_t i = 0; i < key.names.size(); ++i) {
      path += u'\\';
      path += key.names[i];
      const bool last = i + 1 == key.names.size();
      std::unique_ptr<RegistryObject> opened;
      if (const RegistryObject* parent = levels.back().key.get()) {
        opened = enter(*parent, key.names[i], last ? &key : nullptr);
      }
      levels.push_back({std::move(opened), path.size()});
    }
    visit(key, path, levels.back().key.get());
  }
}

void Report(ResultLog& log, ItemKind item, const Text& name, bool restored) {
  log.Report({restored ? ResultKind::Restored : ResultKind::Failed, item, name});
}

}  // namespace

void RestoreBackup(Registry& registry, const BackupContents& contents, ResultLog& log) {
  try {
    auto product = registry.CreateRegistryObject(kRestoreRights);
    bool created = false;
    if (!product->CreateKey(Text(BasePath.substr(0, BasePath.size() - 1)), created) ||
        product->IsLink()) {
      product.reset();
    }
    const auto enter = [&](const RegistryObject& parent, const Text& name,
                           const BackupKey* key) -> std::unique_ptr<RegistryObject> {
      auto child = registry.CreateRegistryObject(kRestoreRights);
      bool made = false;
      if (key && key->isLink) {
        if (!child->CreateLinkSubkey(parent, name, key->linkTarget, made)) return nullptr;
        return child;
      }
      // An ordinary key that is a link already is left as it is, and nothing
      // goes below it: that would write wherever it leads.
      if (!child->CreateSubkey(parent, name, made) || (!made && child->IsLink())) return nullptr;
      return child;
    };
    const auto visit = [&](const BackupKey& key, const Text& path, RegistryObject* opened) {
      Report(log, ItemKind::Key, path, opened != nullptr);
      for (const NamedValue& value : key.values) {
        Report(log, ItemKind::Value, value.name, opened && opened->WriteValue(value));
      }
    };
    Walk(contents, std::move(product), enter, visit);
  } catch (const std::exception& caught) {
    LogException(log, caught);
  }
}

void CheckBackup(Registry& registry, const BackupContents& contents, RestorePreview& preview) {
  // A key that cannot be read is still there: opened without rights, it
  // tells nothing of its values, yet what is below it can still be looked at.
  const auto there = [&] { return registry.CreateRegistryObject(KeyRights{}); };
  const Text productPath(BasePath.substr(0, BasePath.size() - 1));
  auto product = registry.CreateRegistryObject(KeyRights::Read);
  if (!product->OpenExistingKey(productPath)) {
    product = there();
    if (!product->OpenExistingKey(productPath)) product.reset();
  }
  bool unreadable = false;  // the last key entered
  const auto enter = [&](const RegistryObject& parent, const Text& name,
                         const BackupKey* key) -> std::unique_ptr<RegistryObject> {
    auto child = registry.CreateRegistryObject(KeyRights::Read);
    if (child->OpenExistingSubkey(parent, name)) return child;
    child = there();
    if (!child->OpenExistingSubkey(parent, name)) return nullptr;
    unreadable = key != nullptr;
    return child;
  };
  const auto visit = [&](const BackupKey& key, const Text& path, RegistryObject* opened) {
    if (std::exchange(unreadable, false) && !key.values.empty()) preview.Unreadable(path);
    preview.Item(ItemKind::Key, path, opened != nullptr);
    for (const NamedValue& value : key.values) {
      NamedValue existing;
      const bool exists = opened && opened->ReadValue(value.name, existing);
      preview.Item(ItemKind::Value, value.name, exists);
      // One written over with itself changes nothing and needs no saving.
      if (exists && (existing.type != value.type || existing.data != value.data)) {
        preview.Differs(existing);
      }
    }
  };
  Walk(contents, std::move(product), enter, visit);
}

std::size_t ValuesToSave(Registry& registry, const BackupContents& contents) {
  class Counter final : public RestorePreview {
   public:
    void Item(ItemKind, const Text&, bool) override {}
    void Differs(const NamedValue&) override { ++count; }
    std::size_t count = 0;
  } counter;
  CheckBackup(registry, contents, counter);
  return counter.count;
}

}  // namespace volmarin
