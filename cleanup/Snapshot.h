#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "cleanup/CleanupOptions.h"
#include "cleanup/Registry.h"
#include "cleanup/ResultLog.h"

namespace volmarin {

// One key of a chosen tree as it is now.
struct SnapshotKey {
  Text path;                      // as the pass reports it
  Text storedPath;                // every name in the casing the registry stores
  std::size_t parent = NoParent;  // index in its tree, or NoParent for the top
  bool isLink = false;
  Text linkTarget;                 // what a link points to, as it names it
  std::vector<NamedValue> values;  // none for a link
  // Read for a clean-up that deletes through the key: its state as its
  // listing saw it, and, when it had subkeys, its values as saved, since
  // deleting them changes its last-write time.
  bool stateKnown = false;
  KeyState state;
  std::vector<NamedValue> savedValues;
  // Left open by a reading that holds its keys, with the rights to delete
  // it, until the pass deletes through it; null when it is not held.
  std::unique_ptr<RegistryObject> held;

  static constexpr std::size_t NoParent = static_cast<std::size_t>(-1);
};

// One value of the Settings key that a value option will delete.
struct SnapshotValue {
  Text name;          // as the pass reports it
  NamedValue stored;  // its stored name, type and data (kept for a clean-up)
};

// A key or value that exists but could not be read, named as the pass
// reports it: a key by its path, a value by its bare name.
struct UnreadableItem {
  ItemKind item = ItemKind::Key;
  Text name;
  friend bool operator==(const UnreadableItem&, const UnreadableItem&) = default;
};

// What one chosen option will try to delete that exists now.
struct SnapshotOption {
  int option = 0;
  // Tree options: every key, each parent before its subkeys, subkeys in
  // enumeration order.
  std::vector<SnapshotKey> keys;
  // Value options: in the order the pass deletes them.
  std::vector<SnapshotValue> values;
  // Whatever exists but could not be read, in the order it was met; what
  // lies below an unreadable key is unknown. With the Settings key
  // unreadable, an option that lists it holds that key and each other value
  // option the values it names.
  std::vector<UnreadableItem> unreadable;

  // Makes it hold, as unreadable, everything it would read: a tree option
  // its key, a listing option the Settings key, a naming one its names.
  void CannotReadAny();
};

struct Snapshot {
  std::vector<SnapshotOption> options;  // the chosen ones, in the pass's order
  Text settingsStoredPath;              // the Settings key, in its stored casing
  // Left open by a reading that holds its keys, with the rights to delete
  // its values; null when it was not read, or holds no settings.
  std::unique_ptr<RegistryObject> heldSettings;
  // A link on the way to the product's key, by its path from the root, or
  // empty: behind one nothing is the product's, and each option holds, as
  // unreadable, everything it would read (which no sink is given).
  Text linkOnTheWay;
  bool stopped = false;  // the sink ended the reading early

  // Nothing to delete (whatever could not be read).
  bool Empty() const;
  // The first unreadable item of the options, or null.
  const UnreadableItem* FirstUnreadable() const;
};

// Whether values are read with their data, or by name and type only.
enum class ValueData { Full, NamesAndTypes };

// Takes what is read as soon as it is read, so that a caller can write it
// out and forget it: each key of a chosen tree (parents first), then each
// value of the Settings key that a value option deletes. The data is not
// kept once the call returns, and the sink may release it earlier. Each
// call returns false to end the reading there.
class SnapshotSink {
 public:
  SnapshotSink() = default;
  SnapshotSink(const SnapshotSink&) = delete;
  SnapshotSink& operator=(const SnapshotSink&) = delete;
  virtual ~SnapshotSink() = default;

  virtual bool KeyRead(const SnapshotOption& option, SnapshotKey& key) = 0;
  virtual bool ValueRead(const SnapshotOption& option, const Text& settingsStoredPath,
                         SnapshotValue& value) = 0;
  virtual bool UnreadableFound(const SnapshotOption& option, const UnreadableItem& item) = 0;
};

struct SnapshotReading {
  ValueData data = ValueData::Full;
  SnapshotSink* sink = nullptr;
  // Every key read stays open in what was read (SnapshotKey::held,
  // Snapshot::heldSettings) for the pass that deletes it, so that nothing
  // is opened or listed twice; what was read stays whole, values' data
  // included, so that the pass can tell what changed since.
  bool hold = false;
};

// Reads, without changing anything and with reading rights alone, what a
// pass with these options would try to delete: every key of each chosen
// tree with its values (links as themselves, never followed), and the
// values of the Settings key that the chosen value options delete. A key
// the registry says is not there (another program deleted it while it was
// read) is simply not there; any other failure to open or list a key makes
// it unreadable, and reading goes on past it. A "Settings" that is a link
// holds no settings: the pass leaves it alone. A link on the way to the
// product's key is found as the keys are opened, and named.
Snapshot TakeSnapshot(Registry& registry, const OptionStates& options,
                      const SnapshotReading& reading = {});

// A tree's keys in the order the pass reports them: deepest first, each
// key after its subkeys, subkeys in enumeration order.
std::vector<std::size_t> ReportOrder(const std::vector<SnapshotKey>& keys);

}  // namespace volmarin
