#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cleanup/CleanupPass.h"
#include "cleanup/ProductWords.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/RecordingLog.h"

namespace volmarin::testing {

using OptionSet = std::array<bool, CleanupOptionCount>;

// Orders names and paths as the registry compares them.
struct RegistryNameLess {
  bool operator()(const Text& a, const Text& b) const { return WineNameRule().Compare(a, b) < 0; }
};

// Every key of a store with its values, by path from the root.
using ValueSnapshot = std::map<Text, RegistryValue, RegistryNameLess>;
using StoreSnapshot = std::map<Text, ValueSnapshot, RegistryNameLess>;
StoreSnapshot TakeSnapshot(const MemoryRegistry& store);

// The tree an option removes, or empty for the value options.
Text TreeOf(int option);
bool IsInTree(TextView keyPath, TextView treePath);
// Whether a value of the Settings key is one that a checked option removes.
bool IsValueInScope(TextView name, const OptionSet& options);
bool IsKeyInScope(TextView keyPath, const OptionSet& options);

// The check states of a clean-up with its backup, for a watched pass: the
// backup's reading asks for every option once, first, and gets `states`;
// only what the pass asks afterwards goes to `pass`, so that an observer
// sees which option runs.
class StatesAfterReading final : public OptionStates {
 public:
  StatesAfterReading(const OptionSet& states, const OptionStates& pass)
      : states_(states), pass_(pass) {}
  bool IsChecked(int option) const override {
    if (readingAsked_ == CleanupOptionCount) return pass_.IsChecked(option);
    ++readingAsked_;
    return states_.at(static_cast<std::size_t>(option));
  }

 private:
  OptionSet states_;
  const OptionStates& pass_;
  mutable int readingAsked_ = 0;
};

// Watches one pass as it runs and then judges it against what the rules allow:
// nothing outside the chosen settings changes, every line tells the truth at
// the moment it is written, everything chosen that survives has its failure
// reported, and the key lines of each tree come deepest first in enumeration
// order. Violations are collected as readable sentences.
class PassObserver {
 public:
  // Installs hooks on the store and the log; the extra hooks run first (a
  // test's faults, or changes by another program).
  PassObserver(MemoryRegistry& store, const OptionSet& options, RecordingLog& log,
               MemoryRegistry::OperationHook extraHook = {},
               std::function<void(const ResultEvent&)> extraLogHook = {});
  // Another program created this key meanwhile.
  void NoteCreatedElsewhere(const Text& keyPath) { createdElsewhere_.insert(keyPath); }
  bool CreatedElsewhere(const Text& keyPath) const { return createdElsewhere_.contains(keyPath); }

  // Which option was running when the log held this many lines.
  const FixedOptions& Options() const { return options_; }
  int RunningOption() const { return static_cast<int>(options_.reads.size()) - 1; }

  // Events of each option, split by when its state was read.
  std::array<std::vector<ResultEvent>, CleanupOptionCount> EventsByOption(
      const std::vector<ResultEvent>& events) const;

  // Checks that hold for any pass. `exceptionsExpected` allows exception
  // lines (and work cut short); `transientFailures` allows "Preferences" to
  // have found nothing to list although the Settings key is there.
  std::vector<std::string> Judge(const std::vector<ResultEvent>& events, bool exceptionsExpected,
                                 bool transientFailures = false) const;

 private:
  void CheckEvent(const ResultEvent& event);
  bool KeyExists(TextView path) const { return store_.KeyExists(path); }
  bool ValueExists(TextView name) const { return store_.ValueExists(SettingsPath, name); }

  MemoryRegistry& store_;
  OptionSet checked_;
  FixedOptions options_;
  StoreSnapshot before_;
  std::set<Text, RegistryNameLess> createdElsewhere_;
  std::map<Text, bool> existedAtAttempt_;  // by key path, or value name
  bool settingsOpenable_;
  std::vector<std::string> inFlight_;
};

}  // namespace volmarin::testing
