// The stack protector of the Windows programs: a canary overwritten ends
// the program before the function returns, and every process has a guard
// of its own from its first constructor on.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "windows/StackGuard.h"

namespace {

struct Ended {
  DWORD exitCode = 0;
  std::string out;
};

// Runs tests/support/stack_overrun.cpp's program beside this one to its end.
Ended RunOverrunProgram(const std::wstring& arguments) {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"volmarin_stack_overrun.exe";
  std::wstring commandLine = L"\"" + path + L"\" " + arguments;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr;
  EXPECT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 0));
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outWrite;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process) != 0;
  CloseHandle(outWrite);
  Ended ended{0xFFFFFFFF, {}};
  EXPECT_TRUE(started) << "cannot start volmarin_stack_overrun.exe";
  if (started) {
    char buffer[256];
    DWORD read = 0;
    while (ReadFile(outRead, buffer, sizeof buffer, &read, nullptr) && read > 0) {
      ended.out.append(buffer, read);
    }
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    GetExitCodeProcess(process.hProcess, &ended.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(outRead);
  return ended;
}

TEST(StackGuardTest, AnOverwrittenCanaryEndsTheProgramBeforeItsFunctionReturns) {
  // 64 bytes into 8: past the canary, whichever way the bytes are written.
  for (const wchar_t* arguments : {L"loop 64", L"memcpy 64"}) {
    SCOPED_TRACE(testing::Message()
                 << "volmarin_stack_overrun " << std::wstring(arguments).c_str());
    EXPECT_EQ(RunOverrunProgram(arguments).exitCode, volmarin::kStackOverrunExitCode);
  }
  // Within the buffer the same functions return, so the end above is the
  // canary's and no other fault's.
  for (const wchar_t* arguments : {L"loop 8", L"memcpy 8"}) {
    SCOPED_TRACE(testing::Message()
                 << "volmarin_stack_overrun " << std::wstring(arguments).c_str());
    EXPECT_EQ(RunOverrunProgram(arguments).exitCode, 0u);
  }
}

TEST(StackGuardTest, EachProcessIsSeededBeforeItsFirstConstructorAndNeverAgain) {
  unsigned long long first[2] = {0, 0};
  unsigned long long second[2] = {0, 0};
  const Ended one = RunOverrunProgram(L"guard");
  const Ended two = RunOverrunProgram(L"guard");
  ASSERT_EQ(one.exitCode, 0u);
  ASSERT_EQ(two.exitCode, 0u);
  ASSERT_EQ(std::sscanf(one.out.c_str(), "%llx %llx", &first[0], &first[1]), 2) << one.out;
  ASSERT_EQ(std::sscanf(two.out.c_str(), "%llx %llx", &second[0], &second[1]), 2) << two.out;
  EXPECT_EQ(first[0], first[1]);
  EXPECT_EQ(second[0], second[1]);
  EXPECT_NE(first[0], volmarin::kUnseededStackGuard);
  EXPECT_NE(second[0], volmarin::kUnseededStackGuard);
  EXPECT_NE(first[0], second[0]) << "two processes share a guard";
}

}  // namespace
