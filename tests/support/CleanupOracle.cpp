/*
 * Judges a clean-up pass on a memory registry by comparing the store before, during and after it
 * with the lines the pass logged. The observer is made before the pass: it takes a snapshot, then
 * sets a hook on the store that notes what was there at each attempt, and one on the log that
 * checks each line as it is reported. Judge runs after the pass and adds what a second snapshot,
 * the order of the lines and unreported survivors show. The hooks hold the observer's address, so
 * it must outlive the pass.
 */
#include "tests/support/CleanupOracle.h"

#include <utility>

namespace volmarin::testing {
namespace {

// The root's path is empty, so a key directly under it gets its bare name, with no leading
// backslash.
Text JoinKey(const Text& path, const Text& name) {
  return path.empty() ? name : path + u'\\' + name;
}

bool SameName(TextView a, TextView b) { return WineNameRule().Same(a, b); }

// The parts are views into `path`, whose text must outlive them. An empty path gives one empty
// part, not none.
std::vector<TextView> Components(TextView path) {
  std::vector<TextView> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find(u'\\', start);
    parts.push_back(path.substr(start, end == TextView::npos ? TextView::npos : end - start));
    if (end == TextView::npos) return parts;
    start = end + 1;
  }
}

// Whether the line for `earlier` may come before the one for `later` in a
// depth-first post-order with children in enumeration order.
bool PostOrderAllows(TextView earlier, TextView later) {
  // IsInTree counts a path as inside itself, so without the name check a key reported twice in a
  // row would pass as its own descendant.
  if (IsInTree(earlier, later)) return !SameName(earlier, later);  // a descendant first
  if (IsInTree(later, earlier)) return false;                      // an ancestor first
  const auto a = Components(earlier);
  const auto b = Components(later);
  // Neither path holds the other, so the first differing part decides: A\B\Z may come before A\C,
  // because B sorts before C. Comparing whole paths would weigh a backslash against a character of
  // a longer sibling's name and could order them differently from the enumeration.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const int order = WineNameRule().Compare(a[i], b[i]);
    if (order != 0) return order < 0;
  }
  return false;
}

// The line, with its subject exact.
std::string Describe(const ResultEvent& event) {
  const Text line = ResultLine(event);  // as long as its prefix and subject
  // Cuts as many characters off the end as the subject has and puts the event's own subject there,
  // which relies on ResultLine ending in a subject of unchanged length.
  const Text prefix = line.substr(0, line.size() - event.subject.size());
  return "\"" + EscapedText(prefix) + EscapedText(event.subject) + "\"";
}

// Null when the key is not there. The pointer leads into the snapshot and is good only as long as
// that is. The map's own order does the matching, so names are found as the registry compares
// them.
const ValueSnapshot* FindKey(const StoreSnapshot& snapshot, TextView path) {
  const auto found = snapshot.find(Text(path));
  return found == snapshot.end() ? nullptr : &found->second;
}

const RegistryValue* FindValue(const ValueSnapshot& values, TextView name) {
  const auto found = values.find(Text(name));
  return found == values.end() ? nullptr : &found->second;
}

}  // namespace

// Walks the keys with a list of pending paths instead of recursion. The order of the visits does
// not matter, as the map sorts the paths.
StoreSnapshot TakeSnapshot(const MemoryRegistry& store) {
  StoreSnapshot snapshot;
  std::vector<Text> pending{Text()};
  while (!pending.empty()) {
    const Text path = std::move(pending.back());
    pending.pop_back();
    // Makes the entry before any value is read, so that a key without values is in the snapshot
    // too and its loss can be noticed.
    auto& values = snapshot[path];
    for (const Text& name : store.ValueNames(path)) values[name] = *store.GetValue(path, name);
    for (const Text& name : store.SubkeyNames(path)) pending.push_back(JoinKey(path, name));
  }
  return snapshot;
}

Text TreeOf(int option) {
  switch (option) {
    case ToolbarSetup:
      return Text(BasePath) + u"Bars";
    case WindowState:
      return Text(BasePath) + u"State";
    case SitesSetup:
      return Text(BasePath) + u"Sites";
    // Also reached with -1, which RunningOption gives until the first option has been read.
    default:
      return {};
  }
}

bool IsInTree(TextView keyPath, TextView treePath) {
  // An empty tree holds nothing, so a value option never claims a key. The length check also keeps
  // the index in the last line within the path.
  if (treePath.empty() || keyPath.size() < treePath.size()) return false;
  if (!SameName(keyPath.substr(0, treePath.size()), treePath)) return false;
  // The match must end at a whole name: for the tree X\Bars, X\Bars\A is inside and X\Barstool is
  // not.
  return keyPath.size() == treePath.size() || keyPath[treePath.size()] == u'\\';
}

bool IsValueInScope(TextView name, const OptionSet& options) {
  // Leaves out every name with one of these beginnings, not just the three names below: a value
  // UserX belongs to no option. The beginnings are compared character by character, the full names
  // by the registry's rule.
  const bool byPreferences = !name.starts_with(u"User") && !name.starts_with(u"MainLogDir");
  return (options[Preferences] && byPreferences) ||
         (options[SitesFolder] && SameName(name, u"MainLogDir")) ||
         (options[UserData] && (SameName(name, u"UserP") || SameName(name, u"UserN")));
}

bool IsKeyInScope(TextView keyPath, const OptionSet& options) {
  for (const int option : {ToolbarSetup, WindowState, SitesSetup}) {
    if (options[option] && IsInTree(keyPath, TreeOf(option))) return true;
  }
  return false;
}

// The first snapshot is taken in the initializer list, while neither of this observer's hooks is
// set, so it shows the store as the pass will find it.
PassObserver::PassObserver(MemoryRegistry& store, const OptionSet& options, RecordingLog& log,
                           MemoryRegistry::OperationHook extraHook,
                           std::function<void(const ResultEvent&)> extraLogHook)
    : store_(store), checked_(options), options_(options, &log), before_(TakeSnapshot(store)) {
  // Whether "Preferences" can list the Settings key's values at all.
  settingsOpenable_ =
      store_.CreateRegistryObject(KeyRights::Read)->OpenExistingKey(Text(SettingsPath)).ok();
  // Set only after the Settings key was tried above, so that the extra hook's faults cannot spoil
  // that answer and the try is not noted as one of the pass's attempts.
  store_.SetOperationHook([this, extraHook = std::move(extraHook)](const OperationEvent& e) {
    // Runs before the note is made: when it deletes the key as another program would, the note
    // says the key was already gone, which is what the operation will meet.
    if (extraHook) extraHook(e);
    if (e.listed) return;
    switch (e.operation) {
      // A clean-up with a backup asks for a key's state or a value just
      // before it deletes it, or whether a key it did not read is there,
      // and does not try when it is gone.
      case RegistryOperation::OpenExistingKey:
      case RegistryOperation::RemoveKey:
      case RegistryOperation::RemoveEmptySubkey:
      case RegistryOperation::RemoveCurrentKey:
      case RegistryOperation::QueryState:
        // A later attempt on the same path replaces the earlier note, so a line is checked against
        // the last one.
        existedAtAttempt_[e.keyPath] = KeyExists(e.keyPath);
        break;
      case RegistryOperation::ReadValue:
        // Notes are kept by value name alone, so a value read from another key must not be mixed
        // in with those of the Settings key.
        if (SameName(e.keyPath, Text(SettingsPath))) {
          existedAtAttempt_[e.valueName] = ValueExists(e.valueName);
        }
        break;
      case RegistryOperation::RemoveValue:
        existedAtAttempt_[e.valueName] = ValueExists(e.valueName);
        break;
      default:
        break;
    }
  });
  log.beforeReport = [this, extraLogHook = std::move(extraLogHook)](const ResultEvent& event) {
    if (extraLogHook) extraLogHook(event);
    CheckEvent(event);
  };
}

void PassObserver::CheckEvent(const ResultEvent& event) {
  // The option read last is the one at work; it decides whether the line must name a key or a
  // value.
  const int option = RunningOption();
  const bool aboutKeys = !TreeOf(option).empty();
  const Text& subject = event.subject;
  // A backup's line comes before the pass and reports no deletion.
  if (event.result == ResultKind::Exception || event.result == ResultKind::Backup) return;
  const ItemKind expectedItem = aboutKeys ? ItemKind::Key : ItemKind::Value;
  if (event.item != expectedItem) {
    inFlight_.push_back(Describe(event) + " names the wrong kind of item");
  }
  // The subject must have been there, in the first snapshot or, for a key, made by another program
  // since, and must be gone at this moment.
  if (event.result == ResultKind::Deleted) {
    const bool existed = aboutKeys
                             ? (FindKey(before_, subject) || createdElsewhere_.contains(subject))
                             : FindValue(before_.at(Text(SettingsPath)), subject) != nullptr;
    const bool gone = aboutKeys ? !KeyExists(subject) : !ValueExists(subject);
    if (!existed || !gone) {
      inFlight_.push_back(Describe(event) + " is untrue: it " +
                          (existed ? "is still there" : "never existed"));
    }
    if (aboutKeys && !IsInTree(subject, TreeOf(option))) {
      inFlight_.push_back(Describe(event) + " lies outside its option's tree");
    }
  } else if (event.result == ResultKind::Failed) {
    const bool present = aboutKeys ? KeyExists(subject) : ValueExists(subject);
    const auto attempt = existedAtAttempt_.find(subject);
    // An absent subject makes a failure line true only if it was already absent at the last
    // attempt. If the note says it was there, the deletion worked after all; with no note, nothing
    // backs the line up.
    if (!present && (attempt == existedAtAttempt_.end() || attempt->second)) {
      inFlight_.push_back(Describe(event) + " reports a deletion that happened");
    }
  } else {
    inFlight_.push_back(Describe(event) + " is no result of a pass");
  }
}

std::array<std::vector<ResultEvent>, CleanupOptionCount> PassObserver::EventsByOption(
    const std::vector<ResultEvent>& lines) const {
  std::array<std::vector<ResultEvent>, CleanupOptionCount> byOption;
  const auto& reads = options_.reads;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const std::size_t end = i + 1 < reads.size() ? reads[i + 1].linesBefore : lines.size();
    for (std::size_t k = reads[i].linesBefore; k < end && k < lines.size(); ++k) {
      byOption[reads[i].option].push_back(lines[k]);
    }
  }
  return byOption;
}

std::vector<std::string> PassObserver::Judge(const std::vector<ResultEvent>& lines,
                                             bool exceptionsExpected,
                                             bool transientFailures) const {
  // Works on a copy, so judging leaves the findings gathered during the pass as they are.
  std::vector<std::string> violations = inFlight_;
  const StoreSnapshot after = TakeSnapshot(store_);
  const Text settings(SettingsPath);

  // Nothing outside the chosen settings changed.
  for (const auto& [path, values] : before_) {
    // Chosen keys may vanish or stay as far as this loop goes; those that stay are looked at
    // further down.
    if (IsKeyInScope(path, checked_)) continue;
    const auto* now = FindKey(after, path);
    if (!now) {
      violations.push_back("key " + EscapedText(path) + " outside the chosen settings is gone");
      continue;
    }
    for (const auto& [name, value] : values) {
      if (SameName(path, settings) && IsValueInScope(name, checked_)) continue;
      const RegistryValue* kept = FindValue(*now, name);
      // A value that is still there but differs counts as changed, just like a missing one.
      if (!kept || !(*kept == value)) {
        violations.push_back("value " + EscapedText(name) + " of " + EscapedText(path) +
                             " outside the chosen settings changed");
      }
    }
  }
  for (const auto& [path, values] : after) {
    if (!IsKeyInScope(path, checked_) && !FindKey(before_, path)) {
      violations.push_back("key " + EscapedText(path) + " appeared outside the chosen settings");
    }
  }

  const auto byOption = EventsByOption(lines);
  bool sawException = false;
  std::set<Text, RegistryNameLess> failedKeys;
  std::set<Text, RegistryNameLess> failedValues;
  for (int option = 0; option < CleanupOptionCount; ++option) {
    // Starts afresh for each option, since the order holds within one tree and not between two.
    Text previous;
    bool hasPrevious = false;
    for (const ResultEvent& event : byOption[option]) {
      if (event.result == ResultKind::Exception) {
        sawException = true;
        continue;
      }
      const bool failed = event.result == ResultKind::Failed;
      const Text& subject = event.subject;
      // Lines about values have no order to keep; only their failures are gathered, for the
      // survivors below.
      if (TreeOf(option).empty()) {
        if (failed) failedValues.insert(subject);
        continue;
      }
      if (failed) failedKeys.insert(subject);
      // Deleted and failed keys share one order. Comparing neighbours is enough, because a
      // post-order is transitive.
      if (hasPrevious && !PostOrderAllows(previous, subject)) {
        violations.push_back("line for " + EscapedText(subject) + " comes after the line for " +
                             EscapedText(previous) + ", against a depth-first post-order");
      }
      previous = subject;
      hasPrevious = true;
    }
  }
  if (sawException && !exceptionsExpected) violations.push_back("an exception line appeared");

  // Whatever was chosen and survives has its failure reported, unless an
  // exception cut the work short.
  if (!exceptionsExpected) {
    // A key is accounted for when it, or a key above it in its tree, has a
    // "Failed: " line; parents sort before their descendants.
    std::set<Text, RegistryNameLess> accounted;
    for (const auto& [path, values] : before_) {
      if (!IsKeyInScope(path, checked_)) continue;
      const std::size_t separator = path.rfind(u'\\');
      const bool parentAccounted =
          separator != Text::npos && accounted.contains(path.substr(0, separator));
      // Done whether or not the key survived, so that the account passes down level by level: a
      // failure of A covers A\B and, through it, A\B\C.
      if (parentAccounted || failedKeys.contains(path)) accounted.insert(path);
      if (FindKey(after, path) && !accounted.contains(path)) {
        violations.push_back("key " + EscapedText(path) + " survived unreported");
      }
    }
    const auto* settingsBefore = FindKey(before_, settings);
    const auto* settingsAfter = FindKey(after, settings);
    if (settingsBefore && settingsAfter) {
      for (const auto& [name, value] : *settingsBefore) {
        if (!IsValueInScope(name, checked_) || !FindValue(*settingsAfter, name)) continue;
        // Values the value options name always get a line; the others only
        // when "Preferences" could list them.
        OptionSet valueOptions = checked_;
        // With "Preferences" switched off in the copy, the scope test tells whether "SitesFolder"
        // or "UserData" names the value by itself.
        valueOptions[Preferences] = false;
        const bool byValueOption = IsValueInScope(name, valueOptions);
        const bool reported = failedValues.contains(name);
        // A missing line is excused when the Settings key could not be opened at the start, or
        // when passing failures are allowed and "Preferences" wrote no line at all. A single line
        // from it shows that it did list the values, and the excuse no longer holds.
        const bool preferencesListed =
            settingsOpenable_ && !(transientFailures && byOption[Preferences].empty());
        if (!reported && (byValueOption || preferencesListed)) {
          violations.push_back("value " + EscapedText(name) + " survived unreported");
        }
      }
    }
  }
  return violations;
}

}  // namespace volmarin::testing
