#pragma once

#include <windows.h>
#include <shlobj.h>

#include <string>

namespace volmarin::testing {

// How the full path of a new backup begins in this test's prefix: the
// Documents folder, as the shell names it, and the file's fixed words.
inline std::wstring NewBackupPathStart() {
  wchar_t documents[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, documents);
  return std::wstring(documents) + L"\\Volmarin Backups\\Ombrelith ";
}

}  // namespace volmarin::testing
