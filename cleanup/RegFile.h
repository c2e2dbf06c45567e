#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cleanup/ProductWords.h"
#include "cleanup/Snapshot.h"

namespace volmarin {

// The registry editor's text file (version 5.00) that puts back everything
// the snapshot holds, under HKEY_CURRENT_USER: every key in its stored
// casing with every value's name, type and bytes. What the registry editor
// cannot carry (a name holding a line break or a NUL and everything below
// such a key, a link, string data of an odd size or without its 0 character
// at the end, a key whose path is past the registry's limit) travels, exactly,
// in records on comment lines that the registry editor ignores and Volmarin's
// restore reads; a plain comment beside each says what the registry editor
// does with it. Nothing in the file deletes anything.
//
// A record is a comment line beginning with RecordMarker and a word:
//   key UP NAME          a key: UP keys up from the key before, then NAME
//   link UP NAME TARGET  the same for a symbolic link to TARGET
//   value NAME TYPE DATA a value of the key before
//   end KEYS VALUES      the last line: how many keys and values came before
//   + MORE               the record above goes on with MORE
// NAME and TARGET are 4 hex digits per UTF-16 code unit, DATA 2 per byte,
// TYPE 8; an empty one is "-". Keys count from the product's key.

// Writes the file as it is given its keys, so that it can be saved while the
// registry is read: each key's text depends only on it and the keys before.
class RegFileWriter {
 public:
  // What the file was saved before; its first lines say so.
  enum class SavedBefore { Deleting, Restoring };
  explicit RegFileWriter(SavedBefore savedBefore = SavedBefore::Deleting);

  // Whether the key at `storedPath` can be written as a key line of its own;
  // otherwise it goes in a record below its parent, as does every key below it.
  static bool FitsAKeyLine(TextView storedPath);

  // The keys of one chosen tree follow; `SnapshotKey::parent` counts from here.
  void BeginTree();
  // The next key of the tree, after its parent, with its values.
  void AddKey(const SnapshotKey& key);
  // The same in steps, so that a large value's text need not wait for the
  // others': the key, without looking at its values, then each of them.
  void StartKey(const SnapshotKey& key);
  void AddValue(const NamedValue& value);
  // A value of the Settings key; they come after every tree.
  void AddSettingsValue(const Text& settingsStoredPath, const NamedValue& value);
  // The last line, after which nothing more may be added.
  void Finish();

  // The text written since the last call.
  Text TakeText();
  // From now on, whenever the text not yet taken grows past `units`, even
  // within one value, it is handed to `drain`, which takes it all.
  void DrainPast(std::size_t units, std::function<void(Text&)> drain);

 private:
  struct KeyState {
    std::size_t depth;  // below the product's key
    bool inRecords;     // written as a record, and so everything below it
  };

  void KeyLine(const Text& storedPath);
  void Value(const NamedValue& value, const Text& keyPath, bool inRecords);
  void Comment(const Text& text);
  void Record(Text payload);
  void Bytes(const std::vector<std::uint8_t>& data, std::size_t lineStart);

  void DrainIfLarge();

  Text out_;
  std::function<void(Text&)> drain_;
  std::size_t drainPast_ = 0;
  std::vector<KeyState> tree_;
  std::size_t lastDepth_ = 0;  // of the key before, as a restore follows them
  Text keyPath_;               // of the key whose values are being added
  bool keyInRecords_ = false;
  bool settingsWritten_ = false;
  std::size_t keys_ = 0;
  std::size_t values_ = 0;
};

// The whole file's text for a snapshot read beforehand.
Text RegFileText(const Snapshot& snapshot);

// The file's bytes: UTF-16LE after a byte order mark.
std::vector<std::uint8_t> RegFileBytes(TextView text);

}  // namespace volmarin
