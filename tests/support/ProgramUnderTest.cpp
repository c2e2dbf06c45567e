/*
 * Finds the program to test in this process's own command line, skipping GoogleTest's flags, and
 * gives an empty path when no other argument is there.
 */
#include "tests/support/ProgramUnderTest.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <string_view>

namespace volmarin::testing {
namespace {

bool IsGoogleTestFlag(std::wstring_view argument) {
  for (std::wstring_view lead : {L"--gtest_", L"-gtest_", L"/gtest_"}) {
    if (argument.starts_with(lead)) return true;
  }
  return false;
}

}  // namespace

std::wstring ProgramUnderTest() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::wstring path;
  for (int i = 1; i < count && path.empty(); ++i) {
    if (!IsGoogleTestFlag(arguments[i])) path = arguments[i];
  }
  // The array and its strings are one block, freed only once the path is copied.
  LocalFree(arguments);
  if (path.starts_with(L'/')) {
    // "/tmp/a.exe" becomes "Z:\tmp\a.exe".
    path.insert(0, L"Z:");
    std::replace(path.begin(), path.end(), L'/', L'\\');
  }
  return path;
}

}  // namespace volmarin::testing
