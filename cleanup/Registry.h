#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cleanup/RegistryNames.h"
#include "cleanup/Text.h"

namespace volmarin {

// An unsorted, ordered list of names: duplicates and empty names are kept.
using StringList = std::vector<Text>;

// The longest path the registry takes in one call; a longer one is refused,
// never cut, so that it can never name an ancestor of the key meant.
inline constexpr std::size_t MaxRegistryPathLength = 32767;
// The longest value name the registry takes.
inline constexpr std::size_t MaxValueNameLength = 16383;

// The rights a registry object opens its keys with: only those its work
// needs, so that whatever the user may delete is deleted even where a key's
// permissions could not be changed. Where all of them are refused, a key is
// opened with the part that is granted (reading alone, or the rest alone).
// With none at all, opening only tells whether a key exists.
enum class KeyRights : unsigned {
  Read = 1,          // list subkeys and values, read values
  RemoveValues = 2,  // delete values
  RemoveKeys = 4,    // delete the key itself
  Write = 8,         // create subkeys and links, set values (asked for by a restore alone)
};
constexpr KeyRights operator|(KeyRights a, KeyRights b) {
  return static_cast<KeyRights>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool HasRights(KeyRights granted, KeyRights wanted) {
  return (static_cast<unsigned>(granted) & static_cast<unsigned>(wanted)) ==
         static_cast<unsigned>(wanted);
}
inline constexpr KeyRights AllKeyRights =
    KeyRights::Read | KeyRights::RemoveValues | KeyRights::RemoveKeys;

// The rights to ask for when opening a key for `wanted`, in turn: all of
// them; then reading alone; then the rest without reading. Unused entries
// are empty.
struct KeyRightsToTry {
  KeyRights rights[3];
  int count;
};
constexpr KeyRightsToTry RightsToTry(KeyRights wanted) {
  const auto bits = static_cast<unsigned>(wanted);
  const auto read = static_cast<unsigned>(KeyRights::Read);
  if ((bits & read) == 0 || bits == read) return {{wanted, wanted, wanted}, 1};
  return {{wanted, KeyRights::Read, static_cast<KeyRights>(bits & ~read)}, 3};
}

// One value as stored: its exact name, its type and every byte of its data.
struct NamedValue {
  Text name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const NamedValue&, const NamedValue&) = default;
};

// A key as a whole: how many subkeys and values it holds, and when the
// last of them changed (a subkey made or deleted, a value set or deleted),
// in the registry's own units.
struct KeyState {
  std::uint32_t subkeys = 0;
  std::uint32_t values = 0;
  std::uint64_t lastWrite = 0;
  friend bool operator==(const KeyState&, const KeyState&) = default;
};

// Why a registry operation failed: the key or value is not there (never
// was, or went, even if one of its name was made again since); the rights
// it needs were refused; a symbolic link stands on the way, or where a key
// that is no link was wanted; or anything else, with the registry's own
// status code when it gave one. NotAsRead is no registry's answer: a
// clean-up left the item untried, as it is not as it was read (it changed,
// or keeps subkeys that were not read).
enum class RegistryStatus { Success, Missing, Denied, IsLink, NotAsRead, Other };

// What a registry operation answers: success, or why it failed.
class RegistryResult {
 public:
  constexpr RegistryResult() = default;  // success
  constexpr RegistryResult(RegistryStatus status, std::uint32_t code = 0)
      : status_(status), code_(status == RegistryStatus::Other ? code : 0) {}

  constexpr bool ok() const { return status_ == RegistryStatus::Success; }
  constexpr explicit operator bool() const { return ok(); }
  constexpr RegistryStatus status() const { return status_; }
  constexpr bool missing() const { return status_ == RegistryStatus::Missing; }
  // The registry's own status for Other, zero when it gave none.
  constexpr std::uint32_t code() const { return code_; }
  friend constexpr bool operator==(const RegistryResult&, const RegistryResult&) = default;

 private:
  RegistryStatus status_ = RegistryStatus::Success;
  std::uint32_t code_ = 0;
};

// What a registry object's ReadContents reads of its current key.
enum class ValuesRead { None, NamesAndTypes, WithData };
struct KeyReading {
  bool subkeys = false;
  ValuesRead values = ValuesRead::None;
  bool link = false;  // whether the key is a symbolic link
  // Taken in one pass, without a look afterwards to take it again while the
  // key changes under it: for a caller that compares the state it gives
  // with QueryState later and sets aside a key that changed. A registry
  // whose listings cannot change under them reads as always.
  bool onePass = false;
  // The key's state as QueryState gave it just now: it brackets the reading
  // as the reading's own first look would, and spares that look.
  std::optional<KeyState> stateNow = std::nullopt;
};

// What one ReadContents found.
struct KeyContents {
  // The key's state as its listings saw it (in one pass, as it was just
  // before them); none when nothing was listed, or while the key kept
  // changing under them.
  std::optional<KeyState> state;
  StringList subkeys;
  std::vector<NamedValue> values;  // every `data` empty without WithData
  // When asked for; false when it cannot be told. A whole listing of the
  // values answers it at no cost where none is of the link type.
  bool isLink = false;
};

// One registry object: a root key (the current user's), its rights, and at
// most one current key. Registry failures are results, never exceptions; an
// exception from here means the program ran out of memory. Each result says
// why an operation failed; where two reasons hold, a key or value that is
// not there is Missing whatever the rights. Names are exact
// code units, a NUL included. A key that is a symbolic link is never
// followed: it is opened, listed and removed as itself, so nothing outside
// the tree being removed is ever reached through it.
class RegistryObject {
 public:
  RegistryObject() = default;
  RegistryObject(const RegistryObject&) = delete;
  RegistryObject& operator=(const RegistryObject&) = delete;
  virtual ~RegistryObject() = default;  // closes the current key, without flushing

  // Opens an existing key and makes it current; never creates one. On failure
  // the current key, if any, stays as it was. A path longer than the
  // registry's limit fails (Other), and so does one with a link on the way
  // (IsLink): each key above the last is opened as itself, none followed.
  virtual RegistryResult OpenExistingKey(const Text& path) = 0;
  // The same for the subkey `name` of `parent`'s current key, taken relative
  // to it; fails when `parent` has no current key. Here and in every other
  // call given a subkey's name, a name holding a backslash fails: it would
  // be a path, whose keys on the way would be followed where they are links.
  virtual RegistryResult OpenExistingSubkey(const RegistryObject& parent, const Text& name) = 0;
  virtual void CloseCurrentKey() = 0;
  // Reads what `what` asks of the current key in one call into `contents`,
  // which is emptied first and stays empty when no key is current. Succeeds
  // when every entry asked for could be read; subkeys are read first, and
  // values only once they were.
  virtual RegistryResult ReadContents(const KeyReading& what, KeyContents& contents) = 0;
  RegistryResult ListSubkeyNames(StringList& list);
  RegistryResult ListValueNames(StringList& list);
  // Every value of the current key with its type and data, in enumeration
  // order.
  RegistryResult ListValues(std::vector<NamedValue>& values);
  // The same with names and types alone, every `data` empty: for when the
  // bytes are not needed, as they may be large.
  RegistryResult ListValueTypes(std::vector<NamedValue>& values);
  // Whether the current key is a symbolic link (opened as itself); false
  // when that cannot be told.
  bool IsLink();

 private:
  // One field of a reading, moved out.
  template <class Field>
  RegistryResult ReadInto(const KeyReading& what, Field KeyContents::*field, Field& into) {
    KeyContents contents;
    const RegistryResult read = ReadContents(what, contents);
    into = std::move(contents.*field);
    return read;
  }

 public:
  // Removes what is left below the key, silently, from the highest index
  // down, then the key itself; succeeds exactly when the key itself went.
  virtual RegistryResult RemoveKey(const Text& path) = 0;
  // The same for the subkey `name` of `parent`'s current key, reached only
  // through `parent`, so that no depth ever needs a path from the root.
  virtual RegistryResult RemoveSubkey(const RegistryObject& parent, const Text& name) = 0;
  // Deletes the subkey `name` of the current key if it has no subkeys of its
  // own; succeeds exactly when it went. Where it stays, opened, and `stays`
  // is given, it may come back there as the current key of an object with
  // this one's rights, spared from opening it again; a registry whose opens
  // cost nothing gives none.
  virtual RegistryResult RemoveEmptySubkey(const Text& name,
                                           std::unique_ptr<RegistryObject>* stays = nullptr) = 0;
  // An empty name is the unnamed default value of the current key.
  virtual RegistryResult RemoveValue(const Text& name) = 0;
  // Deletes the current key itself through the object, nothing below it: it
  // fails while the key has subkeys. Through a key that is gone already
  // some registries answer success: QueryState tells whether it still is.
  virtual RegistryResult RemoveCurrentKey() = 0;

  // The current key's state now; fails when no key is current (Other) or
  // the key is gone (Missing).
  virtual RegistryResult QueryState(KeyState& state) = 0;
  // The value `name` of the current key; `value.name` is the name asked for.
  virtual RegistryResult ReadValue(const Text& name, NamedValue& value) = 0;
  // The current key's own name as the registry stores it (its casing).
  virtual RegistryResult StoredName(Text& name) = 0;
  // Whether the current key was opened with all of `rights`.
  virtual bool Granted(KeyRights rights) const = 0;

  // Opens the key at `path` from the root, creating it and any missing key
  // above it, and makes it current; `created` tells whether it was made
  // now. A key that exists is opened as itself, a link as the link, never
  // followed: a link on the way fails (IsLink). On failure the current key, if any,
  // stays as it was. A key made below a volatile one is volatile (CreateSubkey).
  virtual RegistryResult CreateKey(const Text& path, bool& created) = 0;
  // The same for the subkey `name` of `parent`'s current key, created
  // relative to it in the casing given. Below a volatile key it is made
  // volatile, the only kind the registry makes there: it would go with its
  // parent anyway.
  virtual RegistryResult CreateSubkey(const RegistryObject& parent, const Text& name,
                                      bool& created) = 0;
  // Makes the subkey `name` of `parent`'s current key a symbolic link to
  // `target` (a registry path), creating it as a link when it is missing and
  // giving an existing link this target; an existing key that is no link
  // fails (Other). The link, as itself, becomes current.
  virtual RegistryResult CreateLinkSubkey(const RegistryObject& parent, const Text& name,
                                          const Text& target, bool& created) = 0;
  // Creates the value `value.name` of the current key, or overwrites it,
  // with exactly the type and bytes given.
  virtual RegistryResult WriteValue(const NamedValue& value) = 0;
};

inline RegistryResult RegistryObject::ListSubkeyNames(StringList& list) {
  return ReadInto({.subkeys = true}, &KeyContents::subkeys, list);
}

inline RegistryResult RegistryObject::ListValueTypes(std::vector<NamedValue>& values) {
  return ReadInto({.values = ValuesRead::NamesAndTypes}, &KeyContents::values, values);
}

inline RegistryResult RegistryObject::ListValueNames(StringList& list) {
  std::vector<NamedValue> values;
  const RegistryResult read = ListValueTypes(values);
  list.clear();
  for (NamedValue& value : values) list.push_back(std::move(value.name));
  return read;
}

inline RegistryResult RegistryObject::ListValues(std::vector<NamedValue>& values) {
  return ReadInto({.values = ValuesRead::WithData}, &KeyContents::values, values);
}

inline bool RegistryObject::IsLink() {
  KeyContents contents;
  ReadContents({.link = true}, contents);
  return contents.isLink;
}

// The longest names the registry takes, in UTF-16 code units; a longer one
// is refused whether it is opened, created or written.
struct NameLimits {
  std::size_t key;
  std::size_t value;
};

// Where registry objects and lists come from: each scope that owns one
// creates its own, with the rights its work needs.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  virtual ~Registry() = default;

  virtual std::unique_ptr<RegistryObject> CreateRegistryObject(KeyRights rights) = 0;
  std::unique_ptr<RegistryObject> CreateRegistryObject() {
    return CreateRegistryObject(AllKeyRights);
  }
  virtual StringList CreateStringList() { return {}; }
  // The registry's own name for the root key, as a link's target names keys
  // (for the current user, "\REGISTRY\USER\" and the user's SID); empty
  // when it cannot be told. A link a restore makes may lead only below it.
  virtual Text RootName() = 0;
  // Which names the registry takes for one, as the system it runs on says.
  virtual const NameRule& Names() = 0;
  // As the system it runs on has them.
  virtual NameLimits Limits() = 0;

  // Held while a clean-up deletes through the keys its reading left open:
  // another clean-up of the same user's settings waits for it, so that no
  // two delete the same key at once, where a registry would answer both
  // that they deleted it. One per user, whoever runs the clean-up. A turn
  // not had within its wait is not held, and then nothing may be deleted.
  // `waiting` is called once, before the wait, when another holds the turn.
  // Null where nothing else can delete at the same time.
  class DeletionTurn {
   public:
    DeletionTurn() = default;
    DeletionTurn(const DeletionTurn&) = delete;
    DeletionTurn& operator=(const DeletionTurn&) = delete;
    virtual ~DeletionTurn() = default;
    virtual bool Held() const = 0;
  };
  virtual std::unique_ptr<DeletionTurn> TakeDeletionTurn(const std::function<void()>& /*waiting*/) {
    return nullptr;
  }
};

// The path of the subkey `name` below the key at `path`.
inline Text SubkeyPath(const Text& path, TextView name) {
  Text child = path;
  child += u'\\';
  child += name;
  return child;
}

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
