// The deployment recipes' batch files under cmd, each exit code of the
// program they call, with a stub in its place: what each file then exits
// with, which calls it makes and what its log says.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace volmarin::testing {
namespace {

std::wstring Folder(std::wstring path) { return path.substr(0, path.find_last_of(L"\\/") + 1); }

// A null module means the running test program, so the stub has to lie beside it for SetUp to find
// it.
std::wstring ThisFolder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return Folder(path);
}

// The recipes' folder of the source tree, as Wine names a Unix path.
std::wstring RecipesFolder() {
  // A source path such as /src/recipes becomes Z:\src\recipes\. The characters are widened one by
  // one, which holds for ASCII paths only.
  std::string unix = VOLMARIN_RECIPES_FOLDER;
  std::replace(unix.begin(), unix.end(), '/', '\\');
  return L"Z:" + std::wstring(unix.begin(), unix.end()) + L"\\";
}

// Binary mode keeps the \r\n that the tests search for. A file that cannot be opened reads as
// empty, so a missing log fails the searches instead of stopping the test.
std::string FileText(const std::wstring& path) {
  std::ifstream file(path.c_str(), std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::wstring Variable(const wchar_t* name) {
  wchar_t value[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
  // The call returns 0 for an unset variable and the size it needs, at least MAX_PATH here, for a
  // value that does not fit. Both become an empty string.
  return length > 0 && length < MAX_PATH ? value : L"";
}

std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

class Recipes : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temporary[MAX_PATH];
    GetTempPathW(MAX_PATH, temporary);
    // The space in the name makes each run also test that the recipe copes with a quoted path.
    folder_ = std::wstring(temporary) + L"volmarin recipes\\";
    CreateDirectoryW(folder_.c_str(), nullptr);
    // The stub takes the program's name in the folder the recipes are copied to. FALSE overwrites
    // the copy of an earlier test, and a failure here keeps the test body from running.
    ASSERT_TRUE(CopyFileW((ThisFolder() + L"volmarin_exit_code_stub.exe").c_str(),
                          (folder_ + L"volmarin-cli.exe").c_str(), FALSE));
    CreateDirectoryW(Backups().c_str(), nullptr);
  }
  // The variables are set in the test process itself, for its children to inherit, so they would
  // otherwise carry over into the next test.
  void TearDown() override {
    for (const wchar_t* name :
         {L"VOLMARIN_STUB_EXIT", L"VOLMARIN_STUB_CHECK_EXIT", L"VOLMARIN_STUB_PREVIEW_EXIT"}) {
      SetEnvironmentVariableW(name, nullptr);
    }
  }

  static std::wstring Backups() { return Variable(L"ProgramData") + L"\\Volmarin Backups\\"; }

  // The recipe run under cmd as a tool runs it, with `code` for the
  // program's exit code; its own exit code.
  DWORD Run(const wchar_t* recipe, const std::wstring& arguments, int code) {
    const std::wstring script = folder_ + recipe;
    EXPECT_TRUE(CopyFileW((RecipesFolder() + recipe).c_str(), script.c_str(), FALSE));
    SetEnvironmentVariableW(L"VOLMARIN_STUB_EXIT", std::to_wstring(code).c_str());
    // With more than two quotes after /c, cmd drops the first and the last one. The outer pair is
    // there to be dropped, which leaves the script's path and any quoted argument intact.
    std::wstring command = L"cmd.exe /c \"\"" + script + L"\" " + arguments + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
    // The null environment passes on the stub's variables.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
      ADD_FAILURE() << "cmd does not start: " << GetLastError();
      // No test expects this value, so a failed start cannot pass for an exit code.
      return 0xFFFFFFFF;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0xFFFFFFFF;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return exitCode;
  }

  std::wstring folder_;
};

struct Outcome {
  int code;
  const char* says;
};

TEST_F(Recipes, TheLogonScriptPassesEachCodeOnAndLogsWhatItMeans) {
  const std::wstring log = Variable(L"LOCALAPPDATA") + L"\\volmarin-clean.log";
  // Code 5 stands for an answer without a meaning of its own: the log then just repeats the
  // number.
  const Outcome outcomes[] = {
      {0, "exit 0: cleaned, or cleaned before"},       {1, "exit 1: some settings are still there"},
      {2, "exit 2: volmarin-cli was called wrongly"},  {3, "exit 3: nothing was deleted"},
      {4, "exit 4: the clean-up stopped on an error"}, {5, "exit 5: volmarin-cli answered 5"}};
  for (const Outcome& outcome : outcomes) {
    SCOPED_TRACE(outcome.code);
    // Without this, text left by the previous round could satisfy the searches below.
    DeleteFileW(log.c_str());
    EXPECT_EQ(Run(L"logon-clean.cmd", L"", outcome.code), DWORD(outcome.code));
    const std::string text = FileText(log);
    EXPECT_NE(text.find("stub: clean all --once ombrelith-2026-12\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(outcome.says), std::string::npos) << text;
  }
}

TEST_F(Recipes, TheAllUsersScriptIsDoneOnlyWhenEveryUserIsCleaned) {
  const std::wstring log = Backups() + L"clean.log";
  struct Case {
    int clean;
    int preview;  // -1: not run
    DWORD exits;
    const char* says;
  };
  // The preview counts only after a clean that exits with 0, and its code then becomes the
  // script's: clean 0 and preview 4 exit with 4, while clean 3 exits with 3 at once.
  const Case cases[] = {{0, 0, 0, "exit 0: every user is cleaned"},
                        {0, 1, 1, "exit 1: users not cleaned yet"},
                        {0, 4, 4, "exit 4: the check of who is cleaned failed"},
                        {1, -1, 1, "exit 1: some settings are still there"},
                        {2, -1, 2, "exit 2: volmarin-cli was called wrongly"},
                        {3, -1, 3, "exit 3: a user's settings were left"},
                        {4, -1, 4, "exit 4: the clean-up stopped on an error"},
                        {5, -1, 5, "exit 5: volmarin-cli answered 5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.clean) + " " + std::to_string(c.preview));
    DeleteFileW(log.c_str());
    // No row expects 99, so a script that ran the preview out of turn and passed its code on would
    // fail the exit check.
    SetEnvironmentVariableW(L"VOLMARIN_STUB_PREVIEW_EXIT",
                            std::to_wstring(c.preview < 0 ? 99 : c.preview).c_str());
    EXPECT_EQ(Run(L"clean-all-users.cmd", L"", c.clean), c.exits);
    const std::string text = FileText(log);
    EXPECT_NE(text.find("stub: clean all --all-users --once ombrelith-2026-12\r\n"),
              std::string::npos)
        << text;
    // One outcome line per run: a script that fell through from one message to the next would log
    // two.
    EXPECT_EQ(Count(text, "exit "), 1u) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

TEST_F(Recipes, TheRestoreScriptChecksFirstAndNamesEveryCode) {
  const std::wstring log = Backups() + L"restore.log";
  const std::wstring arguments = L"\"C:\\b\\Ombrelith 1.reg\" S-1-5-21-1-2-3-1001";
  const Outcome outcomes[] = {{0, "exit 0: restored as saved"},
                              {1, "exit 1: not all as saved"},
                              {2, "exit 2: volmarin-cli was called wrongly"},
                              {3, "exit 3: nothing restored"},
                              {4, "exit 4: the restore stopped on an error"},
                              {5, "exit 5: not restored"}};
  // The first pass lets the check succeed and gives the code to the restore; the second gives it
  // to the check as well.
  for (const bool failingCheck : {false, true}) {
    for (const Outcome& outcome : outcomes) {
      SCOPED_TRACE(std::to_string(outcome.code) + (failingCheck ? " check" : " restore"));
      DeleteFileW(log.c_str());
      SetEnvironmentVariableW(L"VOLMARIN_STUB_CHECK_EXIT",
                              std::to_wstring(failingCheck ? outcome.code : 0).c_str());
      EXPECT_EQ(Run(L"restore.cmd", arguments, outcome.code), DWORD(outcome.code));
      const std::string text = FileText(log);
      const std::string call = "stub: restore C:\\b\\Ombrelith 1.reg --user S-1-5-21-1-2-3-1001";
      EXPECT_EQ(Count(text, call + " --check\r\n"), 1u) << text;
      // A check that fails stops it before anything is written.
      const bool restored = !failingCheck || outcome.code == 0;
      // The line break right after the user's SID leaves out the --check call, so this counts real
      // restores only. In the second pass with code 3 it must be 0, with code 0 it is 1.
      EXPECT_EQ(Count(text, call + "\r\n"), restored ? 1u : 0u) << text;
      EXPECT_NE(text.find(std::string(restored ? "Restore, " : "Check, ") + outcome.says),
                std::string::npos)
          << text;
    }
  }
  // The stub's variables now hold 0 and, from the last round, 5 for the check, so a 2 has to come
  // from the recipe itself.
  EXPECT_EQ(Run(L"restore.cmd", L"", 0), 2u) << "no backup named";
}

}  // namespace
}  // namespace volmarin::testing
