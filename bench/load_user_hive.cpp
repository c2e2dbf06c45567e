// Loads an empty hive for another user under HKEY_USERS\SID and SID_Classes,
// with its profile-list entry and Documents folder, as a signed-in user's.
#include <windows.h>

#include <cstdio>
#include <string>

#include "tests/support/UserHive.h"

using volmarin::testing::EnablePrivilege;
using volmarin::testing::SaveEmptyHive;
using volmarin::testing::SetText;

// Takes a SID and a profile folder, loads two empty hives and then writes the values that lead
// from that SID to its folder. The privileges come first because RegLoadKeyW needs them, and the
// hives must be loaded before the shell-folder value can be written inside one. Wrong arguments
// end with 2, a failed step with 1.
int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: volmarin_load_user_hive SID PROFILE-FOLDER\n", stderr);
    return 2;
  }
  const std::wstring sid = argv[1];
  const std::wstring profile = argv[2];
  if (!EnablePrivilege(SE_RESTORE_NAME) || !EnablePrivilege(SE_BACKUP_NAME)) {
    std::fputs("cannot enable the backup and restore privileges\n", stderr);
    return 1;
  }
  wchar_t temporary[MAX_PATH];
  GetTempPathW(MAX_PATH, temporary);
  // For SID S-1-5-21-7 this loads S-1-5-21-7 and S-1-5-21-7_Classes, each from a file of its own,
  // as a loaded hive keeps its file in use.
  for (const std::wstring& hive : {sid, sid + L"_Classes"}) {
    const std::wstring file = std::wstring(temporary) + hive + L".hive";
    if (!SaveEmptyHive(file)) {
      std::fputs("cannot save an empty hive\n", stderr);
      return 1;
    }
    const LONG loaded = RegLoadKeyW(HKEY_USERS, hive.c_str(), file.c_str());
    if (loaded != ERROR_SUCCESS) {
      std::fprintf(stderr, "RegLoadKeyW failed: %ld\n", loaded);
      return 1;
    }
  }
  const std::wstring profiles =
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid;
  const std::wstring folders =
      sid + L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  CreateDirectoryW(profile.c_str(), nullptr);
  CreateDirectoryW((profile + L"\\Documents").c_str(), nullptr);
  if (!SetText(HKEY_LOCAL_MACHINE, profiles, L"ProfileImagePath", REG_EXPAND_SZ, profile) ||
      !SetText(HKEY_USERS, folders, L"Personal", REG_EXPAND_SZ, L"%USERPROFILE%\\Documents")) {
    std::fputs("cannot write the profile's entries\n", stderr);
    return 1;
  }
  return 0;
}
