// A restore that overwrites saves what it overwrites first, in a backup of
// its own that puts it back: on the in-memory registry and file system,
// with every name and size the format meets, and every point where that
// backup can fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>

#include "cleanup/CleanUp.h"
#include "cleanup/Backup.h"
#include "cleanup/RegFileReader.h"
#include "cleanup/Restore.h"
#include "cleanup/ValueTypes.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/AllocationFaults.h"
#include "tests/support/BackupFailures.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/RecordingLog.h"

namespace volmarin::testing {
namespace {

const Text kProduct = u"Software\\Kavrent Apps\\Ombrelith";
const Text kNul(1, u'\0');
const Text kFolder = kBackupFolder;
const Text kCleanupBackup = kFolder + u"\\Ombrelith 2026-12-16 09.05.07.reg";
const Text kBeforeRestore = kFolder + u"\\Ombrelith before restore 2026-12-16 09.05.07.reg";

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (const int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

// Names only a record carries (a NUL, a line break, dots alone, a path past
// the registry's limit), beside plain ones, with data of every awkward kind;
// the small form has one tree of them, without the long path.
void SeedAwkward(MemoryRegistry& store, bool small = false) {
  const std::vector<RegistryValue> data = {
      {1, Bytes({'a', 0, 'b', 0, 0, 0})},
      {1, Bytes({'a', 0, 'b', 0})},                            // unterminated
      {1, Bytes({0x82, 0xbc, 0xad, 0xae, 0x3a, 0x95, 0x78})},  // odd size
      {7, Bytes({'a', 0, 0, 0, 0})},
      {3, std::vector<std::uint8_t>(3000, 0x5A)},
      {4, Bytes({1, 2, 3, 4})},
      {0, {}},
      {0xFFFFFFFF, Bytes({1})},
  };
  const Text valueNames[] = {u"", u"plain", u"nul" + kNul + u"x", u"cr\r\nlf", u"lone\xD800"};
  const Text keyNames[] = {u"Plain", u"nul" + kNul + u"k", u"line\r\nbreak", u".", u".."};
  std::size_t next = 0;
  const auto fill = [&](const Text& key, int count) {
    for (int i = 0; i < count; ++i, ++next) {
      ASSERT_TRUE(
          store.SetValue(key, valueNames[next % std::size(valueNames)], data[next % data.size()]));
    }
  };
  for (const TextView tree : {u"Sites", u"Bars", u"State"}) {
    if (small && tree != u"Sites") break;
    const Text top = kProduct + u"\\" + Text(tree);
    ASSERT_TRUE(store.CreateKey(top));
    fill(top, 3);
    for (const Text& name : keyNames) {
      ASSERT_TRUE(store.CreateKey(top + u"\\" + name + u"\\below"));
      fill(top + u"\\" + name, 2);
      fill(top + u"\\" + name + u"\\below", 1);
    }
  }
  Text chain = kProduct + u"\\Sites\\chain";
  for (int level = 0; level < (small ? 0 : 150); ++level)
    chain += u"\\" + Text(255, u'a' + level % 26);
  ASSERT_TRUE(store.CreateKey(chain));
  fill(chain, 2);
  const Text settings = kProduct + u"\\Settings";
  ASSERT_TRUE(store.CreateKey(settings));
  for (const Text& name : {Text(u"Theme"), Text(u"UserP"), Text(u"MainLogDir"), u"n" + kNul}) {
    ASSERT_TRUE(store.SetValue(settings, name, data[next++ % data.size()]));
  }
  ASSERT_TRUE(store.CreateKey(u"Software\\Kavrent Apps\\Other product\\Child"));
}

BackupContents ReadFile(MemoryRegistry& store, const MemoryFileSystem& files, const Text& path) {
  BackupContents contents;
  const auto found = files.files.find(path);
  if (found == files.files.end()) {
    ADD_FAILURE() << "no file " << EscapedText(path);
    return contents;
  }
  BackupRefusal refusal;
  EXPECT_TRUE(ReadBackup(found->second.data(), found->second.size(), store.Names(),
                         store.RootName(), contents, refusal))
      << EscapedText(refusal.Message());
  return contents;
}

// A restore after its backup; a link on the way, which would refuse it,
// is no part of these tests.
void Restore(Registry& registry, FileSystem& files, ResultLog& log, const BackupContents& contents,
             const BackupChoice& backup) {
  Text refusal;
  EXPECT_TRUE(RestoreAfterBackup(registry, files, log, FeedOf(contents), backup, refusal))
      << EscapedText(refusal);
}

// One value of a backup with the path of its key.
struct FileValue {
  Text keyPath;
  NamedValue value;
  friend bool operator==(const FileValue&, const FileValue&) = default;
};

std::vector<FileValue> ValuesOf(const BackupContents& contents) {
  std::vector<FileValue> values;
  std::vector<Text> names;
  for (const BackupKey& key : contents.keys) {
    names.resize(key.keep);
    names.insert(names.end(), key.names.begin(), key.names.end());
    Text path = kProduct;
    for (const Text& name : names) path += u"\\" + name;
    for (const NamedValue& value : key.values) values.push_back({path, value});
  }
  return values;
}

void PrintTo(const FileValue& item, std::ostream* out) {
  *out << EscapedText(item.keyPath) << " : " << EscapedText(item.value.name) << " type "
       << item.value.type << ", " << item.value.data.size() << " bytes";
}

// Cleaned with a backup, then set up again by hand: every value of that
// backup there again, two in three of them changed in their data or their
// type, and values and a key the backup does not have.
struct SetUpAgain {
  MemoryRegistry store;
  MemoryFileSystem files;
  BackupContents cleanupBackup;
  std::vector<FileValue> changed;  // as set up, in the backup's order
  std::string setUp;

  explicit SetUpAgain(bool small = false) {
    SeedAwkward(store, small);
    RecordingLog cleaned;
    RunCleanup(store, files, cleaned, FixedOptions::All(), BackupChoice{});
    cleanupBackup = ReadFile(store, files, kCleanupBackup);
    RecordingLog restored;
    Text refusal;
    EXPECT_TRUE(RestoreBackup(store, cleanupBackup, restored, refusal));
    int i = 0;
    for (FileValue item : ValuesOf(cleanupBackup)) {
      switch (i++ % 3) {
        case 0:
          item.value.data.push_back(static_cast<std::uint8_t>(i));
          break;
        case 1:
          item.value.type = item.value.type == 4 ? 3 : 4;
          break;
        default:
          continue;
      }
      EXPECT_TRUE(
          store.SetValue(item.keyPath, item.value.name, {item.value.type, item.value.data}));
      EXPECT_TRUE(store.SetValue(item.keyPath, u"added " + TextFromUtf8(std::to_string(i)),
                                 {4, Bytes({i, 0, 0, 0})}));
      changed.push_back(std::move(item));
    }
    EXPECT_TRUE(store.CreateKey(kProduct + u"\\Sites\\added"));
    setUp = store.Dump();
  }
};

TEST(RestoreCanBeUndone, ItsBackupHoldsExactlyWhatItOverwritesAndPutsThatBack) {
  SetUpAgain run;
  ASSERT_GT(run.changed.size(), 30u);
  RecordingLog log;
  Restore(run.store, run.files, log, run.cleanupBackup, BackupChoice{});
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.events[0], (ResultEvent{ResultKind::Backup, ItemKind::None, kBeforeRestore}));
  EXPECT_EQ(log.events.size(), 1 + run.cleanupBackup.keys.size() + run.cleanupBackup.valueCount);
  for (std::size_t i = 1; i < log.events.size(); ++i) {
    EXPECT_EQ(log.events[i].result, ResultKind::Restored) << EscapedText(log.lines[i]);
  }
  const std::vector<std::uint8_t>& file = run.files.files[kBeforeRestore];
  const Text text = TextFromUtf16LeBytes(file.data() + 2, file.size() - 2);
  EXPECT_NE(text.find(u"; Ombrelith settings that Volmarin saved before a restore overwrote them."),
            Text::npos);
  const BackupContents saved = ReadFile(run.store, run.files, kBeforeRestore);
  EXPECT_EQ(ValuesOf(saved), run.changed) << "neither more nor less than what was overwritten";

  // Putting it back saves, in turn, what that overwrites.
  RecordingLog undone;
  Restore(run.store, run.files, undone, saved, BackupChoice{});
  ASSERT_FALSE(undone.events.empty());
  EXPECT_EQ(undone.lines[0],
            u"Backup: " + kFolder + u"\\Ombrelith before restore 2026-12-16 09.05.07 (2).reg");
  EXPECT_TRUE(run.store.Dump() == run.setUp) << "not as it was set up";
  EXPECT_EQ(ValuesOf(ReadFile(run.store, run.files,
                              kFolder + u"\\Ombrelith before restore 2026-12-16 "
                                        u"09.05.07 (2).reg"))
                .size(),
            run.changed.size());
}

TEST(RestoreCanBeUndone, ARestoreThatOnlyCreatesOrWritesValuesOverWithThemselvesSavesNothing) {
  MemoryRegistry store;
  MemoryFileSystem files;
  SeedAwkward(store);
  RecordingLog cleaned;
  RunCleanup(store, files, cleaned, FixedOptions::All(), BackupChoice{});
  const BackupContents backup = ReadFile(store, files, kCleanupBackup);
  for (const char* round : {"creating", "over themselves"}) {
    SCOPED_TRACE(round);
    RecordingLog log;
    Restore(store, files, log, backup, BackupChoice{});
    ASSERT_EQ(log.events.size(), backup.keys.size() + backup.valueCount);
    for (const ResultEvent& event : log.events) {
      EXPECT_EQ(event.result, ResultKind::Restored) << EscapedText(ResultLine(event));
    }
    EXPECT_EQ(files.files.size(), 1u) << "a backup of nothing";
  }
  // Told not to save, it overwrites at once.
  SetUpAgain run;
  RecordingLog log;
  Restore(run.store, run.files, log, run.cleanupBackup, BackupChoice{false, {}});
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.events[0].result, ResultKind::Restored);
  EXPECT_EQ(run.files.files.size(), 1u);
  EXPECT_EQ(ValuesToSave(run.store, FeedOf(run.cleanupBackup)), 0u);
}

TEST(RestoreCanBeUndone, WithoutAWholeBackupOfWhatItOverwritesNothingIsWritten) {
  for (const RefusingPlace& c : RefusingPlaces(u"written")) {
    SCOPED_TRACE(c.name);
    SetUpAgain run;
    c.arrange(run.files);
    RecordingLog log;
    Restore(run.store, run.files, log, run.cleanupBackup, BackupChoice{});
    EXPECT_EQ(log.lines, std::vector<Text>{c.line});
    EXPECT_TRUE(run.store.Dump() == run.setUp) << "something was written";
    EXPECT_EQ(run.files.files.size(), 1u) << "a file is left besides the clean-up's";
  }
}

// Every point where the backup of what a restore overwrites can fail,
// failed in turn: each file operation, each registry operation throwing,
// each allocation. Every time: one "Backup failed: " line, nothing written,
// no file left besides the clean-up's; or, where it was survived, exactly
// the restore that nothing failed. (A value that cannot be read in a key
// that can is not there: values have no access lists of their own.)
TEST(RestoreCanBeUndone, EveryFailureOfItsBackupLeavesTheRegistryAsItWas) {
  FailureCounts counts;
  {
    SetUpAgain counted(true);
    counted.files.beforeOperation = [&](FileOperation) { return ++counts.files, true; };
    counted.store.SetOperationHook(
        [&](const OperationEvent& e) { counts.registryThrows += !e.listed; });
    Text refusal;
    BackUpOverwrites(counted.store, FeedOf(counted.cleanupBackup), counted.files, {}, refusal);
  }
  {
    SetUpAgain fresh(true);
    const AllocationFaults counting;
    Text refusal;
    BackUpOverwrites(fresh.store, FeedOf(fresh.cleanupBackup), fresh.files, {}, refusal);
    counts.allocations = counting.Counted();
  }
  SetUpAgain clean(true);
  RecordingLog cleanLog;
  Restore(clean.store, clean.files, cleanLog, clean.cleanupBackup, BackupChoice{});
  ASSERT_GT(counts.files, 5);
  ASSERT_GT(counts.registryThrows, 50);
  ASSERT_GT(counts.allocations, 100);

  const std::vector<FailurePoint> points = EveryFailurePoint(counts);
  long survived = 0;
  for (const FailurePoint& point : points) {
    SCOPED_TRACE(Describe(point));
    SetUpAgain run(true);
    long seen = 0;
    FailAt(point, run.files, run.store, seen);
    RecordingLog log;
    // The backup's points come first, so the chosen one falls inside it.
    const bool ran = RanFailingAt(
        point, [&] { Restore(run.store, run.files, log, run.cleanupBackup, BackupChoice{}); });
    if (!ran) break;
    run.store.SetOperationHook({});
    if (log.events == cleanLog.events && run.files.files == clean.files.files) {
      ++survived;
      continue;
    }
    ExpectOneBackupFailedLine(log, u"written");
    if (HasFatalFailure()) break;
    EXPECT_TRUE(run.store.Dump() == run.setUp);
    EXPECT_EQ(run.files.files.size(), 1u)
        << "a file is left: " << EscapedText(run.files.files.rbegin()->first);
    if (HasFailure()) break;
  }
  RecordProperty("figures", SweepFigures("restore backup", points.size(), survived));
}

// A key line names a key by its whole path, wherever it comes; a key that
// only a record carries goes below the key before, so the backup writes its
// parent's line first, once, or refuses what it cannot write once.
TEST(RestoreCanBeUndone, KeysThatOnlyRecordsCarryKeepTheirPlaceWhateverTheFilesOrder) {
  const Text nulName = u"n" + kNul;
  const auto key = [](std::size_t keep, std::vector<Text> names, Text value) {
    BackupKey made;
    made.keep = keep;
    made.names = std::move(names);
    made.values.push_back({std::move(value), 4, Bytes({1, 0, 0, 0})});
    return made;
  };
  BackupContents contents;
  contents.keys = {key(0, {u"Bars", u"a"}, u"v"), key(0, {u"Sites"}, u"w"),
                   key(0, {u"Bars", u"a", u"c"}, u"x"), key(2, {nulName}, u"y")};
  contents.valueCount = 4;
  struct Case {
    const char* name;
    std::vector<Text> changed;  // key paths below the product's key
    Text line;                  // the first one, without the file's path
  } cases[] = {
      {"ItsParentsLineFirst", {u"Sites", u"Bars\\a\\" + nulName}, u"Backup: "},
      {"AfterItsParentsOwnLine", {u"Bars\\a", u"Bars\\a\\" + nulName}, u"Backup: "},
      {"ItsParentTwice",
       {u"Bars\\a", u"Sites", u"Bars\\a\\" + nulName},
       u"Backup failed: it would name \"" + kProduct +
           u"\\Bars\\a\" twice, as the file does not keep the keys below it together. Nothing "
           u"was written."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRegistry store;
    MemoryFileSystem files;
    for (const Text& below : {Text(u"Bars\\a\\c"), u"Bars\\a\\" + nulName, Text(u"Sites")}) {
      ASSERT_TRUE(store.CreateKey(kProduct + u"\\" + below));
    }
    for (const FileValue& item : ValuesOf(contents)) {
      ASSERT_TRUE(store.SetValue(item.keyPath, item.value.name, {4, item.value.data}));
    }
    for (const Text& below : c.changed) {
      const Text path = kProduct + u"\\" + below;
      for (const Text& name : store.ValueNames(path)) {
        ASSERT_TRUE(store.SetValue(path, name, {3, Bytes({9})}));
      }
    }
    const std::string before = store.Dump();
    EXPECT_EQ(ValuesToSave(store, FeedOf(contents)), c.changed.size());
    RecordingLog log;
    Restore(store, files, log, contents, BackupChoice{});
    ASSERT_FALSE(log.lines.empty());
    EXPECT_TRUE(log.lines[0].starts_with(c.line)) << EscapedText(log.lines[0]);
    if (log.events[0].result != ResultKind::Backup) {
      EXPECT_EQ(log.lines.size(), 1u);
      EXPECT_TRUE(store.Dump() == before) << "written without its backup";
      EXPECT_TRUE(files.files.empty());
      continue;
    }
    const BackupContents saved = ReadFile(store, files, kBeforeRestore);
    EXPECT_EQ(saved.valueCount, c.changed.size());
    RecordingLog undone;
    Text refusal;
    EXPECT_TRUE(RestoreBackup(store, saved, undone, refusal));
    EXPECT_TRUE(store.Dump() == before) << "not put back where it was";
  }
}

// What the restore will not write, it does not save: values of a key that
// is a link where the file has an ordinary key, and what lies where it leads.
TEST(RestoreCanBeUndone, ALinkLedElsewhereAKeyInAnotherCasingAndAValueAreSavedAndPutBack) {
  MemoryRegistry store;
  MemoryFileSystem files;
  const Text sites = kProduct + u"\\Sites";
  const Text target = store.RootName() + u"\\" + sites + u"\\T";
  ASSERT_TRUE(store.CreateKey(sites + u"\\T1"));
  ASSERT_TRUE(store.CreateKey(sites + u"\\T2"));
  ASSERT_TRUE(store.CreateLink(sites + u"\\Lk", target + u"1"));
  ASSERT_TRUE(store.CreateKey(kProduct + u"\\BARS\\MiXeD"));
  ASSERT_TRUE(store.SetValue(kProduct + u"\\BARS\\MiXeD", u"v", {4, Bytes({1, 0, 0, 0})}));
  ASSERT_TRUE(store.CreateKey(kProduct + u"\\State"));
  ASSERT_TRUE(store.SetValue(kProduct + u"\\State", u"w", {1, Bytes({'a', 0, 0, 0})}));
  const std::string before = store.Dump();

  BackupContents contents;
  BackupKey link;
  link.names = {u"Sites", u"Lk"};
  link.isLink = true;
  link.linkTarget = target + u"2";
  BackupKey mixed;
  mixed.names = {u"Bars", u"mixed"};
  mixed.values.push_back({u"v", 4, Bytes({2, 0, 0, 0})});
  BackupKey state;
  state.names = {u"State"};
  state.values.push_back({u"w", 3, Bytes({'a', 0, 0, 0})});
  contents.keys = {link, mixed, state};
  contents.valueCount = 2;
  EXPECT_EQ(ValuesToSave(store, FeedOf(contents)), 4u) << "the link, the key and both values";

  RecordingLog log;
  Restore(store, files, log, contents, BackupChoice{});
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.lines[0], u"Backup: " + kBeforeRestore);
  EXPECT_EQ(store.GetValue(sites + u"\\Lk", Text(LinkValueName)),
            (RegistryValue{LinkType, Utf16LeBytes(target + u"2")}));
  const BackupContents saved = ReadFile(store, files, kBeforeRestore);
  const auto savedLink = std::find_if(saved.keys.begin(), saved.keys.end(),
                                      [](const BackupKey& key) { return key.isLink; });
  ASSERT_NE(savedLink, saved.keys.end());
  EXPECT_EQ(savedLink->names.back(), u"Lk");
  EXPECT_EQ(savedLink->linkTarget, target + u"1");

  // Its own backup, restored, gives back the tree exactly and reads back as saved.
  RecordingLog undone;
  Restore(store, files, undone, saved, BackupChoice{});
  for (const ResultEvent& event : undone.events) {
    EXPECT_NE(event.result, ResultKind::Failed) << EscapedText(ResultLine(event));
  }
  EXPECT_TRUE(store.Dump() == before) << store.Dump();
  class Differences final : public RestoreDifferences {
   public:
    void NotAsSaved(ItemKind, const Text& name) override { names.push_back(name); }
    std::vector<Text> names;
  } differences;
  EXPECT_TRUE(ReadBackRestore(store, saved, differences));
  EXPECT_TRUE(differences.names.empty()) << EscapedText(differences.names.front());
}

TEST(RestoreCanBeUndone, NothingThroughALinkIsSavedOrWritten) {
  MemoryRegistry store;
  MemoryFileSystem files;
  const Text victim = u"Software\\Victim";
  ASSERT_TRUE(store.CreateKey(victim));
  ASSERT_TRUE(store.SetValue(victim, u"v", {4, Bytes({9, 0, 0, 0})}));
  ASSERT_TRUE(store.CreateKey(kProduct + u"\\Sites"));
  ASSERT_TRUE(store.SetValue(kProduct + u"\\Sites", u"w", {4, Bytes({9, 0, 0, 0})}));
  ASSERT_TRUE(store.CreateLink(kProduct + u"\\Bars", store.RootName() + u"\\" + victim));
  BackupContents contents;
  const auto key = [](Text name, Text value) {
    BackupKey made;
    made.names.push_back(std::move(name));
    made.values.push_back({std::move(value), 4, Bytes({1, 0, 0, 0})});
    return made;
  };
  contents.keys = {key(u"Bars", u"v"), key(u"Sites", u"w")};
  contents.valueCount = 2;
  const std::string before = store.Dump();
  EXPECT_EQ(ValuesToSave(store, FeedOf(contents)), 1u);
  RecordingLog log;
  Restore(store, files, log, contents, BackupChoice{});
  EXPECT_EQ(log.lines, (std::vector<Text>{u"Backup: " + kBeforeRestore,
                                          u"Failed: " + kProduct + u"\\Bars", u"Failed: v",
                                          u"Restored: " + kProduct + u"\\Sites", u"Restored: w"}));
  EXPECT_EQ(ValuesOf(ReadFile(store, files, kBeforeRestore)),
            (std::vector<FileValue>{{kProduct + u"\\Sites", {u"w", 4, Bytes({9, 0, 0, 0})}}}));
  EXPECT_EQ(store.GetValue(victim, u"v"), (RegistryValue{4, Bytes({9, 0, 0, 0})}));
  Text refusal;
  RecordingLog undone;
  EXPECT_TRUE(RestoreBackup(store, ReadFile(store, files, kBeforeRestore), undone, refusal));
  EXPECT_TRUE(store.Dump() == before);
}

}  // namespace
}  // namespace volmarin::testing
