#pragma once

// What loading a second user's hive takes under Wine, for the tests and the
// benchmark that act for another user.

#include <windows.h>

#include <string>

namespace volmarin::testing {

inline bool EnablePrivilege(const wchar_t* name) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  const bool enabled = LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid) &&
                       AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
                       GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return enabled;
}

// An empty hive file, saved from a scratch key of the current user's.
inline bool SaveEmptyHive(const std::wstring& file) {
  DeleteFileW(file.c_str());
  HKEY scratch = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Volmarin scratch hive", 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &scratch, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const bool saved = RegSaveKeyW(scratch, file.c_str(), nullptr) == ERROR_SUCCESS;
  RegCloseKey(scratch);
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Volmarin scratch hive");
  return saved;
}

inline bool SetText(HKEY root, const std::wstring& key, const wchar_t* name, DWORD type,
                    const std::wstring& text) {
  return RegSetKeyValueW(root, key.c_str(), name, type, text.c_str(),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace volmarin::testing
