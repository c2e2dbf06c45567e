// Fails every fallible point of a pass in turn, once with an exception and
// once with a registry failure, and checks each outcome against the rules:
// the pass alone, and the pass of a clean-up with its backup, which deletes
// through the keys the backup read (the backup's own faults are the backup
// tests').
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "cleanup/CleanUp.h"
#include "cleanup/Backup.h"
#include "tests/support/CleanUpWithoutBackup.h"
#include "tests/support/CleanupOracle.h"
#include "tests/support/MemoryFileSystem.h"

namespace volmarin::testing {
namespace {

// Nested subtrees of several hundred keys and every kind of value name.
void SeedLargeSettings(MemoryRegistry& store) {
  const Text base(BasePath);
  const auto key = [&](const Text& path) { ASSERT_TRUE(store.CreateKey(base + path)); };
  const RegistryValue value{4, {1, 0, 0, 0}};
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      for (int c = 0; c < 3; ++c)
        key(u"Bars\\Bar" + Text(1, u'0' + a) + u"\\Tool" + Text(1, u'0' + b) + u"\\Item" +
            Text(1, u'0' + c));
    }
  }
  for (int s = 0; s < 4; ++s) key(u"State\\Pane" + Text(1, u'0' + s) + u"\\Column");
  for (int s = 0; s < 12; ++s) {
    const Text site = u"Sites\\Site " + Text(1, u'A' + s);
    for (int f = 0; f < 3; ++f) {
      for (int g = 0; g < 4; ++g) {
        key(site + u"\\Folders" + Text(1, u'0' + f) + u"\\\u8A2D" + Text(1, u'0' + g));
        ASSERT_TRUE(store.SetValue(base + site + u"\\Folders" + Text(1, u'0' + f), u"Path", value));
      }
    }
  }
  key(u"Other\\Inside");
  ASSERT_TRUE(store.SetValue(base.substr(0, base.size() - 1), u"Version", value));
  key(u"Settings");
  for (TextView name : {u"", u"Width", u"theme", u"UserN", u"UserP", u"Username", u"user1",
                        u"MainLogDir", u"MainLogDir2", u"mainlog", u"\u8A2D\u5B9A", u"\U0001F600",
                        u"lone\xD800", u"a\\b", u" spaced "}) {
    ASSERT_TRUE(store.SetValue(SettingsPath, name, value));
  }
}

constexpr OptionSet kAllOptions{true, true, true, true, true, true};

struct Outcome {
  std::vector<ResultEvent> lines;
  bool passThrew = false;
  long points = 0;         // fallible points the pass went through
  int optionAtFault = -1;  // which option was running when the fault struck
  RegistryOperation faultOperation{};
  bool faultWasLine = false;
  std::vector<std::string> violations;
  std::array<std::vector<ResultEvent>, CleanupOptionCount> byOption;
  std::size_t optionsRead = 0;
};

enum class Fault { None, Exception, RegistryFailure };
enum class Way { PassAlone, WithBackup };

Outcome RunWithFault(Way way, Fault fault, long at) {
  MemoryRegistry store;
  SeedLargeSettings(store);
  RecordingLog log;
  Outcome outcome;
  PassObserver* observer = nullptr;
  // With a backup, the points are those after its line.
  bool passing = way == Way::PassAlone;
  const auto strikes = [&] { return passing && ++outcome.points == at; };
  const auto onOperation = [&](const OperationEvent& e) {
    if (e.listed || !strikes() || fault == Fault::None) return;
    outcome.optionAtFault = observer->RunningOption();
    outcome.faultOperation = e.operation;
    if (fault == Fault::Exception) throw std::bad_alloc();
    store.FailThisOperation();
  };
  const auto onLine = [&](const ResultEvent& event) {
    if (event.result == ResultKind::Backup) {
      passing = true;
      return;
    }
    if (!strikes() || fault != Fault::Exception) return;
    outcome.optionAtFault = observer->RunningOption();
    outcome.faultWasLine = true;
    throw std::bad_alloc();
  };
  PassObserver watch(store, kAllOptions, log, onOperation, onLine);
  observer = &watch;
  try {
    if (way == Way::PassAlone) {
      CleanUpWithoutBackup(store, log, watch.Options());
    } else {
      MemoryFileSystem files;
      RunCleanup(store, files, log, StatesAfterReading(kAllOptions, watch.Options()),
                 BackupChoice{});
      if (!passing) outcome.violations.push_back("no backup line");
    }
  } catch (const std::bad_alloc&) {
    outcome.passThrew = true;
  }
  outcome.lines = log.events;
  // The backup's line is no line of the pass.
  if (way == Way::WithBackup && !outcome.lines.empty()) outcome.lines.erase(outcome.lines.begin());
  for (std::string& violation :
       watch.Judge(log.events, fault == Fault::Exception, fault != Fault::None)) {
    outcome.violations.push_back(std::move(violation));
  }
  if (store.LiveObjectCount() != 0) outcome.violations.push_back("registry objects leaked");
  outcome.byOption = watch.EventsByOption(log.events);
  outcome.optionsRead = watch.Options().reads.size();
  return outcome;
}

bool IsKeyOption(int option) { return !TreeOf(option).empty(); }

class FaultInjection : public ::testing::TestWithParam<Way> {};

TEST_P(FaultInjection, EveryPointFailedInTurnKeepsToTheRules) {
  const Way way = GetParam();
  const Outcome clean = RunWithFault(way, Fault::None, 0);
  ASSERT_TRUE(clean.violations.empty()) << clean.violations.front();
  ASSERT_GT(clean.lines.size(), 200u);
  const ResultEvent exceptionLine{ResultKind::Exception, ItemKind::None, u"std::bad_alloc"};

  for (long at = 1; at <= clean.points; ++at) {
    SCOPED_TRACE("exception at point " + std::to_string(at));
    const Outcome run = RunWithFault(way, Fault::Exception, at);
    for (const std::string& violation : run.violations) ADD_FAILURE() << violation;
    if (run.passThrew) {
      // Only the pass's own objects are created outside every guard.
      EXPECT_TRUE(run.lines.empty());
      EXPECT_EQ(run.optionsRead, 0u);
      continue;
    }
    const auto exception = std::find(run.lines.begin(), run.lines.end(), exceptionLine);
    ASSERT_NE(exception, run.lines.end());
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), exceptionLine), 1);
    // Up to the failure, the lines are those of the pass without it.
    const auto before = static_cast<std::size_t>(exception - run.lines.begin());
    ASSERT_LE(before, clean.lines.size());
    EXPECT_TRUE(std::equal(run.lines.begin(), exception, clean.lines.begin()));

    const int option = run.optionAtFault;
    ASSERT_GE(option, 0);
    const bool passEnded =
        exception + 1 == run.lines.end() && run.optionsRead == std::size_t(option) + 1;
    if (!IsKeyOption(option)) {
      EXPECT_TRUE(passEnded) << "a failure in a value option ends the pass";
      continue;
    }
    if (passEnded && run.byOption[option].front() == exceptionLine && !run.faultWasLine &&
        (run.faultOperation == RegistryOperation::CreateStringList ||
         run.faultOperation == RegistryOperation::CreateRegistryObject)) {
      continue;  // the tree's own objects: created before its guard, so the pass's to report
    }
    // Inside a tree removal: logged there, and the pass goes on unchanged.
    EXPECT_EQ(run.optionsRead, std::size_t(CleanupOptionCount));
    for (int later = option + 1; later < CleanupOptionCount; ++later) {
      EXPECT_EQ(run.byOption[later], clean.byOption[later]) << "option " << later;
    }
  }

  for (long at = 1; at <= clean.points; ++at) {
    SCOPED_TRACE("registry failure at point " + std::to_string(at));
    const Outcome run = RunWithFault(way, Fault::RegistryFailure, at);
    for (const std::string& violation : run.violations) ADD_FAILURE() << violation;
    EXPECT_FALSE(run.passThrew);
    EXPECT_EQ(run.optionsRead, std::size_t(CleanupOptionCount));
  }
  RecordProperty("figures", "fallible points tried: " + std::to_string(clean.points) +
                                " with an exception and " + std::to_string(clean.points) +
                                " with a registry failure");
}

INSTANTIATE_TEST_SUITE_P(Ways, FaultInjection, ::testing::Values(Way::PassAlone, Way::WithBackup),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           return info.param == Way::PassAlone ? "PassAlone" : "WithBackup";
                         });

}  // namespace
}  // namespace volmarin::testing
