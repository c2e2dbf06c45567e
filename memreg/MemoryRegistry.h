#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/Registry.h"
#include "cleanup/RegistryNames.h"

namespace volmarin {

// Wine's registry's case rule, as measured for every unit.
const NameRule& WineNameRule();

struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

enum class RegistryOperation {
  CreateRegistryObject,
  CreateStringList,
  OpenExistingKey,
  OpenExistingSubkey,
  CloseCurrentKey,
  ListSubkeyNames,
  RemoveKey,
  RemoveSubkey,
  RemoveEmptySubkey,
  RemoveValue,
  ListValues,
  ListValueTypes,
  ReadValue,
  StoredName,
  CreateKey,
  CreateSubkey,
  CreateLinkSubkey,
  WriteValue,
  RemoveCurrentKey,
  QueryState,
};

struct OperationEvent {
  RegistryOperation operation;
  Text keyPath;    // the key acted on, from the root; empty when none applies
  Text valueName;  // for RemoveValue, ReadValue and WriteValue
  // False before the operation; true once a listing has been taken, so that
  // a test can act as another program between a listing and what follows.
  bool listed = false;
};

// A registry held in memory with the effects of the real one as Wine shows
// them: names compared and ordered case-insensitively (by Wine's case table,
// code unit by code unit: WineNameRule), keys and values enumerated in that order,
// a key with subkeys not deletable, an unnamed default value listed with an
// empty name, names compared by every code unit (a NUL included), keys
// opened only with rights their access list grants, and paths past the
// registry's limit refused, a key's last-write time moved on by every
// change of its subkeys or values, and a deleted key's objects left stale:
// asked through, it is gone, and deleting through it answers true, as Wine
// does, without touching a key of the same name made since. Tests can restrict access, deny
// deletions, and interpose before every operation to throw or to act as another program.
class MemoryRegistry final : public Registry {
 public:
  static constexpr std::size_t MaxKeyNameLength = 256;  // Wine's limit; Windows' is 255
  static constexpr std::size_t MaxValueNameLength = 16383;

  MemoryRegistry();
  ~MemoryRegistry() override;

  using Registry::CreateRegistryObject;
  std::unique_ptr<RegistryObject> CreateRegistryObject(KeyRights rights) override;
  StringList CreateStringList() override;
  // A user's key, as links name it, unless a test gives another.
  Text RootName() override;
  void SetRootName(Text name) { rootName_ = std::move(name); }
  const NameRule& Names() override;
  NameLimits Limits() override { return {MaxKeyNameLength, MaxValueNameLength}; }

  // Set-up and inspection, as another program would act. Paths are from the
  // root and case-insensitive.
  bool CreateKey(TextView path);  // fails below a volatile key
  // The same with the last key volatile, made now: every key a registry
  // object makes below it is volatile too, as no other kind can be.
  bool CreateVolatileKey(TextView path);
  bool IsVolatile(TextView path) const;
  bool SetValue(TextView keyPath, TextView name, RegistryValue value);
  // A symbolic link at `path` to `target`; seen as itself it is a key without
  // subkeys whose one value names the target, and it is never followed.
  bool CreateLink(TextView path, TextView target);
  bool DeleteKey(TextView path);  // a key without subkeys
  bool DeleteValue(TextView keyPath, TextView name);
  bool KeyExists(TextView path) const;
  bool ValueExists(TextView keyPath, TextView name) const;
  std::vector<Text> SubkeyNames(TextView path) const;
  std::vector<Text> ValueNames(TextView path) const;
  std::optional<RegistryValue> GetValue(TextView keyPath, TextView name) const;
  // Every key below `path` with its values, in enumeration order, one line each.
  std::string Dump(TextView path = {}) const;

  // The rights the key's access list grants from now on (all, writing
  // included, at first).
  bool SetAllowedRights(TextView path, KeyRights allowed);
  // May be deleted, but neither listed nor changed.
  bool DenyFullAccess(TextView path) { return SetAllowedRights(path, KeyRights::RemoveKeys); }
  // Deleting the key fails from now on, whatever the rights.
  bool DenyDeletion(TextView path, bool denied = true);
  bool DenyValueDeletion(TextView keyPath, TextView name);

  // Called before every operation of the registry objects and before every
  // creation of one or of a list, and after every listing; it may throw,
  // change the store, or (before an operation) make it fail.
  using OperationHook = std::function<void(const OperationEvent&)>;
  void SetOperationHook(OperationHook hook);
  // From within the hook: the operation about to run fails as a registry
  // failure would (an open or removal returns false, a listing stays empty).
  void FailThisOperation() { failThisOperation_ = true; }
  // The same with the key reported not there.
  void FailThisOperationAsNotFound() {
    failThisOperation_ = true;
    failAsNotFound_ = true;
  }

  // Registry objects that exist now.
  int LiveObjectCount() const { return liveObjects_; }

  struct Node;
  struct RemovalFrame;

 private:
  class Object;

  // Runs the hook; false when it made the operation fail.
  bool Notify(RegistryOperation operation, TextView keyPath, TextView valueName = {});
  void NotifyListed(RegistryOperation operation, TextView keyPath);
  // The subkey `name` of `parent`, made when missing; null when it cannot be.
  // The same, the keys' last-write times moved on when it is made.
  std::shared_ptr<Node> FindOrCreate(const std::shared_ptr<Node>& parent, TextView name,
                                     bool& created);
  static std::shared_ptr<Node> FindOrCreateSubkey(const std::shared_ptr<Node>& parent,
                                                  TextView name, bool& created);
  static RemovalFrame OpenFrame(const std::shared_ptr<Node>& parent, TextView name,
                                KeyRights wanted);
  RegistryResult RemoveTree(RemovalFrame top, KeyRights wanted);
  RegistryResult DeleteNode(const std::shared_ptr<Node>& key);
  void Touch(Node& key);
  // Why the hook made the last operation fail.
  RegistryResult HookFailure() const {
    return failAsNotFound_ ? RegistryStatus::Missing : RegistryStatus::Other;
  }

  std::shared_ptr<Node> root_;
  Text rootName_ = u"\\REGISTRY\\USER\\S-1-5-21-1";
  OperationHook hook_;
  bool failThisOperation_ = false;
  bool failAsNotFound_ = false;
  int liveObjects_ = 0;
  std::uint64_t clock_ = 0;  // the last-write times handed out
};

}  // namespace volmarin
