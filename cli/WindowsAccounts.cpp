/*
 * Most account questions pass straight to the registry and security helpers. Finding a user's
 * Documents folder takes three steps: the profile folder from the profile list, the stored path
 * read through the user's hive with only machine-wide variables on offer, then a check that the
 * result is a directory on disk. The first step that fails ends the search and puts the SID in the
 * reason.
 */
#include "cli/WindowsAccounts.h"

#include <windows.h>

#include "windows/UserAccounts.h"
#include "windows/WideText.h"
#include "windows/WindowsRegistry.h"

namespace volmarin::cli {
namespace {

// Variables that hold the same for every account on the machine; any other
// of the caller's own (its USERNAME, its APPDATA) would name the caller's
// folders, not the user's.
std::optional<Text> MachineVariable(TextView name) {
  for (const wchar_t* machineWide :
       {L"SystemDrive", L"SystemRoot", L"windir", L"ProgramData", L"PUBLIC", L"ALLUSERSPROFILE"}) {
    const std::wstring wide = WideFromText(name);
    if (CompareStringOrdinal(wide.data(), static_cast<int>(wide.size()), machineWide, -1, TRUE) !=
        CSTR_EQUAL) {
      continue;
    }
    wchar_t value[MAX_PATH];
    const DWORD size = GetEnvironmentVariableW(machineWide, value, MAX_PATH);
    // The call returns 0 for a variable that is unset or empty, and the size it needs, at least
    // MAX_PATH, for one that does not fit; both count as no value.
    if (size == 0 || size >= MAX_PATH) return std::nullopt;
    return TextFromWide({value, size});
  }
  return std::nullopt;
}

}  // namespace

Text WindowsAccounts::CallerSid() { return CurrentAccountSid(); }

Text WindowsAccounts::NameOf(const Text& sid) { return AccountName(sid); }

std::vector<Text> WindowsAccounts::LoadedHives() { return LoadedHiveNames(); }

std::vector<Text> WindowsAccounts::Profiles() { return ProfileListSids(); }

std::unique_ptr<Registry> WindowsAccounts::OwnRegistry() {
  return std::make_unique<WindowsRegistry>();
}

std::unique_ptr<Registry> WindowsAccounts::UserRegistry(const Text& sid, Text& reason) {
  return UserHiveRegistry(sid, reason);
}

bool WindowsAccounts::UserDocuments(const Text& sid, Registry& hive, Text& path, Text& reason) {
  Text profile;
  if (!StoredProfileFolder(sid, profile)) {
    reason = u"the profile list gives no folder for " + sid;
    return false;
  }
  if (!StoredDocumentsFolder(hive, profile, MachineVariable, path, reason)) {
    reason = sid + u": " + reason;
    return false;
  }
  // By now `path` is filled in, so a caller must go by the return value, not by whether `path` is
  // empty.
  const DWORD attributes = GetFileAttributesW(WideFromText(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    reason = sid + u": \"" + path + u"\": " + SystemMessage(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

}  // namespace volmarin::cli
