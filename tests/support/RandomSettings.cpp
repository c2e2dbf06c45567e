/*
 * Builds a random registry, runs a clean-up over it while another program's changes are played in
 * between, and returns the broken rules as texts, none when all held. RunRandomCleanupCase fills
 * the store, denies some rights and picks options, then runs either the pass alone or the whole
 * clean-up with a backup in a memory file system. What was saved is gathered as names and compared
 * at the end with what the log says was deleted. The random choices come from the one Chooser in a
 * fixed order, so an added or moved draw changes the case that a given input stands for.
 */
#include "tests/support/RandomSettings.h"

#include <algorithm>
#include <set>

#include "cleanup/CleanUp.h"
#include "cleanup/Backup.h"
#include "cleanup/ProductWords.h"
#include "cleanup/RegFileReader.h"
#include "cleanup/Snapshot.h"
#include "tests/support/CleanUpWithoutBackup.h"
#include "tests/support/MemoryFileSystem.h"

namespace volmarin::testing {
namespace {

// Near misses of the spared prefixes, case variants, names outside any code
// page, surrogates alone and paired, names of the trees themselves, a NUL
// and the other control characters, and the pictures they are shown as.
const TextView kPieces[] = {u"User",
                            u"user",
                            u"USER",
                            u"Use",
                            u"UserP",
                            u"UserN",
                            u"usern",
                            u"Username",
                            u"MainLogDir",
                            u"mainlogdir",
                            u"MainLogDir2",
                            u"MainLog",
                            u"\uFF35ser",
                            u"\u8A2D\u5B9A",
                            u"\U0001F600",
                            u"\xD800",
                            u"\xDC00",
                            u"\u00E9",
                            u"\u00C9",
                            u" ",
                            u"x",
                            u"Bars",
                            u"Sites",
                            u"State",
                            u"Settings",
                            u"1",
                            u"_",
                            u".",
                            TextView(u"\0", 1),
                            u"\r\n",
                            u"\t",
                            u"\x1F",
                            u"\x7F",
                            u"\u2400"};

// Most names are one to three pieces joined. A few are a run of "n" at or near a length limit: for
// a value the longest allowed or 300, for a key 255 or the longest allowed.
Text RandomName(Chooser& choose, bool forValue) {
  if (choose.Percent(2)) {
    return Text(forValue ? (choose.Percent(20) ? MemoryRegistry::MaxValueNameLength : 300)
                         : (choose.Percent(50) ? 255 : MemoryRegistry::MaxKeyNameLength),
                u'n');
  }
  // Only a value may have an empty name, which is the key's default value.
  if (forValue && choose.Percent(5)) return {};
  Text name;
  for (std::uint32_t n = 1 + choose.Below(3); n > 0; --n) {
    name += kPieces[choose.Below(std::size(kPieces))];
    // A backslash is an ordinary character in a value's name, but in a key's it would split the
    // path into two keys.
    if (forValue && choose.Percent(5)) name += u'\\';
  }
  return name;
}

RegistryValue RandomValue(Chooser& choose) {
  static constexpr std::uint32_t kTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 11, 0x12345678};
  RegistryValue value{kTypes[choose.Below(std::size(kTypes))], {}};
  // Mostly 0 to 23 bytes, now and then 70000. Neither size nor bytes depend on the type, so a
  // string value may have an odd length or no terminator.
  const std::uint32_t size = choose.Percent(3) ? 70000 : choose.Below(24);
  for (std::uint32_t i = 0; i < size; ++i) value.data.push_back(static_cast<std::uint8_t>(i * 7));
  return value;
}

void AddValues(MemoryRegistry& store, const Text& key, Chooser& choose, std::uint32_t most) {
  // `most` itself can be drawn. Fewer values may result, since a name drawn twice sets the same
  // value again.
  for (std::uint32_t n = choose.Below(most + 1); n > 0; --n) {
    store.SetValue(key, RandomName(choose, true), RandomValue(choose));
  }
}

// A random tree below `root`: small and bushy, a deep chain, a wide fan, or
// nothing at all.
void AddTree(MemoryRegistry& store, const Text& root, Chooser& choose, std::vector<Text>& keys) {
  // Of the twelve draws, 0 leaves the tree out, 1 makes the chain, 2 the fan, and the other nine
  // the small bushy tree. `keys` gets only what CreateKey accepted, parents before their children.
  const std::uint32_t shape = choose.Below(12);
  if (shape == 0) return;  // missing
  store.CreateKey(root);
  keys.push_back(root);
  if (shape == 1) {
    Text path = root;
    // Up to 300 levels. The path grows even when CreateKey refuses it, so one refusal does not end
    // the chain.
    for (std::uint32_t depth = 1 + choose.Below(300); depth > 0; --depth) {
      path += u'\\';
      path += RandomName(choose, false);
      if (store.CreateKey(path)) keys.push_back(path);
    }
    return;
  }
  if (shape == 2) {
    for (std::uint32_t n = choose.Below(1000); n > 0; --n) {
      // The letter follows the counter (27 gives "b", 26 gives "a"), so that equal random names in
      // a wide fan seldom meet. It also takes a name of the greatest length one past the limit.
      const Text path =
          root + u'\\' + RandomName(choose, false) + Text(1, static_cast<char16_t>(u'a' + n % 26));
      if (store.CreateKey(path)) keys.push_back(path);
    }
    return;
  }
  // A stack of keys still to fill, so no recursion is needed. Each key has at most four children,
  // and those at depth 4 get values but no children.
  std::vector<std::pair<Text, std::uint32_t>> pending{{root, 0}};
  while (!pending.empty()) {
    const auto [path, depth] = pending.back();
    pending.pop_back();
    AddValues(store, path, choose, 2);
    if (depth >= 4) continue;
    for (std::uint32_t n = choose.Below(5); n > 0; --n) {
      const Text child = path + u'\\' + RandomName(choose, false);
      if (store.CreateKey(child)) {
        keys.push_back(child);
        pending.emplace_back(child, depth + 1);
      }
    }
  }
}

// Access lists that refuse some rights: each a subset of them all.
KeyRights RandomRights(Chooser& choose) { return static_cast<KeyRights>(choose.Below(8)); }

// With `readable`, every key may still be read, so that a backup can be
// written and what it read deleted.
void Deny(MemoryRegistry& store, const std::vector<Text>& keys, Chooser& choose, bool readable) {
  for (const Text& key : keys) {
    if (choose.Percent(4)) {
      const KeyRights rights = RandomRights(choose);
      // Read is added to whatever was drawn, so with `readable` only the other rights can be
      // missing.
      store.SetAllowedRights(key, readable ? rights | KeyRights::Read : rights);
    }
    // Drawn apart from the rights, so one key can have both restrictions.
    if (choose.Percent(3)) store.DenyDeletion(key);
  }
}

// Every key of the chosen trees now, parents first.
std::vector<Text> KeysInScope(const MemoryRegistry& store, const OptionSet& options) {
  std::vector<Text> keys;
  for (const int option : {ToolbarSetup, WindowState, SitesSetup}) {
    if (options[option] && store.KeyExists(TreeOf(option))) keys.push_back(TreeOf(option));
  }
  // The list grows while it is walked, which is why this uses an index: push_back may move the
  // elements and leave an iterator dangling. Appending at the end puts parents before children.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (const Text& name : store.SubkeyNames(keys[i])) keys.push_back(keys[i] + u'\\' + name);
  }
  return keys;
}

}  // namespace

// A bound of 0 or 1 uses up no bytes. Otherwise up to four bytes are read, highest first: 00 00 01
// 02 is 258, which for a bound of 100 gives 58. Once the data has run out, each draw gives 0, so a
// short input still makes a complete case.
std::uint32_t ByteChooser::Below(std::uint32_t bound) {
  if (bound <= 1) return 0;
  std::uint32_t value = 0;
  for (int i = 0; i < 4 && position_ < size_; ++i) value = (value << 8) | data_[position_++];
  return value % bound;
}

// An empty result means that the case passed. `figures` may be null; when given, it is added to
// and not reset, so one object can sum up many runs.
std::vector<std::string> RunRandomCleanupCase(Chooser& choose, CleanupCaseFigures* figures,
                                              CleanupWay way) {
  MemoryRegistry store;
  const Text base(BasePath);
  // BasePath ends in a backslash, which a key's own path must not have.
  const Text product = base.substr(0, base.size() - 1);
  std::vector<Text> treeKeys;
  // In a few cases the product's key is missing altogether, and the clean-up has to cope with
  // finding nothing.
  if (!choose.Percent(8)) {
    store.CreateKey(product);
    AddValues(store, product, choose, 3);
    for (const int option : {ToolbarSetup, WindowState, SitesSetup}) {
      AddTree(store, TreeOf(option), choose, treeKeys);
    }
    // Neighbours whose names come close to the trees'.
    for (TextView name : {u"Bars2", u"Sitesx", u"State ", u"Other\\Bars", u"Settings2"}) {
      if (choose.Percent(50)) {
        store.CreateKey(base + Text(name));
        AddValues(store, base + Text(name), choose, 2);
      }
    }
    if (!choose.Percent(10)) {
      store.CreateKey(SettingsPath);
      AddValues(store, Text(SettingsPath), choose, 14);
      if (choose.Percent(8)) store.SetAllowedRights(SettingsPath, RandomRights(choose));
      for (const Text& name : store.ValueNames(SettingsPath)) {
        if (choose.Percent(4)) store.DenyValueDeletion(SettingsPath, name);
      }
    }
  }
  // Made even when the product's key is missing, so that there is a neighbour which a deletion out
  // of scope could hit.
  store.CreateKey(u"Software\\Kavrent Apps\\Other product\\Bars");
  AddValues(store, u"Software\\Kavrent Apps\\Other product", choose, 3);
  // Most clean-ups with a backup get to deleting: a key that cannot be read
  // stops them before anything goes.
  Deny(store, treeKeys, choose, way == CleanupWay::WithBackup && choose.Percent(80));

  OptionSet options{};
  for (bool& checked : options) checked = choose.Percent(60);

  // What the pass may delete with a line: what the backup saved. Without
  // one, what a backup would hold, read before the pass as a backup is.
  std::set<Text, RegistryNameLess> savedKeys;
  std::set<Text, RegistryNameLess> savedValues;
  bool everythingSaved = true;
  if (way == CleanupWay::PassAlone) {
    // Must come before the pass, which deletes what is read here.
    const Snapshot snapshot = TakeSnapshot(store, FixedOptions(options, nullptr));
    // If a key could not be read, the saved names are incomplete, and the comparison at the end is
    // left out because it would report false violations.
    everythingSaved = !snapshot.FirstUnreadable();
    for (const SnapshotOption& option : snapshot.options) {
      for (const SnapshotKey& key : option.keys) savedKeys.insert(key.path);
      for (const SnapshotValue& value : option.values) savedValues.insert(value.name);
    }
  }

  RecordingLog log;
  // Breaks a circle: the observer takes anotherProgram when it is built, and createBelow, which
  // anotherProgram calls, needs the observer. The pointer is set right after `watch` is built and
  // before any clean-up runs.
  PassObserver* observer = nullptr;
  std::set<Text, RegistryNameLess> deletedElsewhere;
  const auto deleteLeaf = [&](const Text& parent) {
    const auto subkeys = store.SubkeyNames(parent);
    if (subkeys.empty()) return;
    const Text victim = parent + u'\\' + subkeys[choose.Below(subkeys.size())];
    // Only a child without subkeys goes, and it is noted only if the deletion succeeded, so that
    // the check after a failed backup excuses just these keys.
    if (store.SubkeyNames(victim).empty() && store.DeleteKey(victim))
      deletedElsewhere.insert(victim);
  };
  const auto createBelow = [&](const Text& parent) {
    Text created = parent + u'\\' + RandomName(choose, false);
    // Makes one to three keys, each below the last, and stops early when one is refused. `depth`
    // is unsigned, so the break at 0 must come before the decrement, which would wrap.
    for (std::uint32_t depth = choose.Below(3); store.CreateKey(created); --depth) {
      observer->NoteCreatedElsewhere(created);
      if (depth == 0) break;
      created += u"\\" + RandomName(choose, false);
    }
  };
  // Another program, acting right after a listing inside the chosen trees.
  const auto anotherProgram = [&](const OperationEvent& e) {
    if (!e.listed || e.operation != RegistryOperation::ListSubkeyNames ||
        !IsKeyInScope(e.keyPath, options)) {
      return;
    }
    // The clean-up now holds a list that can name a key already gone or lack one just made, and it
    // has to get by with both.
    if (choose.Percent(10)) deleteLeaf(e.keyPath);
    if (choose.Percent(10)) createBelow(e.keyPath);
  };
  PassObserver watch(store, options, log, anotherProgram);
  observer = &watch;

  // Reads the log when called, so it must run after the clean-up. It is called before the return
  // for a failed backup, so those cases count too.
  const auto count = [&] {
    if (!figures) return;
    figures->keys += treeKeys.size();
    figures->lines += log.lines.size();
  };
  if (way == CleanupWay::PassAlone) {
    CleanUpWithoutBackup(store, log, watch.Options());
    count();
  } else {
    // Kept for the case of a failed backup, after which the store must still look like this.
    const StoreSnapshot before = TakeSnapshot(store);
    MemoryFileSystem files;
    // Once the backup is whole, before anything is deleted: changes the
    // reading cannot have seen.
    files.beforeOperation = [&](FileOperation operation) {
      // The rename gives the finished temporary file its final name, so it marks the moment
      // between reading and deleting. The hook returns true on every path: it uses that moment but
      // fails no operation.
      if (operation != FileOperation::Rename) return true;
      // Walks a list made beforehand, so the keys that go or come inside the loop do not disturb
      // it.
      for (const Text& path : KeysInScope(store, options)) {
        if (choose.Percent(5)) deleteLeaf(path);
        if (choose.Percent(5)) createBelow(path);
      }
      for (const Text& name : store.ValueNames(SettingsPath)) {
        if (IsValueInScope(name, options) && choose.Percent(10)) {
          store.DeleteValue(SettingsPath, name);
        }
      }
      // A value "Preferences" would take, made after its listing, stays.
      const Text added = RandomName(choose, true);
      const OptionSet byName{false, false, false, false, true, true};
      // The final check excuses late keys but not late values. So a value is added only if
      // "Preferences" would take its name and the last two options would not, as a deletion by one
      // of those would be reported as unsaved.
      if (options[Preferences] && IsValueInScope(added, {false, true}) &&
          !IsValueInScope(added, byName) && choose.Percent(20)) {
        store.SetValue(SettingsPath, added, RandomValue(choose));
      }
      return true;
    };
    RunCleanup(store, files, log, StatesAfterReading(options, watch.Options()), BackupChoice{});
    count();
    // A failed backup has to be the first and only event. The checks further down concern
    // deletions and do not apply, so this branch returns by itself.
    if (!log.events.empty() && log.events[0].result == ResultKind::BackupFailed) {
      std::vector<std::string> violations;
      if (log.events.size() != 1) violations.push_back("lines after a failed backup");
      // Nothing was deleted but by the other program.
      const StoreSnapshot after = TakeSnapshot(store);
      for (const auto& [path, values] : before) {
        const auto kept = after.find(path);
        // A key that is gone is excused only if the other program deleted it; one still there must
        // have the same values. Keys made meanwhile are not looked at, since the loop goes over
        // the earlier snapshot.
        if (kept == after.end() ? !deletedElsewhere.contains(path) : !(kept->second == values)) {
          violations.push_back("a failed backup let " + EscapedText(path) + " change");
        }
      }
      if (store.LiveObjectCount() != 0) violations.push_back("registry objects were left behind");
      return violations;
    }
    for (const auto& [path, bytes] : files.files) {
      BackupContents contents;
      BackupRefusal refusal;
      if (!ReadBackup(bytes.data(), bytes.size(), store.Names(), store.RootName(), contents,
                      refusal)) {
        return {"the backup cannot be read back: " + Utf8FromText(refusal.Message())};
      }
      std::vector<Text> names;
      for (const BackupKey& key : contents.keys) {
        // A key's record gives only what differs from the key before it: after Sites, A, B, a
        // `keep` of 2 with the name C means Sites, A, C. So `names` has to live outside the loop,
        // and the order of the keys matters.
        names.resize(key.keep);
        names.insert(names.end(), key.names.begin(), key.names.end());
        Text keyPath = Text(BasePath).substr(0, BasePath.size() - 1);
        for (const Text& name : names) keyPath += u'\\' + name;
        savedKeys.insert(keyPath);
        // Values are compared later by name alone, without their key, so a value of the same name
        // under another key must not get into the set.
        if (!store.Names().Same(keyPath, SettingsPath)) continue;
        for (const NamedValue& value : key.values) savedValues.insert(value.name);
      }
    }
  }

  auto violations = watch.Judge(log.events, false);
  // Everything the pass deletes was in the backup, but for what another
  // program made after it was read.
  if (everythingSaved) {
    for (const ResultEvent& event : log.events) {
      if (event.result != ResultKind::Deleted) continue;
      // A key's subject is looked up as a whole path and a value's as a bare name, in the same
      // form in which the two sets were filled.
      const bool saved = event.item == ItemKind::Key ? savedKeys.contains(event.subject) ||
                                                           watch.CreatedElsewhere(event.subject)
                                                     : savedValues.contains(event.subject);
      if (!saved)
        violations.push_back("deleted without being saved: " + EscapedText(event.subject));
    }
  }
  if (store.LiveObjectCount() != 0) violations.push_back("registry objects were left behind");
  return violations;
}

}  // namespace volmarin::testing
