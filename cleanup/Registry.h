#pragma once

#include <memory>
#include <vector>

#include "cleanup/Text.h"

namespace volmarin {

// An unsorted, ordered list of names: duplicates and empty names are kept.
using StringList = std::vector<Text>;

// One registry object: a root key (the current user's), full access, and at
// most one current key. Registry failures are results, never exceptions; an
// exception from here means the program ran out of memory. A key that is a
// symbolic link is never followed: it is opened, listed and removed as itself,
// so nothing outside the tree being removed is ever reached through it.
class RegistryObject {
 public:
  RegistryObject() = default;
  RegistryObject(const RegistryObject&) = delete;
  RegistryObject& operator=(const RegistryObject&) = delete;
  virtual ~RegistryObject() = default;  // closes the current key, without flushing

  // Opens an existing key and makes it current; never creates one. On failure
  // the current key, if any, stays as it was.
  virtual bool OpenExistingKey(const Text& path) = 0;
  // The same for the subkey `name` of `parent`'s current key, taken relative
  // to it; fails when `parent` has no current key.
  virtual bool OpenExistingSubkey(const RegistryObject& parent, const Text& name) = 0;
  virtual void CloseCurrentKey() = 0;
  // Both lists are emptied first and stay empty when no key is current.
  virtual void ListSubkeyNames(StringList& list) = 0;
  virtual void ListValueNames(StringList& list) = 0;
  // Removes what is left below the key, silently, from the highest index
  // down, then the key itself; true exactly when the key itself went.
  virtual bool RemoveKey(const Text& path) = 0;
  // Deletes the subkey `name` of the current key if it has no subkeys of its
  // own; true exactly when it went.
  virtual bool RemoveEmptySubkey(const Text& name) = 0;
  // An empty name is the unnamed default value of the current key.
  virtual bool RemoveValue(const Text& name) = 0;
};

// Where registry objects and lists come from: each scope that owns one
// creates its own.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  virtual ~Registry() = default;

  virtual std::unique_ptr<RegistryObject> CreateRegistryObject() = 0;
  virtual StringList CreateStringList() { return {}; }
};

// Which key a path is taken from: a leading backslash means the root (the
// backslash dropped); otherwise the current key when one is open, else the root.
struct ResolvedPath {
  bool fromRoot;
  TextView relative;
};

inline ResolvedPath ApplyBaseRule(TextView path, bool keyIsCurrent) {
  if (!path.empty() && path.front() == u'\\') return {true, path.substr(1)};
  return {!keyIsCurrent, path};
}

}  // namespace volmarin
