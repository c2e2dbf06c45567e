// The real volmarin-cli.exe, run as a script would run it, over the
// registry of this test's throwaway prefix.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "cleanup/CleanUp.h"
#include "cleanup/Backup.h"
#include "cleanup/RegFileReader.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/AnotherProgram.h"
#include "tests/support/BackupFolder.h"
#include "tests/support/CheckLines.h"
#include "tests/support/ConsoleRun.h"
#include "tests/support/CraftedBackup.h"
#include "tests/support/ProgramUnderTest.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/SettingsTree.h"
#include "tests/support/TestStore.h"
#include "windows/WideText.h"
#include "windows/WindowsFileSystem.h"
#include "windows/WindowsRegistry.h"

namespace volmarin::testing {
namespace {

// The vendor's key, above the product's: clearing it also clears the neighbouring product's key
// and a link that a test puts in its place.
const Text kVendor = u"Software\\Kavrent Apps";
const Text kNul(1, u'\0');

// Fixture for runs of the console program over the real registry: the test seeds through store_,
// starts the program as a process of its own and compares what it printed with what the store then
// holds.
class ConsoleProgram : public ::testing::Test {
 protected:
  // Cleared before as well as after, since a test run that was cut short leaves its keys behind.
  void SetUp() override { store_->DeleteTree(kVendor); }
  void TearDown() override { store_->DeleteTree(kVendor); }

  // The complete settings with names only the native calls can make.
  void SeedHostileSettings() {
    // On top of the complete settings come four names: a key that is a single null unit, a path
    // with a lone surrogate and a null unit inside, a key in CJK units, and a value whose name
    // would pass for a second log line if it were printed raw. They add one key to Bars, three to
    // Sites and one value to Settings.
    SeedCompleteSettings(*store_);
    ASSERT_TRUE(store_->CreateKey(Base(u"Bars\\") + kNul));
    ASSERT_TRUE(store_->CreateKey(Base(u"Sites\\lone\xD800\\k") + kNul + u"1"));
    ASSERT_TRUE(store_->CreateKey(Base(u"Sites\\\u8A2D\u5B9A")));
    ASSERT_TRUE(store_->SetValue(Text(SettingsPath), u"X\r\nDeleted: UserP", DwordValue(1)));
  }

  // The windows store reaches the same registry as the program under test, which is how the two
  // can be compared.
  std::unique_ptr<TestStore> store_ = MakeTestStore("windows");
};

// Previews, checks that the tree is untouched, then cleans and compares names in order, so preview
// and clean cannot drift apart in what they choose.
TEST_F(ConsoleProgram, PreviewChangesNothingAndNamesExactlyWhatCleanThenDeletes) {
  SeedHostileSettings();
  const std::string before = store_->Dump(kVendor);
  const Finished preview = RunConsole(L"preview all");
  EXPECT_EQ(preview.exitCode, 0u) << preview.err;
  EXPECT_EQ(store_->Dump(kVendor), before);
  EXPECT_FALSE(store_->KeyExists(u"Software\\Kavrent Apps\\Ombrelith\\Settings\\x"));
  // The counts are the complete settings' own plus the hostile names: 4 + 1 keys of Bars, 3 + 1
  // values, 4 + 3 keys of Sites. With 1, 1 and 2 for the rest they make the 20 that clean reports.
  EXPECT_EQ(AfterStartedLine(preview.err),
            "Toolbar setup: 5 keys\r\nPreferences: 4 values\r\nWindow State: 1 key\r\n"
            "Sites setup: 7 keys\r\nSites folder: 1 value\r\nUser data: 2 values\r\n");

  const Finished clean = RunConsole(L"clean ALL");
  EXPECT_EQ(clean.exitCode, 0u) << clean.err;
  const std::vector<std::string> lines = Lines(clean.out);
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Backup: ", 0), 0u) << lines[0];
  std::vector<std::string> deleted;
  // Starts after the backup's line; the nine characters cut off are "Deleted: ".
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("Deleted: ", 0), 0u) << lines[i];
    deleted.push_back(lines[i].substr(9));
  }
  EXPECT_EQ(Lines(preview.out), deleted);
  EXPECT_EQ(AfterStartedLine(clean.err), "Deleted 20, failed 0.\r\n");
  // One line each, whatever the names hold; a lone surrogate shows as U+FFFD.
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), Utf8(u"X\u240D\u240ADeleted: UserP")),
            deleted.end());
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), Utf8(Base(u"Sites\\lone\uFFFD\\k\u24001"))),
            deleted.end());
}

// Holds the program's output to the same list of lines that the in-process pass is tested with,
// after the line of the backup.
TEST_F(ConsoleProgram, CleanPrintsTheLinesTheWindowsLogShows) {
  SeedCompleteSettings(*store_);
  const Finished clean = RunConsole(L"clean all");
  EXPECT_EQ(clean.exitCode, 0u) << clean.err;
  std::vector<std::string> lines = Lines(clean.out);
  ASSERT_FALSE(lines.empty());
  const Text backup = TextFromUtf8(lines[0]);
  EXPECT_TRUE(backup.starts_with(u"Backup: ")) << lines[0];
  EXPECT_NE(backup.find(u"\\Documents\\Volmarin Backups\\Ombrelith "), Text::npos) << lines[0];
  std::vector<std::string> expected;
  for (const Text& line : CompleteSettingsLines()) expected.push_back(Utf8(line));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
  // A file that is not there gives INVALID_FILE_ATTRIBUTES, with the directory bit set among the
  // others, so this one test covers a missing file and a folder alike.
  EXPECT_EQ(GetFileAttributesW(WideFromText(backup.substr(8)).c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            0u)
      << "the backup file is there";
}

TEST_F(ConsoleProgram, JsonGivesBackEveryNameExactlyWithItsKind) {
  SeedHostileSettings();
  const Finished preview = RunConsole(L"preview all --json");
  // Without a backup there is no line for one, so the preview's lines and the clean's pair up by
  // index.
  const Finished clean = RunConsole(L"clean all --json --no-backup");
  EXPECT_EQ(clean.exitCode, 0u) << clean.err;
  const std::vector<std::string> previewLines = Lines(preview.out);
  const std::vector<std::string> cleanLines = Lines(clean.out);
  ASSERT_EQ(previewLines.size(), cleanLines.size());
  std::vector<std::pair<Text, Text>> named;  // kind, name
  // Stops one short, as the last line is the summary and has no name.
  for (std::size_t i = 0; i + 1 < cleanLines.size(); ++i) {
    EXPECT_EQ(JsonField(cleanLines[i], "result"), Text(u"deleted")) << cleanLines[i];
    EXPECT_EQ(JsonField(previewLines[i], "result"), Text(u"would-delete")) << previewLines[i];
    EXPECT_EQ(JsonField(previewLines[i], "name"), JsonField(cleanLines[i], "name"));
    named.emplace_back(*JsonField(cleanLines[i], "kind"), *JsonField(cleanLines[i], "name"));
  }
  const auto has = [&](TextView kind, const Text& name) {
    return std::find(named.begin(), named.end(), std::make_pair(Text(kind), name)) != named.end();
  };
  EXPECT_TRUE(has(u"key", Base(u"Bars\\") + kNul));
  // The lone surrogate and the null come back as the units they are, where the plain lines show
  // U+FFFD and U+2400 in their place.
  EXPECT_TRUE(has(u"key", Base(u"Sites\\lone\xD800\\k") + kNul + u"1"));
  EXPECT_TRUE(has(u"key", Base(u"Sites\\\u8A2D\u5B9A")));
  EXPECT_TRUE(has(u"value", u"X\r\nDeleted: UserP"));
  EXPECT_TRUE(has(u"value", u"")) << "the unnamed default value";
  EXPECT_TRUE(has(u"value", u"UserN"));
  // The summary is an object of its own, with the user's SID first, and its exit code repeats that
  // of the process.
  EXPECT_EQ(cleanLines.back(),
            "{\"user\":\"" + OwnSid() +
                "\",\"summary\":{\"deleted\":20,\"failed\":0,\"missing\":0,\"stillThere\":0,"
                "\"cannotRead\":0,\"exitCode\":0}}");
}

TEST_F(ConsoleProgram, ExitCodesComeFromRealCases) {
  // Nothing of what was chosen is there.
  EXPECT_EQ(RunConsole(L"clean sites state").exitCode, 0u);
  EXPECT_EQ(RunConsole(L"preview all --exit-code").exitCode, 0u);

  // Usage errors open and change nothing.
  SeedCompleteSettings(*store_);
  const std::string before = store_->Dump(kVendor);
  // No command, no option, an unknown option, command or flag, two flags that exclude each other,
  // and a flag of clean's given to preview.
  for (const wchar_t* arguments :
       {L"", L"clean", L"clean bars", L"delete all", L"clean all --force",
        L"clean all --no-backup --backup-dir x", L"preview all --no-backup"}) {
    const Finished usage = RunConsole(arguments);
    EXPECT_EQ(usage.exitCode, 2u) << std::string(arguments, arguments + wcslen(arguments));
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(Lines(usage.err).size(), 1u) << usage.err;
  }
  EXPECT_EQ(store_->Dump(kVendor), before);
  EXPECT_EQ(RunConsole(L"preview all --exit-code").exitCode, 1u);

  // A backup that cannot be written: nothing is deleted.
  const Finished unwritable =
      RunConsole(L"clean all --backup-dir \"C:\\windows\\win.ini\\my backups\"");
  // win.ini is a file, so a folder cannot be made below it and the backup has nowhere to go.
  EXPECT_EQ(unwritable.exitCode, 3u) << unwritable.out;
  EXPECT_EQ(unwritable.out.rfind("Backup failed: ", 0), 0u) << unwritable.out;
  EXPECT_EQ(store_->Dump(kVendor), before);

  // A key that cannot be listed keeps its subkey, so it cannot go.
  ASSERT_TRUE(store_->CreateKey(Base(u"Bars\\Locked\\inside")));
  // No rights at all are left on the key, so it can be neither listed nor saved.
  ASSERT_TRUE(store_->SetAllowedRights(Base(u"Bars\\Locked"), KeyRights{}));
  const Finished stuck = RunConsole(L"clean toolbar --backup-dir \"C:\\My Backups\\\u8A2D\u5B9A\"");
  EXPECT_EQ(stuck.exitCode, 3u) << "what cannot be read cannot be saved";
  const Finished forced = RunConsole(L"clean toolbar --no-backup");
  // With no backup the clean goes ahead, deletes what it can and exits with 1 for what it could
  // not.
  EXPECT_EQ(forced.exitCode, 1u) << forced.out;
  EXPECT_NE(forced.out.find("Failed: " + Utf8(Base(u"Bars\\Locked")) + "\r\n"), std::string::npos);
  EXPECT_TRUE(store_->KeyExists(Base(u"Bars\\Locked\\inside")));
}

TEST_F(ConsoleProgram, AFileGetsTheSameUtf8BytesAsAPipe) {
  SeedHostileSettings();
  const Finished toPipe = RunConsole(L"preview all");
  const Finished toFile = RunConsole(L"preview all", Into::File);
  EXPECT_EQ(toFile.exitCode, 0u);
  EXPECT_EQ(toPipe.out, toFile.out);
  EXPECT_NE(toFile.out.find(Utf8(Base(u"Sites\\\u8A2D\u5B9A")) + "\r\n"), std::string::npos);
  // rfind with position 0 looks at the start alone, so this fails if the file begins with the
  // three bytes of the mark.
  EXPECT_NE(toFile.out.rfind("\xEF\xBB\xBF", 0), 0u) << "no byte order mark";
  const Finished jsonToPipe = RunConsole(L"preview all --json");
  const Finished jsonToFile = RunConsole(L"preview all --json", Into::File);
  EXPECT_EQ(jsonToPipe.out, jsonToFile.out) << "exit codes " << jsonToPipe.exitCode << " and "
                                            << jsonToFile.exitCode << "; " << jsonToPipe.err;
}

TEST_F(ConsoleProgram, HelpListsTheExitCodesForEachOfItsSpellings) {
  const Finished help = RunConsole(L"--help");
  EXPECT_EQ(help.exitCode, 0u);
  for (const char* line : {"  0  clean: none of", "  1  clean: some of it", "  2  usage error",
                           "  3  the backup could not", "  4  an \"Exception: \" line",
                           "     written (full disk, closed handle, a pipe nobody reads)"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
  for (const wchar_t* spelling : {L"help", L"/h", L"-H", L"/?"}) {
    const Finished same = RunConsole(spelling);
    EXPECT_EQ(same.exitCode, 0u) << same.err;
    EXPECT_TRUE(same.out == help.out) << Utf8(TextFromWide(spelling));
  }
}

// Many sites below Sites, made quickly through the registry's own calls:
// `sites` keys "gNNN" with `each` keys "kNNN" below each. Returns every key
// made, the top one included.
std::set<Text> BuildSites(int first, int sites, int each) {
  // A key that is there already is opened rather than refused, so building over an earlier tree
  // gives the same set. Keys are made relative to their parent's handle, which spares a walk from
  // the root for each.
  std::set<Text> made;
  const Text top = Base(u"Sites");
  HKEY sitesKey = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, WideFromText(top).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                  nullptr, &sitesKey, nullptr);
  made.insert(top);
  for (int site = first; site < first + sites; ++site) {
    wchar_t name[16];
    // Three digits, so site 7 is g007 and the names sort as their numbers do.
    std::swprintf(name, 16, L"g%03d", site);
    HKEY siteKey = nullptr;
    RegCreateKeyExW(sitesKey, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &siteKey, nullptr);
    const Text sitePath = top + u"\\" + TextFromWide(name);
    made.insert(sitePath);
    for (int key = 0; key < each; ++key) {
      wchar_t keyName[16];
      std::swprintf(keyName, 16, L"k%03d", key);
      HKEY inner = nullptr;
      // A key counts as made on success alone, so a caller's check of the set's size catches a
      // failure here.
      if (RegCreateKeyExW(siteKey, keyName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &inner,
                          nullptr) == ERROR_SUCCESS) {
        RegCloseKey(inner);
        made.insert(sitePath + u"\\" + TextFromWide(keyName));
      }
    }
    RegCloseKey(siteKey);
  }
  RegCloseKey(sitesKey);
  return made;
}

// Every key of the tree that BuildSites makes that exists now.
std::set<Text> SitesNow(TestStore& store) {
  // Looks two levels below Sites, as deep as BuildSites goes; a key deeper than that would not be
  // counted. With Sites gone the set is empty.
  std::set<Text> keys;
  const Text top = Base(u"Sites");
  if (!store.KeyExists(top)) return keys;
  keys.insert(top);
  for (const Text& site : store.SubkeyNames(top)) {
    const Text sitePath = top + u"\\" + site;
    keys.insert(sitePath);
    for (const Text& key : store.SubkeyNames(sitePath)) keys.insert(sitePath + u"\\" + key);
  }
  return keys;
}

// What a run's lines say it deleted, by name; anything but a "Deleted: " or
// "Failed: " line is a fault.
std::set<Text> NamedAsDeleted(const std::string& out) {
  // A set, so a key named twice shows once; a test that needs to count repeats has to read the
  // lines directly.
  std::set<Text> named;
  for (const std::string& line : Lines(out)) {
    if (line.rfind("Deleted: ", 0) == 0) {
      named.insert(TextFromUtf8(line.substr(9)));
    } else if (line.rfind("Failed: ", 0) != 0 && line.rfind("Backup: ", 0) != 0) {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  return named;
}

// Kills the program up to four times in the middle of one tree and compares its printed lines with
// the registry: a line must follow its deletion at once, so the kill can cost the line of one key
// at most.
TEST_F(ConsoleProgram, AKilledRunHasALineForEveryKeyItDeleted) {
  std::set<Text> there = BuildSites(0, 200, 100);
  // Sites itself, 200 sites and 200 times 100 keys below them: 1 + 200 + 20000.
  ASSERT_EQ(there.size(), 20201u);
  // Drawn afresh for each test run and put in the trace, so a failure can be repeated with the
  // same numbers.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::size_t deleted = 0;
  for (int round = 0; round < 4 && !there.empty(); ++round) {
    // Killed once it has said it deleted some keys, however long that takes
    // on a busy machine; it may have deleted more by then.
    const std::size_t after = std::uniform_int_distribution<std::size_t>(1, 2000)(random);
    SCOPED_TRACE("killed after " + std::to_string(after) + " lines, round " +
                 std::to_string(round));
    // The rounds take turns between a file and a pipe, as a line held back in a buffer would be
    // lost with the process in either.
    ConsoleRun run(L"clean sites --no-backup", round % 2 == 0 ? Into::File : Into::Pipe);
    const bool seen = run.WaitForLines(after);
    const Finished killed = run.Kill();
    EXPECT_TRUE(seen) << "it ended or stalled before that line: " << killed.err;
    const std::set<Text> named = NamedAsDeleted(killed.out);
    const std::set<Text> now = SitesNow(*store_);
    std::size_t unnamed = 0;
    for (const Text& key : there) {
      if (now.contains(key)) {
        // A line for a key still there would mean the line was written before the deletion.
        EXPECT_FALSE(named.contains(key)) << "a line for a key still there: " << Utf8(key);
      } else {
        unnamed += !named.contains(key);
        ++deleted;
      }
    }
    // At most the deletion in progress when it was killed lacks its line.
    EXPECT_LE(unnamed, 1u);
    // The next round starts from what this one left, so keys are not counted as deleted twice.
    there = now;
  }
  EXPECT_GT(deleted, 0u) << "no run got as far as deleting";
  RegDeleteTreeW(HKEY_CURRENT_USER, WideFromText(Base(u"Sites")).c_str());  // at once
}

TEST_F(ConsoleProgram, AKeyMadeAgainMeanwhileIsNamedAndExitsOne) {
  SeedCompleteSettings(*store_);
  // Sites goes after Bars and takes a while: time enough to put Bars back.
  BuildSites(0, 20, 100);
  AnotherProgram again(Base(u"Bars"), 20000, L"--again");
  ASSERT_TRUE(again.Started());
  // Waits at most 500 times 10 milliseconds for the other program's first key, so that it is known
  // to be at work before the clean starts.
  for (int wait = 0; wait < 500 && !store_->KeyExists(Base(u"Bars\\again")); ++wait) Sleep(10);
  const Finished clean = RunConsole(L"clean toolbar sites --no-backup");
  again.Stop();
  EXPECT_FALSE(store_->KeyExists(Base(u"Sites")));
  EXPECT_EQ(clean.exitCode, 1u) << clean.out << clean.err;
  const std::vector<std::string> err = Lines(AfterStartedLine(clean.err));
  const auto named = [&](const std::string& line) {
    return std::find(err.begin(), err.end(), line) != err.end();
  };
  // Both the key and the subkey made below it are named on standard error, since both lie in a
  // chosen tree and are there at the end.
  EXPECT_TRUE(named("Still there: " + Utf8(Base(u"Bars")))) << clean.err;
  EXPECT_TRUE(named("Still there: " + Utf8(Base(u"Bars\\again")))) << clean.err;
}

TEST_F(ConsoleProgram, UsageErrorsStayOneLineAndNameCmdsQuoteTrap) {
  SeedCompleteSettings(*store_);
  const std::string before = store_->Dump(kVendor);
  // The argument holds a line break that would forge a line of its own on standard error; it is
  // shown as U+240A, the three bytes E2 90 8A.
  const Finished forged = RunConsole(L"clean \"--x\nFailed: forged\"");
  EXPECT_EQ(forged.exitCode, 2u);
  EXPECT_EQ(forged.err,
            "volmarin-cli: unknown flag \"--x\xE2\x90\x8A"
            "Failed: forged\"; the flags are --json, --exit-code, --no-backup, --backup-dir DIR, "
            "--user SID, --all-users, --once TAG, --help (or -h, /h, -?, /?), --version\r\n");
  // As cmd passes --backup-dir "C:\My Backups\" --json: one argument.
  const Finished trap = RunConsole(L"clean all --backup-dir \"C:\\My Backups\\\" --json");
  // In the argument rules a backslash before a quotation mark makes the mark part of the argument,
  // so the folder does not end there and swallows --json: the program gets C:\My Backups" --json
  // as one name.
  EXPECT_EQ(trap.exitCode, 2u);
  EXPECT_EQ(trap.out, "");
  EXPECT_EQ(Lines(trap.err).size(), 1u) << trap.err;
  EXPECT_NE(trap.err.find("\"C:\\My Backups\" --json\" holds a quotation mark: cmd's \\\" trap"),
            std::string::npos)
      << trap.err;
  EXPECT_EQ(store_->Dump(kVendor), before);
}

TEST_F(ConsoleProgram, ARelativeBackupFolderIsTakenFromTheWorkingFolder) {
  SeedCompleteSettings(*store_);
  wchar_t temporary[MAX_PATH];
  GetTempPathW(MAX_PATH, temporary);
  const std::wstring working = std::wstring(temporary) + L"volmarin working";
  ASSERT_TRUE(CreateDirectoryW(working.c_str(), nullptr));
  // The third argument is the process's working folder; the relative name must be resolved against
  // it, which the full path in the backup's line then shows.
  const Finished clean =
      ConsoleRun(L"clean state --backup-dir \"my backups\"", Into::Pipe, working).Wait();
  EXPECT_EQ(clean.exitCode, 0u) << clean.err;
  const std::vector<std::string> lines = Lines(clean.out);
  ASSERT_FALSE(lines.empty());
  const std::string folder = Utf8(TextFromWide(working)) + "\\my backups\\";
  EXPECT_EQ(lines[0].rfind("Backup: " + folder + "Ombrelith ", 0), 0u) << lines[0];
  // The file first, then the folders from the inside out, as RemoveDirectoryW takes an empty
  // folder alone.
  DeleteFileW(WideFromText(TextFromUtf8(lines[0].substr(8))).c_str());
  RemoveDirectoryW((working + L"\\my backups").c_str());
  RemoveDirectoryW(working.c_str());
}

// The files in `folder` whose names end in `ending`.
std::vector<std::wstring> FilesIn(const std::wstring& folder, const std::wstring& ending) {
  // A folder that does not exist gives an empty list, which callers use to wait for a file to
  // appear. An empty ending matches every entry, "." and ".." included.
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    const std::wstring name = entry.cFileName;
    if (name.ends_with(ending)) found.push_back(folder + L"\\" + name);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return found;
}

std::uint64_t SizeOf(const std::wstring& path) {
  // 0 also when the file cannot be asked about, as for one that has just been renamed or deleted.
  // The size comes in two halves: high 1 and low 0 is 4294967296.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// Killed at any moment while its backup is written, a run leaves no
// temporary file: the system deletes it with the process's last handle.
TEST_F(ConsoleProgram, AKillWhileTheBackupIsWrittenLeavesNoTemporaryFile) {
  // 40 MB of values make a 260 MB file: writing it takes a while.
  std::vector<std::uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const auto makeTree = [&] {
    ASSERT_TRUE(store_->CreateKey(Base(u"Sites\\Big")));
    for (int v = 0; v < 40; ++v) {
      ASSERT_TRUE(
          store_->SetValue(Base(u"Sites\\Big"), u"v" + TextFromUtf8(std::to_string(v)), {3, data}));
    }
  };
  wchar_t temporary[MAX_PATH];
  GetTempPathW(MAX_PATH, temporary);
  const std::wstring folder = std::wstring(temporary) + L"volmarin killed backups";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int killedWhileWriting = 0;
  // At most twelve tries to land four kills while the file is being written; a try that misses
  // costs a round.
  for (int round = 0; round < 12 && killedWhileWriting < 4; ++round) {
    // A run that ends whole deletes the forty values of 1 MiB each, so the tree has to be made
    // again for the next round, while one killed during its backup leaves it as it was.
    if (!store_->KeyExists(Base(u"Sites\\Big"))) makeTree();
    // Killed once the file being written has reached a size, so that the
    // kill lands while it is written, however busy the machine. A starved
    // watcher can still miss that moment; such a run must end whole.
    const std::uint64_t after = std::uniform_int_distribution<std::uint64_t>(0, 130 << 20)(random);
    // The threshold lies between 0 and 130 MiB, about half of what the file comes to, so that
    // there is writing left to interrupt. With 0 the file's mere presence is enough.
    SCOPED_TRACE("killed at " + std::to_string(after) + " bytes written");
    ConsoleRun run(L"clean sites --backup-dir \"" + folder + L"\"");
    const bool seen = run.WaitUntil([&] {
      const std::vector<std::wstring> writing = FilesIn(folder, L".tmp");
      return !writing.empty() && SizeOf(writing[0]) >= after;
    });
    const Finished finished = run.Kill();
    if (seen) {
      ++killedWhileWriting;
    } else {
      // Not seen in time, so the run must have ended by itself before the kill, with its exit code
      // 0.
      EXPECT_EQ(finished.exitCode, 0u) << "neither killed while writing nor ended whole";
    }
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;  // killed before it made the folder
    do {
      const std::wstring name = found.cFileName;
      // Looked for in the folder after the process is gone, so the system has closed its last
      // handle by now.
      EXPECT_FALSE(name.ends_with(L".tmp")) << Utf8(TextFromWide(name));
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW((folder + L"\\" + name).c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  // Without this a machine on which the runs outpaced the watcher would pass having tested
  // nothing.
  EXPECT_GT(killedWhileWriting, 0) << "no kill landed while the backup was written";
  RemoveDirectoryW(folder.c_str());
}

// The ways a line cannot be written: a full disk and a closed handle fail
// the first line, a pipe whose reader has gone every line after those it
// read.
struct LostOutput {
  const char* what;
  Into into;
  std::size_t linesRead;  // by the pipe's reader, before it goes
  // Codes that may stand behind the message; one of them is enough, since a pipe without a reader
  // is reported as either of two.
  std::vector<DWORD> errors;
};
const LostOutput kLostOutputs[] = {
    {"full disk", Into::FullDisk, 0, {ERROR_DISK_FULL}},
    {"closed handle", Into::ClosedHandle, 0, {ERROR_INVALID_HANDLE}},
    {"pipe gone", Into::Pipe, 200, {ERROR_NO_DATA, ERROR_BROKEN_PIPE}},
};
// Lines the pipe can hold unread when its reader goes: its buffer over the
// shortest line.
constexpr std::size_t kUnreadLines = kOutputPipeBytes / sizeof "Deleted: Software";

// A run stopped by its lost output: exit code 4 and, after the Started
// line, one line on standard error naming the loss with the system's
// reason.
void ExpectStoppedFor(const LostOutput& way, const Finished& stopped) {
  EXPECT_EQ(stopped.exitCode, 4u) << stopped.err;
  const std::vector<std::string> err = Lines(AfterStartedLine(stopped.err));
  ASSERT_EQ(err.size(), 1u) << stopped.err;
  const std::string lost = "volmarin-cli: standard output cannot be written (";
  const std::string end = "); stopped before the next change.";
  ASSERT_TRUE(err[0].starts_with(lost) && err[0].ends_with(end)) << err[0];
  // Takes the system's reason out of the line, between its fixed beginning and its fixed end, and
  // compares it with the system's own messages for the errors that fit the way.
  const Text reason =
      TextFromUtf8(err[0].substr(lost.size(), err[0].size() - lost.size() - end.size()));
  EXPECT_TRUE(std::any_of(way.errors.begin(), way.errors.end(), [&](DWORD error) {
    return SystemMessage(error) == reason;
  })) << err[0];
}

// A line the program cannot write stops the clean-up before its next
// deletion, whichever way it is lost; its backup is whole, under its name.
TEST_F(ConsoleProgram, ALostLineStopsTheCleanUpBeforeItsNextDeletion) {
  wchar_t temporary[MAX_PATH];
  GetTempPathW(MAX_PATH, temporary);
  const std::wstring folder = std::wstring(temporary) + L"volmarin lost output";
  // Six runs: three ways of losing the output, each with a backup and without, over a tree built
  // anew.
  for (const LostOutput& test : kLostOutputs) {
    for (const bool backup : {true, false}) {
      SCOPED_TRACE(std::string(test.what) + (backup ? ", with a backup" : ", without"));
      const std::set<Text> there = BuildSites(0, 30, 100);
      ConsoleRun run(
          L"clean sites " + (backup ? L"--backup-dir \"" + folder + L"\"" : L"--no-backup"),
          test.into, {}, test.linesRead);
      const Finished stopped = run.Wait();
      ExpectStoppedFor(test, stopped);
      // Every key named is gone; besides them, at most those whose lines
      // the pipe held unread, and the one whose line was lost.
      const std::set<Text> named = NamedAsDeleted(stopped.out);
      const std::set<Text> now = SitesNow(*store_);
      std::size_t deleted = 0;
      for (const Text& key : there) {
        if (named.contains(key)) {
          EXPECT_FALSE(now.contains(key)) << Utf8(key);
        }
        deleted += !now.contains(key);
      }
      if (test.into == Into::Pipe) {
        // One of the 200 lines read is the backup's when there is one: at least 199 keys named
        // then, else 200.
        EXPECT_GE(named.size(), test.linesRead - backup);
        EXPECT_LE(deleted, named.size() + kUnreadLines + 1);
      } else {
        EXPECT_TRUE(named.empty());
        // With a backup its own line is the first and is lost, so no deletion starts. Without one,
        // a key is deleted and then its line is lost.
        EXPECT_EQ(deleted, backup ? 0u : 1u) << "its first line's deletion, and no other";
      }
      if (backup) {
        // Whole: the file as the reader accepts it, with every key saved.
        const std::vector<std::wstring> written = FilesIn(folder, L".reg");
        // The temporary name is gone and one named file is left, although the run was stopped.
        EXPECT_TRUE(FilesIn(folder, L".tmp").empty());
        ASSERT_EQ(written.size(), 1u);
        const HANDLE file = CreateFileW(written[0].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const std::string bytes = ReadAll(file);
        CloseHandle(file);
        DeleteFileW(written[0].c_str());
        BackupContents contents;
        BackupRefusal refusal;
        // Parsed under the store's own name rule and root name; a key count equal to the tree's
        // then shows that nothing was left out.
        EXPECT_TRUE(ReadBackup(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                               store_->registry().Names(), store_->registry().RootName(), contents,
                               refusal))
            << Utf8(refusal.Message());
        EXPECT_EQ(contents.keys.size(), there.size());
      }
      RegDeleteTreeW(HKEY_CURRENT_USER, WideFromText(Base(u"Sites")).c_str());
    }
  }
  RemoveDirectoryW(folder.c_str());
}

// The same for a restore: nothing is written after the line that was lost.
TEST_F(ConsoleProgram, ALostLineStopsTheRestoreBeforeItsNextWrite) {
  const std::set<Text> saved = BuildSites(0, 30, 100);
  wchar_t temporary[MAX_PATH];
  GetTempPathW(MAX_PATH, temporary);
  const std::wstring folder = std::wstring(temporary) + L"volmarin lost restore";
  // Cleans with a backup, which both gives the file to restore and empties Sites for the first
  // round.
  ASSERT_EQ(RunConsole(L"clean sites --backup-dir \"" + folder + L"\"").exitCode, 0u);
  const std::vector<std::wstring> backups = FilesIn(folder, L".reg");
  ASSERT_EQ(backups.size(), 1u);
  for (const LostOutput& test : kLostOutputs) {
    SCOPED_TRACE(test.what);
    // Nothing there to overwrite: no backup of its own, every line a key's.
    ASSERT_FALSE(store_->KeyExists(Base(u"Sites")));
    const Finished stopped =
        ConsoleRun(L"restore \"" + backups[0] + L"\"", test.into, {}, test.linesRead).Wait();
    ExpectStoppedFor(test, stopped);
    std::set<Text> named;
    for (const std::string& line : Lines(stopped.out)) {
      if (line.starts_with("Restoring: ")) continue;  // the file's, before its first key
      ASSERT_EQ(line.rfind("Restored: ", 0), 0u) << line;
      named.insert(TextFromUtf8(line.substr(10)));
    }
    const std::set<Text> now = SitesNow(*store_);
    for (const Text& key : named) EXPECT_TRUE(now.contains(key)) << Utf8(key);
    if (test.into == Into::Pipe) {
      // The lines read hold the file's line too.
      EXPECT_GE(named.size() + 1, test.linesRead);
      // The keys there now are those whose lines were read, those whose lines lay in the pipe, and
      // the one whose line was lost.
      EXPECT_LE(now.size(), named.size() + kUnreadLines + 1);
    } else {
      // The first key's line was lost, and nothing was made after it.
      EXPECT_EQ(now, std::set<Text>{Base(u"Sites")});
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, WideFromText(Base(u"Sites")).c_str());
  }
  DeleteFileW(backups[0].c_str());
  RemoveDirectoryW(folder.c_str());
}

TEST_F(ConsoleProgram, PreviewNamesWhatItCannotReadAndCleanDeletesNothingUnnamed) {
  SeedCompleteSettings(*store_);
  ASSERT_TRUE(store_->CreateKey(Base(u"Bars\\b")));
  // Without rights the key can be seen in its parent's list but not read, which is why preview
  // counts it apart: 4 keys, 1 cannot be read.
  ASSERT_TRUE(store_->SetAllowedRights(Base(u"Bars\\b"), KeyRights{}));
  const Finished preview = RunConsole(L"preview all --exit-code");
  EXPECT_EQ(preview.exitCode, 1u);
  EXPECT_EQ(AfterStartedLine(preview.err),
            "Toolbar setup: 4 keys, 1 cannot be read\r\nPreferences: 3 values\r\nWindow State: 1 "
            "key\r\nSites setup: 4 keys\r\nSites folder: 1 value\r\nUser data: 2 values\r\n");
  std::set<std::string> named;
  for (const std::string& line : Lines(preview.out)) {
    // Takes "Cannot read: " off, thirteen characters, so named holds bare names of both kinds to
    // look up what clean deletes.
    named.insert(line.rfind("Cannot read: ", 0) == 0 ? line.substr(13) : line);
  }
  EXPECT_TRUE(named.contains(Utf8(Base(u"Bars\\b"))));
  const Finished json = RunConsole(L"preview toolbar --json");
  std::string escaped;
  // JSON writes a backslash as two, and the path is full of them.
  for (const char c : Utf8(Base(u"Bars\\b")))
    escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_NE(json.out.find("{\"user\":\"" + OwnSid() +
                          "\",\"result\":\"cannot-read\",\"kind\":\"key\",\"name\":\"" + escaped +
                          "\"}\r\n"),
            std::string::npos)
      << json.out;

  EXPECT_EQ(RunConsole(L"clean all").exitCode, 3u) << "what cannot be read cannot be saved";
  const Finished clean = RunConsole(L"clean all --no-backup");
  for (const std::string& line : Lines(clean.out)) {
    ASSERT_EQ(line.rfind("Deleted: ", 0), 0u) << line;
    // A deletion is allowed only for a name the preview gave, be it as deletable or as unreadable.
    EXPECT_TRUE(named.contains(line.substr(9))) << "deleted unnamed: " << line;
  }
  // Wine lets a key's owner delete it whatever its access list says.
  EXPECT_EQ(clean.exitCode, store_->KeyExists(Base(u"Bars")) ? 1u : 0u) << clean.err;
}

// Takes the rights from Settings and checks the three options that work on its values, in preview,
// in JSON and in the clean.
TEST_F(ConsoleProgram, AnUnreadableSettingsKeyLeavesNoValueOptionSayingAllIsWell) {
  SeedCompleteSettings(*store_);
  ASSERT_TRUE(store_->SetAllowedRights(Text(SettingsPath), KeyRights{}));
  struct Case {
    const wchar_t* option;
    std::vector<std::string> named;
  };
  // Preferences knows no names without a listing and so names the key; the other two know theirs
  // beforehand and name the values.
  const Case cases[] = {
      {L"preferences", {"Cannot read: " + Utf8(SettingsPath)}},
      {L"sites-folder", {"Cannot read: MainLogDir"}},
      {L"user-data", {"Cannot read: UserP", "Cannot read: UserN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(TextFromWide(c.option)));
    const std::wstring option(c.option);
    const Finished preview = RunConsole(L"preview " + option + L" --exit-code");
    EXPECT_EQ(preview.exitCode, 1u);
    EXPECT_EQ(Lines(preview.out), c.named);
    const Finished json = RunConsole(L"preview " + option + L" --json");
    EXPECT_NE(json.out.find("\"cannotRead\":" + std::to_string(c.named.size()) + "}}}"),
              std::string::npos)
        << json.out;
    // Preferences saves nothing it cannot list, so it needs no backup.
    const Finished clean =
        RunConsole(L"clean " + option + (option == L"preferences" ? L"" : L" --no-backup"));
    EXPECT_EQ(clean.exitCode, 1u) << clean.out;
    std::vector<std::string> err = Lines(AfterStartedLine(clean.err));
    ASSERT_FALSE(err.empty());
    // The last line is the run's summary; what remains must be the preview's names again.
    err.pop_back();
    EXPECT_EQ(err, c.named);
  }
}

// Another program acting while a clean's backup is written: after the
// reading, before the first deletion. Each chosen tree holds a large key
// read last, and the Settings key large values listed first, so that
// writing the file takes a while after the keys acted on are read.
void SeedSavedMeanwhile(TestStore& store) {
  // Half a megabyte, written 16 times in each place: 8 MiB in zz_large and as much in Settings.
  const std::vector<std::uint8_t> large(512 * 1024, 0x5A);
  ASSERT_TRUE(store.CreateKey(Base(u"Sites\\a_target\\inner")));
  ASSERT_TRUE(store.SetValue(Base(u"Sites\\a_target"), u"v", DwordValue(1)));
  ASSERT_TRUE(store.SetValue(Base(u"Sites\\a_target"), u"w", DwordValue(2)));
  ASSERT_TRUE(store.SetValue(Base(u"Sites\\a_target\\inner"), u"i", DwordValue(3)));
  ASSERT_TRUE(store.CreateKey(Base(u"Sites\\b")));
  ASSERT_TRUE(store.SetValue(Base(u"Sites\\b"), u"x", DwordValue(4)));
  // The name sorts behind a_target and b, so those two are read before the large data is.
  ASSERT_TRUE(store.CreateKey(Base(u"Sites\\zz_large")));
  ASSERT_TRUE(store.CreateKey(Text(SettingsPath)));
  ASSERT_TRUE(store.SetValue(Text(SettingsPath), u"theme", DwordValue(5)));
  ASSERT_TRUE(store.SetValue(Text(SettingsPath), u"Width", DwordValue(6)));
  for (int v = 0; v < 16; ++v) {
    const Text name = u"large" + TextFromUtf8(std::to_string(v));
    ASSERT_TRUE(store.SetValue(Base(u"Sites\\zz_large"), name, {3, large}));
    ASSERT_TRUE(store.SetValue(Text(SettingsPath), name, {3, large}));
  }
}

// Every key below `path`, itself included.
void KeysBelow(TestStore& store, const Text& path, std::set<Text>& keys) {
  // Checked at each level, so a key that is not there adds nothing, and with the top key gone the
  // set stays as it was.
  if (!store.KeyExists(path)) return;
  keys.insert(path);
  for (const Text& name : store.SubkeyNames(path)) KeysBelow(store, path + u"\\" + name, keys);
}

std::optional<DWORD> DwordNow(const Text& key, const Text& name) {
  DWORD data = 0;
  DWORD size = sizeof data;
  // A value of another type is refused by the DWORD restriction and so counts as absent, like a
  // value or key that is not there.
  if (RegGetValueW(HKEY_CURRENT_USER, WideFromText(key).c_str(), WideFromText(name).c_str(),
                   RRF_RT_REG_DWORD, nullptr, &data, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return data;
}

void EmptyFolder(const std::wstring& folder) {
  // The empty ending also yields the folder's own "." and ".."; DeleteFileW refuses folders and so
  // leaves them alone.
  for (const std::wstring& file : FilesIn(folder, L"")) DeleteFileW(file.c_str());
  RemoveDirectoryW(folder.c_str());
}

// One thing the other program left behind that the clean has to spare.
struct WrittenMeanwhile {
  Text key;
  Text value;  // empty for a key
  DWORD data = 0;
};

// One case of interference: the option to clean, what the other program does during the run, what
// of its work has to remain and which names are reported.
struct Meanwhile {
  const char* what;
  const wchar_t* options;
  // Called twice, once while the backup is written and once on a freshly seeded tree, so it must
  // give the same result both times.
  std::function<void(TestStore&)> act;
  std::vector<WrittenMeanwhile> written;
  std::vector<Text> changed;  // as standard error names them
};

// Starts a clean, waits until its backup is partly written, lets the case act on the registry and
// then checks three things: the lines, the names reported as changed, and a restore of the backup
// over what was left.
TEST_F(ConsoleProgram, WhatAnotherProgramChangesWhileTheBackupIsWrittenStaysAndIsNamed) {
  const Text target = Base(u"Sites\\a_target");
  const Meanwhile cases[] = {
      {"a saved key deleted",
       L"sites",
       [&](TestStore& store) { store.DeleteTree(target); },
       {},
       {Base(u"Sites")}},
      {"a saved key deleted and made again with new data",
       L"sites",
       [&](TestStore& store) {
         // Deleted with its subkey inner and its values, then made anew, so the path is the same
         // while the key is not the one that was read.
         store.DeleteTree(target);
         EXPECT_TRUE(store.CreateKey(target + u"\\newsub"));
         EXPECT_TRUE(store.SetValue(target, u"new", DwordValue(7)));
       },
       {{target + u"\\newsub", {}, 0}, {target, u"new", 7}},
       {target, Base(u"Sites")}},
      {"keys and a value added below a saved key",
       L"sites",
       [&](TestStore& store) {
         EXPECT_TRUE(store.CreateKey(target + u"\\added\\deeper"));
         EXPECT_TRUE(store.SetValue(target, u"addedval", DwordValue(8)));
       },
       {{target + u"\\added\\deeper", {}, 0}, {target, u"addedval", 8}},
       {target}},
      {"a saved value changed",
       L"sites",
       [&](TestStore& store) {
         EXPECT_TRUE(store.SetValue(Base(u"Sites\\b"), u"x", DwordValue(9)));
       },
       {{Base(u"Sites\\b"), u"x", 9}},
       {Base(u"Sites\\b")}},
      {"a saved Settings value changed",
       L"preferences",
       [&](TestStore& store) {
         EXPECT_TRUE(store.SetValue(Text(SettingsPath), u"theme", DwordValue(11)));
       },
       {{Text(SettingsPath), u"theme", 11}},
       {u"theme"}},
  };
  wchar_t temporary[MAX_PATH];
  GetTempPathW(MAX_PATH, temporary);
  const std::wstring folder = std::wstring(temporary) + L"volmarin backups meanwhile";
  for (const Meanwhile& c : cases) {
    SCOPED_TRACE(c.what);
    // The other program must act before the file has its name; a run that
    // outran it is tried again.
    bool actedInTime = false;
    for (int attempt = 0; attempt < 3 && !actedInTime; ++attempt) {
      // Every attempt starts from the same seed and an empty folder, so files of an earlier run
      // cannot be taken for this one's.
      store_->DeleteTree(kVendor);
      EmptyFolder(folder);
      SeedSavedMeanwhile(*store_);
      if (HasFatalFailure()) return;
      ConsoleRun run(std::wstring(L"clean ") + c.options + L" --backup-dir \"" + folder + L"\"");
      std::vector<std::wstring> writing;
      for (int wait = 0; wait < 60000; ++wait) {
        writing = FilesIn(folder, L".tmp");
        // Past 1 MiB the large values are being written, so the run is in the middle of its file.
        if (!writing.empty() && SizeOf(writing[0]) > 1024 * 1024) break;
        // The file has its name already: the run was faster than the watcher, and the attempt will
        // not count.
        if (!FilesIn(folder, L".reg").empty()) break;
        Sleep(1);
      }
      ASSERT_FALSE(writing.empty()) << "no backup being written";
      c.act(*store_);
      std::set<Text> made;
      // Taken right after the act: a key deleted by the clean must be among these, or its line
      // speaks of one that was already gone.
      KeysBelow(*store_, Base(u"Sites"), made);
      const std::vector<Text> settingsMade = store_->ValueNames(Text(SettingsPath));
      // Asked after the act, so a true answer means that the file still had its temporary name
      // when the act was complete.
      actedInTime = FilesIn(folder, L".reg").empty() && !FilesIn(folder, L".tmp").empty();
      const Finished clean = run.Wait();
      if (!actedInTime) continue;

      for (const std::string& line : Lines(clean.out)) {
        if (line.rfind("Deleted: ", 0) != 0) continue;
        const Text name = TextFromUtf8(line.substr(9));
        if (std::wstring(c.options) == L"sites") {
          EXPECT_FALSE(store_->KeyExists(name)) << "a line for a key still there: " << line;
          EXPECT_TRUE(made.contains(name)) << "a line for a key this run did not delete: " << line;
        } else {
          EXPECT_FALSE(store_->ValueExists(Text(SettingsPath), name)) << line;
          EXPECT_NE(std::find(settingsMade.begin(), settingsMade.end(), name), settingsMade.end())
              << line;
        }
      }
      for (const WrittenMeanwhile& w : c.written) {
        if (w.value.empty()) {
          EXPECT_TRUE(store_->KeyExists(w.key)) << Utf8(w.key);
        } else {
          EXPECT_EQ(DwordNow(w.key, w.value), std::optional<DWORD>(w.data)) << Utf8(w.value);
        }
      }
      EXPECT_EQ(clean.exitCode, 1u) << clean.out << clean.err;
      const std::vector<std::string> err = Lines(AfterStartedLine(clean.err));
      for (const Text& name : c.changed) {
        const std::string line = "Changed since the backup: " + Utf8(name);
        EXPECT_NE(std::find(err.begin(), err.end(), line), err.end()) << line << "\n" << clean.err;
      }
      // The other direction: a name reported as changed that the case does not expect is a fault
      // too. 26 characters are the length of the fixed start.
      for (const std::string& line : err) {
        if (line.rfind("Changed since the backup: ", 0) != 0) continue;
        const Text name = TextFromUtf8(line.substr(26));
        EXPECT_NE(std::find(c.changed.begin(), c.changed.end(), name), c.changed.end()) << line;
      }

      // The backup put back over what was left gives what it gives over
      // the other program's tree: nothing it does not hold was deleted.
      const std::vector<std::wstring> backups = FilesIn(folder, L".reg");
      ASSERT_EQ(backups.size(), 1u);
      const std::wstring restore = L"restore \"" + backups[0] + L"\"";
      EXPECT_EQ(RunConsole(restore).exitCode, 0u);
      const std::string overLeft = store_->Dump(kVendor);
      store_->DeleteTree(kVendor);
      SeedSavedMeanwhile(*store_);
      // Seeds and acts again without a clean in between, which gives the tree as the other program
      // would have left it; restoring over both must end in the same dump.
      c.act(*store_);
      EXPECT_EQ(RunConsole(restore).exitCode, 0u);
      EXPECT_TRUE(overLeft == store_->Dump(kVendor)) << "restored over what was left differs";
    }
    EXPECT_TRUE(actedInTime) << "the clean-up deleted before the other program acted";
  }
  EmptyFolder(folder);
}

// Two cleans at once over one tree: between them one "Deleted: " line per
// key, and both end well once everything is gone.
TEST_F(ConsoleProgram, TwoCleansAtOnceDeleteEachKeyOnce) {
  // 1 + 40 + 4000 keys, 4041 lines to be shared between the two runs.
  const std::set<Text> made = BuildSites(0, 40, 100);
  ConsoleRun first(L"clean sites");
  ConsoleRun second(L"clean sites");
  const Finished one = first.Wait();
  const Finished two = second.Wait();
  EXPECT_FALSE(store_->KeyExists(Base(u"Sites")));
  // Counted per key over both outputs, so that a key claimed by both runs shows as 2.
  std::map<Text, int> deleted;
  for (const Finished* run : {&one, &two}) {
    for (const std::string& line : Lines(run->out)) {
      if (line.rfind("Deleted: ", 0) == 0) ++deleted[TextFromUtf8(line.substr(9))];
    }
  }
  EXPECT_EQ(deleted.size(), made.size());
  long twice = 0;
  long unknown = 0;
  for (const auto& [key, count] : deleted) {
    twice += count > 1;
    unknown += !made.contains(key);
  }
  EXPECT_EQ(twice, 0) << "keys with a \"Deleted: \" line from both";
  EXPECT_EQ(unknown, 0) << "keys no one made";
  // The exit codes are judged only if the tree is gone; what is left would rightly give a 1.
  if (!store_->KeyExists(Base(u"Sites"))) {
    EXPECT_EQ(one.exitCode, 0u) << one.err;
    EXPECT_EQ(two.exitCode, 0u) << two.err;
  }
}

// Two runs on one tree, or a run during the window's pass: each ends with a
// true report, and none fails its backup over a key the other deletes.
TEST_F(ConsoleProgram, RunsAtOnceEachReportTheTruth) {
  // Exit code 0 or 1 will do, as the outcome depends on timing, but the code has to agree with the
  // report: 1 exactly when the first line names something still there.
  const auto check = [&](const Finished& run) {
    EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.exitCode << run.out;
    EXPECT_EQ(run.out.find("Backup failed: "), std::string::npos) << run.out;
    const std::vector<std::string> err = Lines(AfterStartedLine(run.err));
    ASSERT_FALSE(err.empty());
    // A 1 names what was there when it looked.
    EXPECT_EQ(run.exitCode == 1, err.front().rfind("Still there: ", 0) == 0) << run.err;
    EXPECT_EQ(err.back().rfind("Deleted ", 0), 0u) << run.err;
  };
  {
    SCOPED_TRACE("two clean all");
    SeedCompleteSettings(*store_);
    BuildSites(0, 50, 100);
    ConsoleRun first(L"clean all");
    ConsoleRun second(L"clean all");
    check(first.Wait());
    check(second.Wait());
    EXPECT_FALSE(store_->KeyExists(Base(u"Sites")));
    EXPECT_FALSE(store_->KeyExists(Base(u"Bars")));
    std::vector<Text> left = store_->ValueNames(Text(SettingsPath));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<Text>{u"MainLogDir2", u"Username"}));
  }
  {
    SCOPED_TRACE("clean during the window's pass");
    SeedCompleteSettings(*store_);
    BuildSites(0, 50, 100);
    // The window's pass as its "Clean-up" runs it, on a thread of its own.
    RecordingLog window;
    std::thread pass([&] {
      WindowsRegistry registry;
      WindowsFileSystem files;
      RunCleanup(registry, files, window, FixedOptions::All(), BackupChoice{});
    });
    // Its backup is written once the first tree goes.
    for (int wait = 0; wait < 60000 && store_->KeyExists(Base(u"Bars")); ++wait) Sleep(1);
    // The wait above ends when Bars goes, which leaves the two runs to meet in the options after
    // it.
    const Finished clean = RunConsole(L"clean all");
    // Joined before the events are read, because the pass writes to the log until it ends.
    pass.join();
    check(clean);
    ASSERT_FALSE(window.events.empty());
    EXPECT_EQ(window.events.front().result, ResultKind::Backup);
    for (const ResultEvent& event : window.events) {
      EXPECT_NE(event.result, ResultKind::BackupFailed) << Utf8(event.subject);
      EXPECT_NE(event.result, ResultKind::Exception) << Utf8(event.subject);
    }
    EXPECT_FALSE(store_->KeyExists(Base(u"Sites")));
  }
}

// ---------------------------------------------------------------------------
// restore

const Text kVictim = u"Software\\Victim";

// A crafted backup in this prefix's temporary folder; its path.
std::wstring WrittenBackup(const std::wstring& name, const std::vector<std::uint8_t>& bytes) {
  wchar_t temporary[MAX_PATH];
  GetTempPathW(MAX_PATH, temporary);
  const std::wstring path = std::wstring(temporary) + name + L".reg";
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  // Short-circuits, so nothing is written through an invalid handle. A failure is reported, but
  // the path is returned all the same.
  const bool whole =
      file != INVALID_HANDLE_VALUE &&
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size();
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  EXPECT_TRUE(whole) << "cannot write " << Utf8(TextFromWide(path));
  return path;
}

// Every key below HKEY_USERS\.DEFAULT\Software, by name, deepest included.
std::vector<std::wstring> DefaultUserKeys(const std::wstring& path = L".DEFAULT\\Software") {
  // The key itself comes first, and stays in the list even if it cannot be opened; then its
  // children's lists follow, one after another.
  std::vector<std::wstring> keys{path};
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return keys;
  std::vector<std::wstring> names;
  // Key names have at most 255 units, so 256 leave room for the ending null.
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    // Set anew for each call, since the call replaces it with the length of the name it found.
    DWORD length = 256;
    if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    names.emplace_back(name, length);
  }
  // Closed before the children are visited, so one handle is open at a time however deep the tree
  // is.
  RegCloseKey(key);
  for (const std::wstring& child : names) {
    const auto below = DefaultUserKeys(path + L"\\" + child);
    keys.insert(keys.end(), below.begin(), below.end());
  }
  return keys;
}

// For a path that does not end in a backslash, which would turn the closing mark into part of the
// argument.
std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// Adds a second tree, the victim's, laid out like the product's own keys, so that writing through
// a link or a wrong path would land on names that exist and show in its dump.
class ConsoleRestore : public ConsoleProgram {
 protected:
  void SetUp() override {
    ConsoleProgram::SetUp();
    store_->DeleteTree(kVictim);
    ASSERT_TRUE(store_->CreateKey(kVictim + u"\\Ombrelith\\Bars\\Main"));
    ASSERT_TRUE(store_->CreateKey(kVictim + u"\\Ombrelith\\Settings"));
    ASSERT_TRUE(store_->SetValue(kVictim, u"Owner", StringValue(u"theirs")));
    ASSERT_TRUE(store_->SetValue(kVictim + u"\\Ombrelith\\Settings", u"UserP", StringValue(u"x")));
  }
  void TearDown() override {
    ConsoleProgram::TearDown();
    store_->DeleteTree(kVictim);
  }
};

TEST_F(ConsoleRestore, AFileThatWouldWriteElsewhereIsRefusedWithNothingWrittenAnywhere) {
  SeedCompleteSettings(*store_);
  // Dumps the whole of Software and not the vendor's key alone, as a file of this kind may aim at
  // another place.
  const std::string before = store_->Dump(u"Software");
  const std::vector<std::wstring> defaultBefore = DefaultUserKeys();
  int number = 0;
  for (const SteeringFile& file : SteeringFiles(WindowsRegistry().RootName())) {
    SCOPED_TRACE(file.name);
    const std::wstring path = WrittenBackup(L"crafted " + std::to_wstring(++number), file.bytes);
    // The plain restore, the check and the JSON form must all refuse the file with exit code 5 and
    // the same reason.
    for (const wchar_t* flags : {L"", L" --check", L" --json"}) {
      const Finished run = RunConsole(L"restore " + Quoted(path) + flags);
      EXPECT_EQ(run.exitCode, 5u) << run.out << run.err;
      EXPECT_EQ(run.out.find("Restored"), std::string::npos) << run.out;
      EXPECT_NE(run.err.find(file.reason), std::string::npos) << run.err;
      EXPECT_TRUE(store_->Dump(u"Software") == before) << "written in the user's key";
      EXPECT_EQ(DefaultUserKeys(), defaultBefore) << "written in the default user's key";
    }
    DeleteFileW(path.c_str());
  }
}

// A file that cannot be opened is refused at once, in one line with the
// system's reason, and nothing is written.
TEST_F(ConsoleRestore, AFileThatCannotBeOpenedIsRefusedInOneLineWithTheSystemsReason) {
  const std::string before = store_->Dump(u"Software");
  const Finished run = RunConsole(L"restore \"no such backup.reg\" --json");
  EXPECT_EQ(run.exitCode, 5u) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  const std::string start = "volmarin-cli: \"no such backup.reg\" cannot be read (";
  // Three characters close the line, so a size above the start's plus 3 means a reason stands
  // between the brackets; the first line feed being the last character means one line.
  EXPECT_TRUE(run.err.starts_with(start) && run.err.ends_with(")\r\n") &&
              run.err.size() > start.size() + 3 && run.err.find('\n') == run.err.size() - 1)
      << run.err;
  EXPECT_TRUE(store_->Dump(u"Software") == before) << "written in the user's key";
}

TEST_F(ConsoleRestore, ALinkAboveTheProductsKeyIsNeitherWrittenNorDeletedThrough) {
  // The victim holds an Ombrelith key with Bars and Settings, so through this link the product's
  // paths would resolve, and a program that followed it would read and write there.
  ASSERT_TRUE(store_->CreateLink(kVendor, kVictim));
  const std::string before = store_->Dump(u"Software");
  // The last two numbers are the file's own count of keys and values: Bars, Bars\Tools and
  // Settings, then Visible and UserN.
  const std::wstring path = WrittenBackup(
      L"ordinary",
      CraftedBackup({Text(ProductKeyLineStart) + u"Bars]", u"\"Visible\"=dword:00000001",
                     Text(ProductKeyLineStart) + u"Bars\\Tools]",
                     Text(ProductKeyLineStart) + u"Settings]", u"\"UserN\"=\"n\""},
                    3, 2));
  const std::string named = "\"Software\\Kavrent Apps\" is a symbolic link";
  for (const wchar_t* flags : {L"", L" --check"}) {
    const Finished run = RunConsole(L"restore " + Quoted(path) + flags);
    EXPECT_EQ(run.exitCode, 5u) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
  }
  const std::string cannotRead = "Cannot read: Software\\Kavrent Apps (a symbolic link";
  // Preview names the link first and then what was chosen: the tree by its path and the two values
  // by their names.
  const Finished preview = RunConsole(L"preview toolbar user-data --exit-code");
  EXPECT_EQ(preview.exitCode, 1u);
  EXPECT_TRUE(preview.out.starts_with(cannotRead)) << preview.out;
  EXPECT_EQ(
      Lines(preview.out),
      (std::vector<std::string>{Lines(preview.out).front(), "Cannot read: " + Utf8(Base(u"Bars")),
                                "Cannot read: UserP", "Cannot read: UserN"}));
  const Finished clean = RunConsole(L"clean toolbar user-data");
  // Exit code 1 and not 3: nothing could be read to save, so no backup line appears, and the
  // deletions are reported as failed.
  EXPECT_EQ(clean.exitCode, 1u);
  EXPECT_EQ(Lines(clean.out), (std::vector<std::string>{"Failed: " + Utf8(Base(u"Bars")),
                                                        "Failed: UserP", "Failed: UserN"}));
  EXPECT_NE(clean.err.find(cannotRead), std::string::npos) << clean.err;
  EXPECT_TRUE(store_->Dump(u"Software") == before) << "written or deleted through the link";
  DeleteFileW(path.c_str());
}

TEST_F(ConsoleRestore, CheckListsTheRestoresLinesOneForOneWithALinkInside) {
  ASSERT_TRUE(store_->CreateKey(Base(u"State")));
  // The link takes the place of one saved key, while State is an ordinary key, so the file meets
  // both in one run.
  ASSERT_TRUE(store_->CreateLink(Base(u"Bars"), kVictim));
  const std::string victim = store_->Dump(kVictim);
  const std::wstring path = WrittenBackup(
      L"link inside",
      CraftedBackup({Text(ProductKeyLineStart) + u"Bars]", u"\"Owner\"=\"ours\"",
                     Text(ProductKeyLineStart) + u"Bars\\Main]", u"\"Visible\"=dword:00000001",
                     Text(ProductKeyLineStart) + u"State]", u"\"Maximized\"=dword:00000001",
                     Text(ProductKeyLineStart) + u"State\\Inner]"},
                    4, 3));
  const Finished check = RunConsole(L"restore " + Quoted(path) + L" --check");
  // The check did its work and exits with 0 though it lists failures; the restore, which meets
  // them, exits with 1.
  EXPECT_EQ(check.exitCode, 0u) << check.err;
  const Finished restore = RunConsole(L"restore " + Quoted(path));
  EXPECT_EQ(restore.exitCode, 1u) << restore.err;
  // The file's line first, then one for each of --check's.
  std::vector<std::string> expected = {"Restoring: " + Utf8(TextFromWide(path))};
  // Turns the check's lines into the ones a restore must print for them, so both runs are held to
  // the same order and number.
  for (std::string& line : RestoreLinesFor(Lines(check.out))) expected.push_back(std::move(line));
  EXPECT_EQ(Lines(restore.out), expected) << check.out;
  EXPECT_EQ(Lines(check.out).front(), "Would fail: " + Utf8(Base(u"Bars")));
  EXPECT_EQ(Lines(check.out)[1], "Would fail: Owner (in " + Utf8(Base(u"Bars")) + ")");
  EXPECT_NE(restore.err.find("Not as saved: " + Utf8(Base(u"Bars")) + "\r\n"), std::string::npos)
      << restore.err;
  EXPECT_TRUE(store_->Dump(kVictim) == victim) << "written through the link";
  DeleteFileW(path.c_str());
}

// Names past the registry's limits: --check fails them with the reason and
// the restore, trying nothing of them, fails them alike, line for line.
// Below a volatile key, where the registry makes volatile keys alone, both
// create.
TEST_F(ConsoleRestore, CheckFailsWhatTheRegistryRefusesAsTheRestoreThenDoes) {
  // Asked from the registry itself, so the names built from it lie exactly at the limit and one
  // unit beyond.
  const NameLimits limits = WindowsRegistry().Limits();
  const Text tooLongKey(limits.key + 1, u'k');
  const Text longestValue(limits.value, u'v');
  const Text tooLongValue(limits.value + 1, u'v');
  const auto because = [](std::size_t limit) {
    return " (the name is longer than the " + std::to_string(limit) + " units the registry takes)";
  };
  ASSERT_TRUE(store_->CreateVolatileKey(Base(u"Cache")));
  const Text start(ProductKeyLineStart);
  const std::wstring path =
      WrittenBackup(L"past the limits",
                    CraftedBackup({start + u"New\\" + tooLongKey + u"]", u"\"a\"=dword:00000001",
                                   start + u"Fresh]", u"\"" + tooLongValue + u"\"=dword:00000001",
                                   u"\"" + longestValue + u"\"=dword:00000002",
                                   start + u"Cache\\Inner]", u"\"x\"=dword:00000001"},
                                  3, 4));
  const Finished check = RunConsole(L"restore " + Quoted(path) + L" --check --no-backup");
  EXPECT_EQ(check.exitCode, 0u) << check.err;
  const std::string newKey = Utf8(Base(u"New\\") + tooLongKey);
  const std::string fresh = Utf8(Base(u"Fresh"));
  const std::string inner = Utf8(Base(u"Cache\\Inner"));
  // The value a fails because its key does, and gets no reason of its own. In Fresh one value is
  // refused and the other, exactly at the limit, is made, so a bad name costs itself alone.
  EXPECT_EQ(Lines(check.out),
            (std::vector<std::string>{
                "Would fail: " + newKey + because(limits.key),
                "Would fail: a (in " + newKey + ")",
                "Would create: " + fresh,
                "Would fail: " + Utf8(tooLongValue) + " (in " + fresh + ")" + because(limits.value),
                "Would create: " + Utf8(longestValue) + " (in " + fresh + ")",
                "Would create: " + inner,
                "Would create: x (in " + inner + ")",
            }));
  const Finished restore = RunConsole(L"restore " + Quoted(path) + L" --no-backup");
  EXPECT_EQ(restore.exitCode, 1u) << restore.err;
  std::vector<std::string> expected = {"Restoring: " + Utf8(TextFromWide(path))};
  for (std::string& line : RestoreLinesFor(Lines(check.out))) expected.push_back(std::move(line));
  EXPECT_EQ(Lines(restore.out), expected);
  EXPECT_TRUE(store_->ValueExists(Base(u"Fresh"), longestValue));
  EXPECT_TRUE(store_->ValueExists(Base(u"Cache\\Inner"), u"x"));
  // Volatile, as its parent: the registry refuses an ordinary key below it.
  EXPECT_FALSE(store_->CreateKey(Base(u"Cache\\Inner\\Plain")));
  DeleteFileW(path.c_str());
}

TEST_F(ConsoleRestore, AValueAnotherProgramChangesRightAfterItIsWrittenExitsOne) {
  ASSERT_TRUE(store_->CreateKey(Base(u"Sites")));
  // The value first, then enough others that the other program has long
  // changed it again when it is read back.
  std::vector<Text> lines{Text(ProductKeyLineStart) + u"Sites]", u"\"v\"=dword:00000001"};
  // 2000 more values, which with v and the key make the 2002 that the summary counts.
  for (int i = 0; i < 2000; ++i)
    lines.push_back(u"\"n" + TextFromUtf8(std::to_string(i)) + u"\"=\"x\"");
  const std::wstring path = WrittenBackup(L"changed", CraftedBackup(lines, 1, 2001));
  AnotherProgram other(Base(u"Sites"), 20000, L"--value v");
  ASSERT_TRUE(other.Started());
  for (int wait = 0; wait < 500 && !store_->ValueExists(Base(u"Sites"), u"v"); ++wait) Sleep(10);
  const Finished restore = RunConsole(L"restore " + Quoted(path));
  other.Stop();
  EXPECT_EQ(restore.exitCode, 1u) << restore.err;
  // No write failed: the difference is found by reading back, which is why it is told on standard
  // error and by the exit code.
  EXPECT_EQ(restore.out.find("Failed: "), std::string::npos);
  EXPECT_EQ(
      Lines(AfterStartedLine(restore.err)),
      (std::vector<std::string>{"Not as saved: v", "Restored 2002, failed 0; 1 not as saved."}));
  // Without it, the same file is read back as written.
  const Finished again = RunConsole(L"restore " + Quoted(path));
  EXPECT_EQ(again.exitCode, 0u) << again.err;
  DeleteFileW(path.c_str());
}

// The backups in the Documents folder's "Volmarin Backups", by name.
// Every unit the registry's case rule takes to another beside that other,
// and the units Unicode's simple lower case takes to a letter the registry
// keeps apart from them, as keys and as values: the clean-up's backup of
// what the registry kept puts back exactly that.
TEST_F(ConsoleProgram, EveryUnitBesideItsCasePartnerRestoresExactlyFromTheCleanUpsBackup) {
  std::vector<Text> names;
  const NameRule& rule = store_->registry().Names();
  // Starts at 1, leaving the null unit out. Both the store's own rule and Wine's are asked,
  // because the two may fold a unit differently.
  for (std::size_t unit = 1; unit < 0x10000; ++unit) {
    const auto own = static_cast<char16_t>(unit);
    for (const char16_t partner : {rule.Fold(own), WineNameRule().Fold(own)}) {
      // A backslash parts key names in a path, so a pair with one could not be a single key name.
      if (partner != own && own != u'\\' && partner != u'\\') {
        names.insert(names.end(), {u"k" + Text(1, own), u"k" + Text(1, partner)});
      }
    }
  }
  for (const TextView pair :
       {u"\u0130i", u"\u01C5\u01C6", u"\u01C8\u01C9", u"\u01CB\u01CC", u"\u01F2\u01F3",
        u"\u03F4\u03B8", u"\u1E9E\u00DF", u"\u2126\u03C9", u"\u212Ak", u"\u212B\u00E5"}) {
    for (const char16_t unit : pair) names.push_back(u"k" + Text(1, unit));
  }
  SeedCompleteSettings(*store_);
  ASSERT_TRUE(store_->CreateKey(Base(u"Sites\\values")));
  for (const Text& name : names) {
    ASSERT_TRUE(store_->CreateKey(Base(u"Sites\\") + name));
    // The data is the unit itself, so if the registry takes two names for one, the value tells
    // which was written last.
    ASSERT_TRUE(store_->SetValue(Base(u"Sites\\values"), name, DwordValue(name[1])));
  }
  const std::string before = store_->Dump(kVendor);
  const Finished clean = RunConsole(L"clean all");
  ASSERT_EQ(clean.exitCode, 0u) << clean.err;
  const std::vector<std::string> lines = Lines(clean.out);
  ASSERT_TRUE(!lines.empty() && lines[0].starts_with("Backup: ")) << clean.out;
  const std::wstring backup = WideFromText(TextFromUtf8(lines[0].substr(8)));

  const Finished check = RunConsole(L"restore " + Quoted(backup) + L" --check");
  EXPECT_EQ(check.exitCode, 0u) << check.err;
  const Finished restore = RunConsole(L"restore " + Quoted(backup));
  EXPECT_EQ(restore.exitCode, 0u) << restore.err;
  EXPECT_TRUE(store_->Dump(kVendor) == before) << "not as it was";
}

std::set<std::wstring> BackupsNow() {
  // The folder is what stands before the last backslash of a new backup's path. When it does not
  // exist yet, the set is empty, as after no backup at all.
  const std::wstring start = NewBackupPathStart();
  const std::wstring folder = start.substr(0, start.rfind(L'\\'));
  std::set<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*.reg").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    names.insert(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// A clean-up's backup restored over the settings set up again by hand: its
// first line names the backup of what it overwrote, which puts that back.
class UndoneRestore : public ConsoleProgram {
 protected:
  // Hostile names, a value in a key only a record carries, awkward data.
  void Seed() {
    SeedHostileSettings();
    ASSERT_TRUE(store_->SetValue(Base(u"Bars\\") + kNul, u"v", DwordValue(1)));
    // Three bytes in a string value, so its data is not a whole number of UTF-16 units; open holds
    // two whole units and lacks the closing null.
    ASSERT_TRUE(store_->SetValue(Base(u"State"), u"odd", {1, {'a', 0, 'b'}}));
    ASSERT_TRUE(store_->SetValue(Base(u"State"), u"open", {1, {'a', 0, 'b', 0}}));
  }

  // Cleaned, then set up again with some values changed in their data or
  // type and some added; the clean-up's backup.
  std::wstring CleanAndSetUpAgain() {
    // An empty path tells the caller that no backup came about; callers assert on it, since a
    // failure in here does not end their test.
    Seed();
    if (HasFatalFailure()) return {};
    const Finished clean = RunConsole(L"clean all");
    EXPECT_EQ(clean.exitCode, 0u) << clean.err;
    const std::vector<std::string> lines = Lines(clean.out);
    EXPECT_FALSE(lines.empty());
    if (lines.empty() || !lines[0].starts_with("Backup: ")) return {};
    Seed();
    // Five values that the backup also holds are changed here, in the null-named key, Tools, State
    // and twice in Settings, and the restore's own backup must hold these five. The values and the
    // key added after them are not in the first backup, so a restore leaves them be.
    EXPECT_TRUE(store_->SetValue(Base(u"Bars\\") + kNul, u"v", DwordValue(2)));
    EXPECT_TRUE(store_->SetValue(Base(u"Bars\\Tools"), u"Visible", {3, {1, 0, 0, 0}}));
    EXPECT_TRUE(store_->SetValue(Base(u"State"), u"odd", {1, {'a', 0, 'c'}}));
    EXPECT_TRUE(store_->SetValue(Text(SettingsPath), u"X\r\nDeleted: UserP", DwordValue(7)));
    EXPECT_TRUE(store_->SetValue(Text(SettingsPath), u"", StringValue(u"changed")));
    EXPECT_TRUE(store_->SetValue(Text(SettingsPath), u"added", StringValue(u"new")));
    EXPECT_TRUE(store_->SetValue(Base(u"Sites\\beta"), u"added", DwordValue(1)));
    EXPECT_TRUE(store_->CreateKey(Base(u"Sites\\added")));
    return WideFromText(TextFromUtf8(lines[0].substr(8)));
  }
};

// Restores the clean-up's backup over the changed settings, then restores the backup that run made
// of them, and expects the second to bring back the dump taken before the first.
TEST_F(UndoneRestore, ItsOwnBackupPutsBackWhatItOverwroteByteForByte) {
  const std::wstring first = CleanAndSetUpAgain();
  ASSERT_FALSE(first.empty()) << "no backup";
  const std::string setUp = store_->Dump(kVendor);
  const Finished check = RunConsole(L"restore " + Quoted(first) + L" --check");
  EXPECT_EQ(check.exitCode, 0u);
  EXPECT_NE(check.err.find(", with a backup of the 5 values it changes first;"), std::string::npos)
      << check.err;

  const Finished restore = RunConsole(L"restore " + Quoted(first));
  EXPECT_EQ(restore.exitCode, 0u) << restore.err;
  const std::vector<std::string> lines = Lines(restore.out);
  ASSERT_GT(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Restoring: " + Utf8(TextFromWide(first)));
  const std::string start =
      "Backup: " + Utf8(TextFromWide(NewBackupPathStart())) + "before restore ";
  // The second line and no later: the backup of what is overwritten has to be there before the
  // first value is.
  ASSERT_TRUE(lines[1].starts_with(start)) << lines[1];
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("Restored: ")) << lines[i];
  }
  // Guards the comparison further down, which would hold trivially if the restore had changed
  // nothing.
  EXPECT_FALSE(store_->Dump(kVendor) == setUp) << "nothing was overwritten";

  const std::wstring saved = WideFromText(TextFromUtf8(lines[1].substr(8)));
  const Finished undo = RunConsole(L"restore " + Quoted(saved) + L" --json");
  EXPECT_EQ(undo.exitCode, 0u) << undo.err;
  const std::string undone = store_->Dump(kVendor);
  EXPECT_TRUE(undone == setUp) << "not as it was set up";
  // The five values the restore changed, and no more.
  std::size_t values = 0;
  for (const std::string& line : Lines(undo.out)) {
    // Adds 1 for a line whose kind is value; lines of another kind add nothing.
    values += JsonField(line, "kind") == Text(u"value");
  }
  EXPECT_EQ(values, 5u) << undo.out;
  ASSERT_GT(Lines(undo.out).size(), 1u) << undo.out;
  EXPECT_EQ(JsonField(Lines(undo.out)[0], "result"), Text(u"restoring")) << undo.out;
  EXPECT_EQ(JsonField(Lines(undo.out)[0], "path"), TextFromWide(saved)) << undo.out;
  // The undoing run overwrites values too, and so makes a backup of its own.
  EXPECT_EQ(JsonField(Lines(undo.out)[1], "result"), Text(u"backup")) << undo.out;
}

TEST_F(ConsoleProgram, ItsOwnBackupPutsBackALinkLedElsewhereAKeyInAnotherCasingAndAValue) {
  const Text sites = Base(u"Sites");
  // The path without its digit; the file adds 2 to lead the link to T2, where the registry has it
  // at T1.
  const Text target = store_->registry().RootName() + u"\\" + sites + u"\\T";
  ASSERT_TRUE(store_->CreateKey(sites + u"\\T1"));
  ASSERT_TRUE(store_->CreateKey(sites + u"\\T2"));
  ASSERT_TRUE(store_->CreateLink(sites + u"\\Lk", sites + u"\\T1"));
  ASSERT_TRUE(store_->CreateKey(Base(u"Bars\\MiXeD")));
  ASSERT_TRUE(store_->SetValue(Base(u"Bars\\MiXeD"), u"v", DwordValue(1)));
  const std::string before = store_->Dump(kVendor);
  // The file holds three keys, Sites, its link Lk and Bars\mixed, and one value, which its closing
  // record repeats as 3 and 1. The restore's "Restored 4" is their sum.
  const Text file = Text(u"Windows Registry Editor Version 5.00\r\n\r\n") + Text(BackupSignature) +
                    u"\r\n\r\n[" + Text(ProductKeyLine) + u"\\Sites]\r\n" + Text(RecordMarker) +
                    u"link 0 " + RecordUnits(u"Lk") + u" " + RecordUnits(target + u"2") + u"\r\n[" +
                    Text(ProductKeyLine) + u"\\Bars\\mixed]\r\n\"v\"=dword:00000002\r\n" +
                    Text(RecordMarker) + u"end 3 1\r\n";
  const std::wstring path = WrittenBackup(L"moves", RegFileBytes(file));

  const Finished check = RunConsole(L"restore " + Quoted(path) + L" --check");
  EXPECT_EQ(check.exitCode, 0u) << check.err;
  EXPECT_NE(check.err.find("with a backup of the 3 values it changes first"), std::string::npos)
      << check.err;
  // It cannot change a stored name's casing, and says so.
  const Finished restore = RunConsole(L"restore " + Quoted(path));
  EXPECT_EQ(restore.exitCode, 1u) << restore.out << restore.err;
  EXPECT_NE(restore.err.find("Not as saved: Software\\Kavrent Apps\\Ombrelith\\Bars\\mixed\r\n"
                             "Restored 4, failed 0; 1 not as saved."),
            std::string::npos)
      << restore.err;
  const std::vector<std::string> lines = Lines(restore.out);
  ASSERT_GT(lines.size(), 1u);
  ASSERT_TRUE(lines[0].starts_with("Restoring: ")) << restore.out;
  ASSERT_TRUE(lines[1].starts_with("Backup: ")) << restore.out;
  EXPECT_FALSE(store_->Dump(kVendor) == before) << "nothing was changed";

  const std::wstring saved = WideFromText(TextFromUtf8(lines[1].substr(8)));
  const Finished undo = RunConsole(L"restore " + Quoted(saved));
  // Exit code 0 where the restore had 1: this file has the name in the casing that is stored.
  EXPECT_EQ(undo.exitCode, 0u) << undo.out << undo.err;
  EXPECT_TRUE(store_->Dump(kVendor) == before) << "not as it was";
}

TEST_F(UndoneRestore, WithoutItsBackupNothingIsWrittenAndOneThatOnlyCreatesWritesNone) {
  const std::wstring first = CleanAndSetUpAgain();
  ASSERT_FALSE(first.empty()) << "no backup";
  const std::string setUp = store_->Dump(kVendor);
  // Root may write into a read-only folder under Wine; a file where the
  // folder should be stops anyone.
  wchar_t temporary[MAX_PATH];
  GetTempPathW(MAX_PATH, temporary);
  const std::wstring notAFolder = std::wstring(temporary) + L"volmarin not a folder";
  const HANDLE file = CreateFileW(notAFolder.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // Taken to show that a failed --backup-dir does not fall back to the usual folder.
  const std::set<std::wstring> backups = BackupsNow();
  // Once the file stands where the folder should be, once where its parent should be.
  for (const std::wstring& folder : {notAFolder, notAFolder + L"\\below"}) {
    for (const wchar_t* json : {L"", L" --json"}) {
      SCOPED_TRACE(Utf8(TextFromWide(folder + json)));
      const Finished run =
          RunConsole(L"restore " + Quoted(first) + L" --backup-dir " + Quoted(folder) + json);
      EXPECT_EQ(run.exitCode, 3u) << run.out << run.err;
      const std::vector<std::string> lines = Lines(run.out);
      ASSERT_GT(lines.size(), 1u);
      EXPECT_TRUE(*json ? lines[1].find("\"result\":\"backup-failed\"") != std::string::npos
                        : lines[1].starts_with("Backup failed: "))
          << lines[1];
      EXPECT_EQ(run.out.find("Restored"), std::string::npos) << run.out;
      const std::vector<std::string> errors = Lines(run.err);
      ASSERT_EQ(errors.size(), 2u) << run.err;
      EXPECT_TRUE(errors[0].starts_with("Started: ")) << errors[0];
      EXPECT_EQ(errors[1],
                "Nothing was written: the backup of what the restore overwrites could not "
                "be written.");
      EXPECT_TRUE(store_->Dump(kVendor) == setUp) << "written without its backup";
    }
  }
  DeleteFileW(notAFolder.c_str());
  EXPECT_EQ(BackupsNow(), backups);

  // Over what it left behind, a restore only creates.
  store_->DeleteTree(kVendor);
  const Finished creates = RunConsole(L"restore " + Quoted(first));
  EXPECT_EQ(creates.exitCode, 0u) << creates.err;
  // The line break in front keeps the search off the path in the first line, which may hold the
  // word itself.
  EXPECT_EQ(creates.out.find("\nBackup"), std::string::npos) << creates.out;
  EXPECT_TRUE(creates.out.starts_with("Restoring: " + Utf8(TextFromWide(first)) + "\r\nRestored: "))
      << creates.out;
  // Checked after the file was restored, when the values are there with the same data: overwriting
  // them changes nothing, so no backup is due.
  const Finished check = RunConsole(L"restore " + Quoted(first) + L" --check");
  EXPECT_NE(check.err.find(", with no backup, as no value it overwrites differs;"),
            std::string::npos)
      << check.err;
  EXPECT_EQ(BackupsNow(), backups) << "a backup of nothing";
}

}  // namespace
}  // namespace volmarin::testing
