// The backup before every clean-up: where it goes, what its file holds, and
// that a backup which cannot be written whole stops the clean-up before
// anything is deleted, whatever point of writing it fails.
#include <gtest/gtest.h>

#include <new>

#include "cleanup/CleanUp.h"
#include "cleanup/Backup.h"
#include "cleanup/RegFile.h"
#include "cleanup/Snapshot.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/AllocationFaults.h"
#include "tests/support/BackupFailures.h"
#include "tests/support/CleanupOracle.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/RecordingLog.h"

namespace volmarin::testing {
namespace {

const Text kFolder = kBackupFolder;
// The tests look the backup up by this exact name, so the clock behind it has to stand at
// 09:05:07. Each part of the time is padded to two digits.
const Text kFirstName = kFolder + u"\\Ombrelith 2026-12-16 09.05.07.reg";

// An ASSERT that fails here leaves only this function. The constructor that calls it would still
// go on to take its dump.
void Seed(MemoryRegistry& store) {
  const Text base(BasePath);
  // Only the deepest keys are named. Creating "Bars\\Main\\Layout" makes "Bars" and "Bars\\Main"
  // too, and the expected entries further down count on that. "Other" belongs to no option, so it
  // must not turn up in a backup.
  for (TextView key : {u"Bars\\Main\\Layout", u"Bars\\Tools", u"State", u"Sites\\Alpha\\F",
                       u"Sites\\beta", u"Other"}) {
    ASSERT_TRUE(store.CreateKey(base + Text(key)));
  }
  ASSERT_TRUE(store.CreateKey(SettingsPath));
  // The empty name is the key's default value, which a .reg file writes as "@".
  for (TextView name : {u"", u"Width", u"UserP", u"UserN", u"Username", u"MainLogDir"}) {
    // Type 1 is a string: the bytes are a UTF-16LE "x" followed by its two-byte terminator.
    ASSERT_TRUE(store.SetValue(SettingsPath, name, {1, {'x', 0, 0, 0}}));
  }
  ASSERT_TRUE(store.SetValue(base + u"Bars\\Tools", u"Visible", {4, {1, 0, 0, 0}}));
  ASSERT_TRUE(
      store.SetValue(base + u"Sites\\beta", u"Blob", {3, std::vector<std::uint8_t>(300, 7)}));
}

// The file's text after its byte order mark.
Text FileText(const std::vector<std::uint8_t>& bytes) {
  // Needs at least two bytes: with fewer, the size subtraction would wrap round to a huge length.
  // The caller asserts the size first.
  return TextFromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
}

// The [key] lines and value names of a file, in order.
std::vector<Text> Entries(const Text& text) {
  std::vector<Text> entries;
  for (std::size_t start = 0; start < text.size();) {
    // Without a final line break the last line runs to the end of the text. Moving start two past
    // that then ends the loop.
    std::size_t end = text.find(u"\r\n", start);
    if (end == Text::npos) end = text.size();
    const Text line = text.substr(start, end - start);
    if (line.starts_with(u"[") || line.starts_with(u"\"") || line.starts_with(u"@")) {
      // A key line is kept whole, while a value line is cut at its first "=", so "Width"=... gives
      // just the quoted name. This works as long as no seeded name contains "=". The header and
      // blank lines match none of the three openings and are skipped.
      entries.push_back(line.substr(0, line.starts_with(u"[") ? line.size() : line.find(u"=")));
    }
    start = end + 2;
  }
  return entries;
}

// One clean-up's whole world, built fresh for each run so that nothing carries over. The dump in
// `before` is taken right after seeding, so a test that alters the store afterwards must take it
// again before comparing.
struct CleanUpRun {
  MemoryRegistry store;
  MemoryFileSystem files;
  RecordingLog log;
  std::string before;

  CleanUpRun() {
    Seed(store);
    before = store.Dump();
  }
  void Clean(const OptionSet& options, const BackupChoice& choice = {}) {
    RunCleanup(store, files, log, FixedOptions(options, nullptr), choice);
  }
};

// The flags go by position. The tests below that set a single one show that the third picks State
// and the fifth picks MainLogDir.
constexpr OptionSet kAll{true, true, true, true, true, true};

TEST(Backup, SavesWhatThePassWillDeleteThenThePassRuns) {
  CleanUpRun run;
  run.Clean(kAll);
  ASSERT_FALSE(run.log.lines.empty());
  EXPECT_EQ(run.log.lines[0], u"Backup: " + kFirstName);
  EXPECT_EQ(run.log.events[0].result, ResultKind::Backup);
  // The fourteen are nine keys (four under and including Bars, State, and four under and including
  // Sites) and five values of Settings. Values inside a deleted key get no line of their own.
  EXPECT_EQ(run.log.lines.size(), 1u + 14u) << "the backup line, then the pass's own";
  // Deletion starts at the deepest key, whereas the file lists a parent before its children.
  EXPECT_EQ(run.log.lines[1], u"Deleted: " + Text(BasePath) + u"Bars\\Main\\Layout");
  ASSERT_EQ(run.files.files.size(), 1u) << "one file, and no temporary one left";
  const auto& bytes = run.files.files.at(kFirstName);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFE);
  const Text text = FileText(bytes);
  EXPECT_TRUE(text.starts_with(u"Windows Registry Editor Version 5.00\r\n"));
  const Text root = u"[HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith\\";
  // Settings itself is not deleted, but its line has to be there to say where the five values
  // after it belong.
  EXPECT_EQ(
      Entries(text),
      (std::vector<Text>{root + u"Bars]", root + u"Bars\\Main]", root + u"Bars\\Main\\Layout]",
                         root + u"Bars\\Tools]", u"\"Visible\"", root + u"State]", root + u"Sites]",
                         root + u"Sites\\Alpha]", root + u"Sites\\Alpha\\F]",
                         root + u"Sites\\beta]", u"\"Blob\"", root + u"Settings]", u"@",
                         u"\"Width\"", u"\"MainLogDir\"", u"\"UserP\"", u"\"UserN\""}))
      << "every key and value the pass deletes, and not the spared \"Username\"";
}

// Written while it is read, in pieces even within one value: the same bytes
// as the whole file written at once from what was read beforehand.
TEST(Backup, WrittenAsItIsReadItIsTheFileThatReadingFirstWouldGive) {
  CleanUpRun run;
  const Text beta = Text(BasePath) + u"Sites\\beta";
  std::vector<std::uint8_t> large(300 * 1024);
  // The cast keeps the low byte: i = 20 gives 260, stored as 4. Neighbouring bytes differ, so a
  // piece shifted by one byte would show.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_TRUE(run.store.SetValue(beta, u"Large", {3, large}));
  large.resize(large.size() - 1);  // odd-sized text travels in a record too
  ASSERT_TRUE(run.store.SetValue(beta, u"Odd text", {1, large}));
  ASSERT_TRUE(run.store.SetValue(SettingsPath, u"Width", {1, large}));
  // Has to be read before the clean-up runs, which deletes these very values.
  const std::vector<std::uint8_t> expected =
      RegFileBytes(RegFileText(TakeSnapshot(run.store, FixedOptions(kAll, nullptr))));
  run.Clean(kAll);
  ASSERT_EQ(run.files.files.count(kFirstName), 1u);
  EXPECT_TRUE(run.files.files.at(kFirstName) == expected);
}

TEST(Backup, NeverReplacesAnEarlierOneAndGoesWhereItIsAsked) {
  CleanUpRun run;
  run.files.folders.insert(kFolder);
  // With the plain name and "(2)" both taken, the next free one is "(3)". The single byte marks
  // the earlier file, so overwriting it would be noticed.
  run.files.files[kFirstName] = {1};
  run.files.files[kFolder + u"\\Ombrelith 2026-12-16 09.05.07 (2).reg"] = {2};
  run.Clean({false, false, false, false, true, false});
  EXPECT_EQ(run.log.lines.front(),
            u"Backup: " + kFolder + u"\\Ombrelith 2026-12-16 09.05.07 (3).reg");
  EXPECT_EQ(run.files.files.at(kFirstName), std::vector<std::uint8_t>{1});

  CleanUpRun elsewhere;
  elsewhere.Clean({false, false, false, false, true, false},
                  {true, u"C:\\Backups\\\u8A2D\u5B9A\\deeper"});
  EXPECT_EQ(elsewhere.log.lines.front(),
            u"Backup: C:\\Backups\\\u8A2D\u5B9A\\deeper\\Ombrelith 2026-12-16 09.05.07.reg");
  EXPECT_FALSE(elsewhere.files.folders.contains(kFolder));
}

TEST(Backup, WithNothingToSaveThereIsNoFileAndNoLine) {
  CleanUpRun run;
  // The only chosen option now has nothing to save, yet the pass still runs and reports the key as
  // failed.
  run.store.DeleteKey(Text(BasePath) + u"State");
  run.Clean({false, false, true, false, false, false});
  EXPECT_EQ(run.log.lines, std::vector<Text>{u"Failed: " + Text(BasePath) + u"State"});
  EXPECT_TRUE(run.files.files.empty());
  EXPECT_FALSE(run.files.folders.contains(kFolder));
}

TEST(Backup, WhenSwitchedOffThePassRunsAlone) {
  CleanUpRun run;
  run.Clean({false, false, false, false, true, false}, {false, {}});
  EXPECT_EQ(run.log.lines, std::vector<Text>{u"Deleted: MainLogDir"});
  EXPECT_TRUE(run.files.files.empty());
}

TEST(Backup, SomethingThatCannotBeReadOrWrittenStopsTheCleanUpBeforeItDeletes) {
  struct Case {
    const char* name;
    std::function<void(CleanUpRun&)> arrange;
    Text line;
  };
  const Text locked = Text(BasePath) + u"Sites\\Alpha\\F";
  std::vector<Case> cases = {
      {"UnreadableKey",
       [&](CleanUpRun& run) { run.store.SetAllowedRights(locked, KeyRights::RemoveKeys); },
       u"Backup failed: \"" + locked + u"\" cannot be read. Nothing was deleted."},
  };
  for (const RefusingPlace& place : RefusingPlaces(u"deleted")) {
    // The arrange function is copied into the lambda, because `place` is gone by the time the
    // cases run.
    cases.push_back({place.name, [arrange = place.arrange](CleanUpRun& run) { arrange(run.files); },
                     place.line});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanUpRun run;
    c.arrange(run);
    // Taken again because arranging the case may itself change what the dump shows.
    run.before = run.store.Dump();
    run.Clean(kAll);
    EXPECT_EQ(run.log.lines, std::vector<Text>{c.line});
    EXPECT_EQ(run.store.Dump(), run.before) << "something was deleted";
    EXPECT_TRUE(run.files.files.empty());
  }
}

// Every point where writing the backup can fail, failed in turn: each file
// operation, each registry operation (failing, or throwing), each
// allocation. Every time: one "Backup failed: " line, nothing deleted, no
// file under a backup's name and no temporary file left; or, where the
// failure was survived, exactly the clean-up that nothing failed.
TEST(Backup, EveryFallibleFailureOfWritingItLeavesEverythingInPlace) {
  CleanUpRun counted;
  FailureCounts counts;
  // The comma expression counts the operation and then yields true, which lets it go ahead.
  counted.files.beforeOperation = [&](FileOperation) { return ++counts.files, true; };
  counted.store.SetOperationHook([&](const OperationEvent& e) {
    if (e.listed) return;
    ++counts.registryThrows;
    // Adds 0 or 1: an operation that can only throw counts among the throws but not among the
    // failures.
    counts.registry += !CanOnlyThrow(e.operation);
  });
  // Calls the backup alone, so the counts hold no operation of the deleting pass.
  BackUp(counted.store, FixedOptions(kAll, nullptr), counted.files, {});
  {
    // Without hooks, as the runs that fail an allocation have none.
    CleanUpRun fresh;
    // Counting starts after the store is seeded, so the allocations of seeding stay out of the
    // total.
    const AllocationFaults counting;
    BackUp(fresh.store, FixedOptions(kAll, nullptr), fresh.files, {});
    counts.allocations = counting.Counted();
  }
  CleanUpRun clean;
  clean.Clean(kAll);
  // These floors keep the sweep from passing on next to nothing, as it would if the hooks were
  // never called.
  ASSERT_GT(counts.files, 5);
  ASSERT_GT(counts.registry, 20);
  ASSERT_GT(counts.allocations, 100);

  const std::vector<FailurePoint> points = EveryFailurePoint(counts);
  long survived = 0;
  for (const FailurePoint& point : points) {
    SCOPED_TRACE(Describe(point));
    CleanUpRun run;
    long seen = 0;
    FailAt(point, run.files, run.store, seen);
    // The backup's points come first in a clean-up, so the chosen one
    // falls inside it.
    if (!RanFailingAt(point, [&] { run.Clean(kAll); })) break;
    // A failure counts as survived only if both the log and the files match the undisturbed run.
    if (run.log.events == clean.log.events && run.files.files == clean.files.files) {
      ++survived;
      continue;
    }
    ExpectOneBackupFailedLine(run.log, u"deleted");
    // A fatal failure inside the helper returns only from the helper, so the loop has to ask for
    // it.
    if (HasFatalFailure()) break;
    EXPECT_EQ(run.store.Dump(), run.before);
    // The message is built only when the expectation fails, so begin() is read only when there is
    // a file.
    EXPECT_TRUE(run.files.files.empty())
        << "a file is left: " << EscapedText(run.files.files.begin()->first);
    // Stops at the first bad point instead of repeating the failure for all that follow.
    if (HasFailure()) break;
  }
  RecordProperty("figures", SweepFigures("backup", points.size(), survived));
}

}  // namespace
}  // namespace volmarin::testing
