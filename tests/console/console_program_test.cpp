// The real volmarin-cli.exe, run as a script would run it, over the
// registry of this test's throwaway prefix.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <thread>

#include "tests/support/ProgramUnderTest.h"
#include "tests/support/SettingsTree.h"
#include "tests/support/TestStore.h"
#include "windows/WindowsRegistry.h"

namespace volmarin::testing {
namespace {

const Text kVendor = u"Software\\Kavrent Apps";
const Text kNul(1, u'\0');

struct Finished {
  DWORD exitCode = 0xFFFFFFFF;
  std::string out;  // the bytes as written
  std::string err;
};

enum class Into { Pipe, File };

std::string ReadAll(HANDLE handle) {
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    bytes.append(buffer, read);
  }
  return bytes;
}

// Runs the program with `arguments`, its output into a pipe or a file.
Finished RunConsole(const std::wstring& arguments, Into into = Into::Pipe) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  CreatePipe(&errRead, &errWrite, &inherit, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  const std::wstring file = std::wstring(folder) + L"volmarin-cli output.txt";
  if (into == Into::Pipe) {
    CreatePipe(&outRead, &outWrite, &inherit, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  } else {
    outWrite = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  std::wstring commandLine = L"\"" + ProgramUnderTest() + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  Finished finished;
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    finished.err = "cannot start the program";
    return finished;
  }
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  std::thread errors([&] { finished.err = ReadAll(errRead); });
  if (into == Into::Pipe) finished.out = ReadAll(outRead);
  WaitForSingleObject(process.hProcess, 120000);
  errors.join();
  GetExitCodeProcess(process.hProcess, &finished.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(errRead);
  if (into == Into::Pipe) {
    CloseHandle(outRead);
  } else {
    const HANDLE written = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    finished.out = ReadAll(written);
    CloseHandle(written);
    DeleteFileW(file.c_str());
  }
  return finished;
}

std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t end = bytes.find("\r\n", start);
    lines.push_back(bytes.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

std::string Utf8(TextView text) { return Utf8FromText(text); }

// The string value of `field` in a flat JSON object, decoded to UTF-16
// code units exactly as escaped.
std::optional<Text> JsonField(const std::string& line, const std::string& field) {
  const std::string lead = "\"" + field + "\":\"";
  std::size_t at = line.find(lead);
  if (at == std::string::npos) return std::nullopt;
  at += lead.size();
  std::string raw;
  Text text;
  const auto flush = [&] {
    text += TextFromUtf8(raw);
    raw.clear();
  };
  for (; at < line.size() && line[at] != '"'; ++at) {
    if (line[at] != '\\') {
      raw += line[at];
      continue;
    }
    flush();
    const char escaped = line[++at];
    if (escaped == 'u') {
      text += static_cast<char16_t>(std::stoul(line.substr(at + 1, 4), nullptr, 16));
      at += 4;
    } else {
      text += static_cast<char16_t>(escaped);  // \" and \\ are all it writes
    }
  }
  flush();
  return text;
}

class ConsoleProgram : public ::testing::Test {
 protected:
  void SetUp() override { store_->DeleteTree(kVendor); }
  void TearDown() override { store_->DeleteTree(kVendor); }

  // The complete settings with names only the native calls can make.
  void SeedHostileSettings() {
    SeedCompleteSettings(*store_);
    ASSERT_TRUE(store_->CreateKey(Base(u"Bars\\") + kNul));
    ASSERT_TRUE(store_->CreateKey(Base(u"Sites\\lone\xD800\\k") + kNul + u"1"));
    ASSERT_TRUE(store_->CreateKey(Base(u"Sites\\\u8A2D\u5B9A")));
    ASSERT_TRUE(store_->SetValue(Text(SettingsPath), u"X\r\nDeleted: UserP", DwordValue(1)));
  }

  std::unique_ptr<TestStore> store_ = MakeTestStore("windows");
};

TEST_F(ConsoleProgram, PreviewChangesNothingAndNamesExactlyWhatCleanThenDeletes) {
  SeedHostileSettings();
  const std::string before = store_->Dump(kVendor);
  const Finished preview = RunConsole(L"preview all");
  EXPECT_EQ(preview.exitCode, 0u) << preview.err;
  EXPECT_EQ(store_->Dump(kVendor), before);
  EXPECT_FALSE(store_->KeyExists(u"Software\\Kavrent Apps\\Ombrelith\\Settings\\x"));
  EXPECT_EQ(preview.err,
            "Toolbar setup: 5 keys\r\nPreferences: 4 values\r\nWindow State: 1 key\r\n"
            "Sites setup: 7 keys\r\nSites folder: 1 value\r\nUser data: 2 values\r\n");

  const Finished clean = RunConsole(L"clean ALL");
  EXPECT_EQ(clean.exitCode, 0u) << clean.err;
  const std::vector<std::string> lines = Lines(clean.out);
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Backup: ", 0), 0u) << lines[0];
  std::vector<std::string> deleted;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("Deleted: ", 0), 0u) << lines[i];
    deleted.push_back(lines[i].substr(9));
  }
  EXPECT_EQ(Lines(preview.out), deleted);
  EXPECT_EQ(clean.err, "Deleted 20, failed 0.\r\n");
  // One line each, whatever the names hold; a lone surrogate shows as U+FFFD.
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), Utf8(u"X\u240D\u240ADeleted: UserP")),
            deleted.end());
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), Utf8(Base(u"Sites\\lone\uFFFD\\k\u24001"))),
            deleted.end());
}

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
  EXPECT_EQ(GetFileAttributesW(WideFromText(backup.substr(8)).c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            0u)
      << "the backup file is there";
}

TEST_F(ConsoleProgram, JsonGivesBackEveryNameExactlyWithItsKind) {
  SeedHostileSettings();
  const Finished preview = RunConsole(L"preview all --json");
  const Finished clean = RunConsole(L"clean all --json --no-backup");
  EXPECT_EQ(clean.exitCode, 0u) << clean.err;
  const std::vector<std::string> previewLines = Lines(preview.out);
  const std::vector<std::string> cleanLines = Lines(clean.out);
  ASSERT_EQ(previewLines.size(), cleanLines.size());
  std::vector<std::pair<Text, Text>> named;  // kind, name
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
  EXPECT_TRUE(has(u"key", Base(u"Sites\\lone\xD800\\k") + kNul + u"1"));
  EXPECT_TRUE(has(u"key", Base(u"Sites\\\u8A2D\u5B9A")));
  EXPECT_TRUE(has(u"value", u"X\r\nDeleted: UserP"));
  EXPECT_TRUE(has(u"value", u"")) << "the unnamed default value";
  EXPECT_TRUE(has(u"value", u"UserN"));
  EXPECT_EQ(cleanLines.back(),
            "{\"summary\":{\"deleted\":20,\"failed\":0,\"stillThere\":0,\"exitCode\":0}}");
}

TEST_F(ConsoleProgram, ExitCodesComeFromRealCases) {
  // Nothing of what was chosen is there.
  EXPECT_EQ(RunConsole(L"clean sites state").exitCode, 0u);
  EXPECT_EQ(RunConsole(L"preview all --exit-code").exitCode, 0u);

  // Usage errors open and change nothing.
  SeedCompleteSettings(*store_);
  const std::string before = store_->Dump(kVendor);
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
  EXPECT_EQ(unwritable.exitCode, 3u) << unwritable.out;
  EXPECT_EQ(unwritable.out.rfind("Backup failed: ", 0), 0u) << unwritable.out;
  EXPECT_EQ(store_->Dump(kVendor), before);

  // A key that cannot be listed keeps its subkey, so it cannot go.
  ASSERT_TRUE(store_->CreateKey(Base(u"Bars\\Locked\\inside")));
  ASSERT_TRUE(store_->SetAllowedRights(Base(u"Bars\\Locked"), KeyRights{}));
  const Finished stuck = RunConsole(L"clean toolbar --backup-dir \"C:\\My Backups\\\u8A2D\u5B9A\"");
  EXPECT_EQ(stuck.exitCode, 3u) << "what cannot be read cannot be saved";
  const Finished forced = RunConsole(L"clean toolbar --no-backup");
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
  EXPECT_NE(toFile.out.rfind("\xEF\xBB\xBF", 0), 0u) << "no byte order mark";
  const Finished jsonToPipe = RunConsole(L"preview all --json");
  const Finished jsonToFile = RunConsole(L"preview all --json", Into::File);
  EXPECT_EQ(jsonToPipe.out, jsonToFile.out);
}

TEST_F(ConsoleProgram, HelpListsTheExitCodes) {
  const Finished help = RunConsole(L"--help");
  EXPECT_EQ(help.exitCode, 0u);
  for (const char* line : {"  0  no line names", "  1  something named", "  2  usage error",
                           "  3  the backup could not", "  4  an \"Exception: \" line"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace volmarin::testing
