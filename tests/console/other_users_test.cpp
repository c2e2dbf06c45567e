// The real volmarin-cli.exe over a second user's hive, loaded beside the
// prefix's own user as a signed-in user's hive is: HKEY_USERS\SID, with
// its profile-list entry and its Documents folder inside the prefix.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cleanup/CleanupPass.h"
#include "tests/support/ConsoleRun.h"
#include "tests/support/UserHive.h"
#include "tests/support/SettingsTree.h"
#include "tests/support/TestStore.h"
#include "windows/NativeRegistry.h"
#include "windows/WideText.h"

namespace volmarin::testing {
namespace {

constexpr TextView kOther = u"S-1-5-21-1111-2222-3333-1001";
constexpr TextView kAbsent = u"S-1-5-21-1111-2222-3333-1002";  // listed, not loaded
const std::wstring kProfiles = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
const std::wstring kOtherProfile = L"C:\\users\\volmarin-other";
const std::wstring kOtherDocuments = kOtherProfile + L"\\Documents";
// Where an administrator's run puts another user's backups.
const std::wstring kAdministratorsBackups = L"C:\\ProgramData\\Volmarin Backups";
const Text kVendor = u"Software\\Kavrent Apps";

std::wstring Wide(TextView text) { return WideFromText(text); }

std::wstring TemporaryFolder() {
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  return folder;
}

// Every file below `folder`, then the folder itself.
void RemoveFolder(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveFolder(folder + L"\\" + name);
      } else {
        DeleteFileW((folder + L"\\" + name).c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

// A Unix program run on the machine as a user with a shell there would,
// each path given as Wine names it to the system; what Wine then shows is
// what the tests see.
bool RunUnix(std::vector<std::string> arguments, const std::vector<std::wstring>& paths) {
  using UnixName = char*(__cdecl*)(const wchar_t*);
  using Spawn = LONG(__cdecl*)(char* const*, int);
  const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  const auto spawn = reinterpret_cast<Spawn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
  if (!unixName || !spawn) return false;
  for (const std::wstring& path : paths) {
    char* name = unixName(path.c_str());
    if (!name) return false;
    arguments.emplace_back(name);
    HeapFree(GetProcessHeap(), 0, name);
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return spawn(argv.data(), 1) == 0;
}

// A Unix symbolic link at `path` to `target` while it lives: Wine shows it
// as a folder that is a reparse point.
struct UnixLink {
  UnixLink(std::wstring link, const std::wstring& target) : path(std::move(link)) {
    made = RunUnix({"/bin/ln", "-s"}, {target, path}) &&
           GetFileAttributesW(path.c_str()) ==
               (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  }
  UnixLink(const UnixLink&) = delete;
  UnixLink& operator=(const UnixLink&) = delete;
  ~UnixLink() { RunUnix({"/bin/rm", "-f"}, {path}); }

  std::wstring path;
  bool made = false;
};

// The files right in `folder`.
std::set<std::wstring> FilesIn(const std::wstring& folder) {
  std::set<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.insert(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// A file's access list as the system gives it back, in SDDL.
std::wstring AccessList(const std::wstring& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                       DACL_SECURITY_INFORMATION, &text, nullptr);
  const std::wstring rules = text ? text : L"";
  LocalFree(text);
  LocalFree(descriptor);
  return rules;
}

// Where the file at `path` really is, as its handle tells.
std::wstring RealPath(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  wchar_t real[MAX_PATH];
  const DWORD length = GetFinalPathNameByHandleW(file, real, MAX_PATH, 0);
  CloseHandle(file);
  return length > 4 && length < MAX_PATH ? std::wstring(real + 4, length - 4) : std::wstring();
}

// The path a run's "Backup: " line names, from its text or its JSON.
std::wstring BackupPath(const std::string& line) {
  if (line.rfind("Backup: ", 0) == 0) return Wide(TextFromUtf8(line.substr(8)));
  const std::optional<Text> path = JsonField(line, "path");
  return path ? Wide(*path) : std::wstring();
}

bool SamePathText(const std::wstring& a, const std::wstring& b) {
  return !a.empty() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                            static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring Restore(const std::wstring& backup, TextView user) {
  return L"restore \"" + backup + L"\" --user " + Wide(user);
}

class OtherUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EnablePrivilege(SE_RESTORE_NAME));
    ASSERT_TRUE(EnablePrivilege(SE_BACKUP_NAME));
    const std::wstring temporary = TemporaryFolder();
    for (const auto& [hive, file] :
         {std::pair{Text(kOther), temporary + L"volmarin other.hive"},
          std::pair{Text(kOther) + u"_Classes", temporary + L"volmarin other classes.hive"}}) {
      ASSERT_TRUE(SaveEmptyHive(file));
      ASSERT_EQ(RegLoadKeyW(HKEY_USERS, Wide(hive).c_str(), file.c_str()), ERROR_SUCCESS);
    }
    // The expansion takes %SystemDrive% from the machine, as the system stores it.
    ASSERT_TRUE(SetText(HKEY_LOCAL_MACHINE, kProfiles + Wide(kOther), L"ProfileImagePath",
                        REG_EXPAND_SZ, L"%SystemDrive%\\users\\volmarin-other"));
    ASSERT_TRUE(SetText(HKEY_LOCAL_MACHINE, kProfiles + Wide(kAbsent), L"ProfileImagePath",
                        REG_EXPAND_SZ, L"C:\\users\\volmarin-absent"));
    ASSERT_TRUE(CreateDirectoryW(kOtherProfile.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(kOtherDocuments.c_str(), nullptr));
    own_ = MakeTestStore("windows");
    other_ = MakeUserHiveTestStore(kOther);
    defaultUser_ = MakeUserHiveTestStore(u".DEFAULT");
    classes_ = MakeUserHiveTestStore(Text(kOther) + u"_Classes");
    const Text folders =
        u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    ASSERT_TRUE(other_->CreateKey(folders));
    ASSERT_TRUE(
        other_->SetValue(folders, u"Personal",
                         {REG_EXPAND_SZ, Utf16LeBytes(Text(u"%USERPROFILE%\\Documents") + u'\0')}));
    // Settings where no run may reach them.
    SeedCompleteSettings(*defaultUser_);
    SeedCompleteSettings(*classes_);
    defaultBefore_ = defaultUser_->Dump(kVendor);
    classesBefore_ = classes_->Dump(kVendor);
  }

  void TearDown() override {
    EXPECT_EQ(defaultUser_->Dump(kVendor), defaultBefore_) << ".DEFAULT changed";
    EXPECT_EQ(classes_->Dump(kVendor), classesBefore_) << "the _Classes hive changed";
    for (TestStore* store : {own_.get(), other_.get(), defaultUser_.get(), classes_.get()}) {
      store->DeleteTree(kVendor);
      store->DeleteTree(u"Software\\Volmarin decoy");
    }
    // Unloading waits for no handle of this program's.
    own_.reset();
    other_.reset();
    defaultUser_.reset();
    classes_.reset();
    RegUnLoadKeyW(HKEY_USERS, Wide(Text(kOther) + u"_Classes").c_str());
    RegUnLoadKeyW(HKEY_USERS, Wide(kOther).c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kProfiles + Wide(kOther)).c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kProfiles + Wide(kAbsent)).c_str());
    RemoveFolder(kOtherProfile);
    RemoveFolder(kAdministratorsBackups);
  }

  std::unique_ptr<TestStore> own_;
  std::unique_ptr<TestStore> other_;
  std::unique_ptr<TestStore> defaultUser_;
  std::unique_ptr<TestStore> classes_;
  std::string defaultBefore_;
  std::string classesBefore_;
};

TEST_F(OtherUsers, UserReachesEachUsersOwnSettingsAndBackupAndAllUsersBoth) {
  SeedCompleteSettings(*own_);
  SeedCompleteSettings(*other_);
  ASSERT_TRUE(other_->SetValue(Base(u"Sites\\beta"), u"only hers", DwordValue(7)));
  const std::string own = own_->Dump(kVendor);
  const std::string other = other_->Dump(kVendor);
  const std::wstring otherSid = Wide(kOther);
  const std::string ownSid = OwnSid();
  ASSERT_FALSE(ownSid.empty());

  // Another user's settings, and hers alone.
  const Finished preview = RunConsole(L"preview all --user " + otherSid);
  EXPECT_EQ(preview.exitCode, 0u) << preview.err;
  EXPECT_EQ(Lines(preview.out), Lines(RunConsole(L"preview all").out)) << "the same settings";
  EXPECT_NE(Lines(preview.err).front().find(", user " + Utf8(kOther) + ", run as " + ownSid + " ("),
            std::string::npos)
      << preview.err;
  const Finished clean = RunConsole(L"clean all --user " + otherSid);
  EXPECT_EQ(clean.exitCode, 0u) << clean.out << clean.err;
  EXPECT_FALSE(other_->KeyExists(Base(u"Sites")));
  EXPECT_EQ(other_->ValueNames(Text(SettingsPath)).size(), 2u) << "Username and MainLogDir2";
  EXPECT_EQ(own_->Dump(kVendor), own);
  const std::wstring otherBackup = BackupPath(Lines(clean.out).front());
  EXPECT_EQ(otherBackup.rfind(kAdministratorsBackups + L"\\" + otherSid + L"\\Ombrelith ", 0), 0u)
      << clean.out;
  const Finished restored = RunConsole(Restore(otherBackup, kOther));
  EXPECT_EQ(restored.exitCode, 0u) << restored.out << restored.err;
  EXPECT_EQ(other_->Dump(kVendor), other) << "exactly as it was";
  EXPECT_EQ(own_->Dump(kVendor), own);

  // --user with one's own SID is the same as none.
  const Finished ownClean = RunConsole(L"clean all --user " + Wide(TextFromUtf8(ownSid)));
  EXPECT_EQ(ownClean.exitCode, 0u) << ownClean.err;
  AfterStartedLine(ownClean.err);
  EXPECT_FALSE(own_->KeyExists(Base(u"Bars")));
  EXPECT_EQ(other_->Dump(kVendor), other);
  const std::wstring ownBackup = BackupPath(Lines(ownClean.out).front());
  EXPECT_NE(ownBackup.find(L"\\Documents\\Volmarin Backups\\Ombrelith "), std::wstring::npos);
  EXPECT_EQ(ownBackup.find(kOtherProfile), std::wstring::npos);
  EXPECT_EQ(RunConsole(L"restore \"" + ownBackup + L"\"").exitCode, 0u);
  EXPECT_EQ(own_->Dump(kVendor), own);

  // Every signed-in user, in JSON: each object names its user.
  const Finished all = RunConsole(L"clean all --all-users --json");
  EXPECT_EQ(all.exitCode, 0u) << all.out << all.err;
  EXPECT_FALSE(own_->KeyExists(Base(u"Bars")));
  EXPECT_FALSE(other_->KeyExists(Base(u"Bars")));
  std::map<std::string, std::wstring> backups;  // by user
  std::set<std::string> users;
  long values = 0;
  for (const std::string& line : Lines(all.out)) {
    const std::optional<Text> user = JsonField(line, "user");
    ASSERT_TRUE(user) << line;
    users.insert(Utf8(*user));
    if (JsonField(line, "result") == Text(u"backup")) backups[Utf8(*user)] = BackupPath(line);
    if (JsonField(line, "kind") == Text(u"value")) {
      EXPECT_EQ(JsonField(line, "key"), Text(SettingsPath)) << line;
      ++values;
    }
  }
  EXPECT_EQ(values, 2 * 6);
  EXPECT_EQ(users, (std::set<std::string>{ownSid, Utf8(kOther), Utf8(kAbsent)}));
  EXPECT_NE(all.out.find("{\"user\":\"" + Utf8(kAbsent) + "\",\"result\":\"not-signed-in\"}\r\n"),
            std::string::npos);
  const std::vector<std::string> err = Lines(all.err);
  for (const std::string& line : {"Not signed in: " + Utf8(kAbsent), "User: " + Utf8(kOther)}) {
    EXPECT_NE(std::find(err.begin(), err.end(), line), err.end()) << line << "\n" << all.err;
  }
  ASSERT_EQ(backups.size(), 2u) << all.out;
  EXPECT_EQ(backups[Utf8(kOther)].rfind(kAdministratorsBackups + L"\\" + otherSid + L"\\", 0), 0u);
  EXPECT_EQ(backups[ownSid].find(kOtherProfile), std::wstring::npos);
  EXPECT_EQ(GetFileAttributesW(L"C:\\users\\volmarin-absent"), INVALID_FILE_ATTRIBUTES)
      << "nothing of a user not signed in";
  EXPECT_EQ(RunConsole(Restore(backups[Utf8(kOther)], kOther)).exitCode, 0u);
  EXPECT_EQ(RunConsole(Restore(backups[ownSid], TextFromUtf8(ownSid))).exitCode, 0u);
  EXPECT_EQ(other_->Dump(kVendor), other);
  EXPECT_EQ(own_->Dump(kVendor), own);
}

// A user can make a key of their own hive a link to anywhere: a run as
// another account must reach nothing through it.
TEST_F(OtherUsers, ALinkOnTheWayToOneUsersKeyIsRefusedForThatUserWhileTheOtherIsCleaned) {
  SeedCompleteSettings(*own_);
  ASSERT_TRUE(own_->CreateKey(u"Software\\Volmarin decoy\\Ombrelith\\Bars\\Main"));
  ASSERT_TRUE(own_->CreateKey(u"Software\\Volmarin decoy\\Ombrelith\\Settings"));
  ASSERT_TRUE(
      own_->SetValue(u"Software\\Volmarin decoy\\Ombrelith\\Settings", u"Width", DwordValue(1)));
  const std::string decoy = own_->Dump(u"Software\\Volmarin decoy");
  // HKEY_USERS\OTHER\Software\Kavrent Apps -> the own user's decoy.
  Text ownHive;
  native::Buffer buffer;
  ASSERT_TRUE(native::Succeeded(
      native::QueryKeyName(native::OpenCurrentUserRoot().get(), buffer, ownHive, true)));
  ASSERT_TRUE(other_->CreateKey(u"Software"));
  {
    UniqueKey software;
    ASSERT_TRUE(native::Succeeded(native::OpenKey(
        nullptr, u"\\REGISTRY\\USER\\" + Text(kOther) + u"\\Software", KEY_ALL_ACCESS, software)));
    UniqueKey link;
    ASSERT_TRUE(native::Succeeded(
        native::CreateKey(software.get(), u"Kavrent Apps", KEY_ALL_ACCESS | KEY_CREATE_LINK,
                          REG_OPTION_CREATE_LINK | REG_OPTION_VOLATILE, link, true)));
    const std::wstring target = Wide(ownHive) + L"\\Software\\Volmarin decoy";
    ASSERT_TRUE(native::Succeeded(native::SetValue(
        link.get(), u"SymbolicLinkValue", REG_LINK,
        reinterpret_cast<const std::uint8_t*>(target.data()), target.size() * sizeof(wchar_t))));
  }
  ASSERT_TRUE(own_->KeyExists(u"Software\\Volmarin decoy\\Ombrelith\\Bars"));

  const Finished one = RunConsole(L"clean all --user " + Wide(kOther));
  EXPECT_EQ(own_->Dump(u"Software\\Volmarin decoy"), decoy) << one.out;
  EXPECT_TRUE(own_->KeyExists(Base(u"Bars"))) << "the own user was not asked for";
  const Finished all = RunConsole(L"clean all --all-users");
  EXPECT_EQ(own_->Dump(u"Software\\Volmarin decoy"), decoy) << all.out;
  EXPECT_FALSE(own_->KeyExists(Base(u"Bars"))) << all.out << all.err;
  EXPECT_FALSE(own_->KeyExists(Base(u"Sites")));
  // Hers is named as what cannot be read, and nothing of hers as deleted.
  const std::string named = "Cannot read: " + Utf8(kVendor) + " (";
  EXPECT_EQ(one.exitCode, 1u) << one.out << one.err;
  EXPECT_EQ(one.out.find("Deleted: "), std::string::npos) << one.out;
  EXPECT_NE(one.err.find("\r\n" + named), std::string::npos) << one.err;
  EXPECT_EQ(all.exitCode, 1u) << all.out << all.err;
  const std::vector<std::string> out = Lines(all.out);
  const auto hers = std::find(out.begin(), out.end(), "User: " + Utf8(kOther));
  ASSERT_NE(hers, out.end()) << all.out;
  for (auto line = hers + 1; line != out.end() && line->rfind("User: ", 0) != 0; ++line) {
    EXPECT_EQ(line->rfind("Failed: ", 0), 0u) << *line;
  }
  const std::vector<std::string> err = Lines(all.err);
  const auto hersErr = std::find(err.begin(), err.end(), "User: " + Utf8(kOther));
  ASSERT_NE(hersErr, err.end()) << all.err;
  EXPECT_TRUE(std::any_of(hersErr, err.end(), [&](const std::string& line) {
    return line.rfind(named, 0) == 0;
  })) << all.err;
  // Remove the link as itself.
  UniqueKey link;
  if (native::Succeeded(native::OpenKey(
          nullptr, u"\\REGISTRY\\USER\\" + Text(kOther) + u"\\Software\\Kavrent Apps", DELETE,
          link))) {
    native::DeleteKey(link.get());
  }
}

// A backup of hers holding a link restores into her hive alone: its target
// lies in hers, and a restore into another user's is refused whole.
TEST_F(OtherUsers, ARestoredLinkLeadsOnlyIntoItsOwnUsersHive) {
  ASSERT_TRUE(other_->CreateKey(Base(u"Sites\\beta")));
  ASSERT_TRUE(other_->CreateKey(u"Software\\Kavrent Apps\\Target"));
  ASSERT_TRUE(other_->CreateLink(Base(u"Sites\\linked"), u"Software\\Kavrent Apps\\Target"));
  const std::string other = other_->Dump(kVendor);
  const Finished clean = RunConsole(L"clean sites --user " + Wide(kOther));
  ASSERT_EQ(clean.exitCode, 0u) << clean.out << clean.err;
  ASSERT_FALSE(other_->KeyExists(Base(u"Sites")));
  const std::wstring backup = BackupPath(Lines(clean.out).front());
  const std::string own = own_->Dump(kVendor);

  const Finished intoOwn = RunConsole(L"restore \"" + backup + L"\"");
  EXPECT_EQ(intoOwn.exitCode, 5u) << intoOwn.out << intoOwn.err;
  EXPECT_EQ(own_->Dump(kVendor), own) << "nothing written";
  const Finished intoHers = RunConsole(Restore(backup, kOther));
  EXPECT_EQ(intoHers.exitCode, 0u) << intoHers.out << intoHers.err;
  EXPECT_EQ(other_->Dump(kVendor), other) << "the link as it was";
}

// A key below HKEY_USERS named like a user's hive but a link to another
// hive: that "user" is not reached through it.
TEST_F(OtherUsers, AHiveThatIsALinkIsNotReachedThroughIt) {
  const Text fake = u"S-1-5-21-1111-2222-3333-1003";
  SeedCompleteSettings(*other_);
  const std::string other = other_->Dump(kVendor);
  UniqueKey users;
  ASSERT_TRUE(
      native::Succeeded(native::OpenKey(nullptr, u"\\REGISTRY\\USER", KEY_ALL_ACCESS, users)));
  UniqueKey link;
  ASSERT_TRUE(native::Succeeded(
      native::CreateKey(users.get(), fake, KEY_ALL_ACCESS | KEY_CREATE_LINK,
                        REG_OPTION_CREATE_LINK | REG_OPTION_VOLATILE, link, true)));
  const std::wstring target = L"\\REGISTRY\\USER\\" + Wide(kOther);
  ASSERT_TRUE(native::Succeeded(native::SetValue(
      link.get(), u"SymbolicLinkValue", REG_LINK,
      reinterpret_cast<const std::uint8_t*>(target.data()), target.size() * sizeof(wchar_t))));

  const Finished one = RunConsole(L"clean all --no-backup --user " + Wide(fake));
  EXPECT_EQ(one.exitCode, 1u) << one.out << one.err;
  EXPECT_NE(one.err.find("Cannot read: HKEY_USERS\\" + Utf8(fake) + " (it is a link)"),
            std::string::npos)
      << one.err;
  EXPECT_EQ(other_->Dump(kVendor), other) << "nothing reached through the link";
  const Finished all = RunConsole(L"preview all --all-users --json");
  EXPECT_NE(
      all.out.find("{\"user\":\"" + Utf8(fake) +
                   "\",\"result\":\"cannot-read\",\"kind\":\"key\",\"name\":\"HKEY_USERS\\\\" +
                   Utf8(fake) + "\"}"),
      std::string::npos)
      << all.out;
  native::DeleteKey(link.get());
}

TEST_F(OtherUsers, ExitCodesOverTwoUsersAreTheMostSeriousOfTheirs) {
  // Her folder is a file: her clean-up is refused, the own goes on.
  SeedCompleteSettings(*own_);
  SeedCompleteSettings(*other_);
  const std::string other = other_->Dump(kVendor);
  ASSERT_TRUE(CreateDirectoryW(kAdministratorsBackups.c_str(), nullptr));
  const std::wstring herFolder = kAdministratorsBackups + L"\\" + Wide(kOther);
  CloseHandle(CreateFileW(herFolder.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  const Finished refused = RunConsole(L"clean all --all-users");
  EXPECT_EQ(refused.exitCode, 3u) << refused.out << refused.err;
  EXPECT_EQ(other_->Dump(kVendor), other) << "nothing of hers deleted";
  EXPECT_FALSE(own_->KeyExists(Base(u"Bars")));
  const std::vector<std::string> out = Lines(refused.out);
  const auto hers = std::find(out.begin(), out.end(), "User: " + Utf8(kOther));
  ASSERT_NE(hers, out.end()) << refused.out;
  ASSERT_NE(hers + 1, out.end());
  EXPECT_EQ(hers[1].rfind("Backup failed: ", 0), 0u) << hers[1];
  const std::vector<std::string> err = Lines(refused.err);
  const auto hersErr = std::find(err.begin(), err.end(), "User: " + Utf8(kOther));
  ASSERT_NE(hersErr, err.end()) << refused.err;
  ASSERT_NE(hersErr + 1, err.end());
  EXPECT_EQ(hersErr[1], "Nothing was deleted: the backup could not be written.");
  EXPECT_EQ(RunConsole(L"preview all --all-users --exit-code").exitCode, 1u) << "hers are there";
  ASSERT_TRUE(DeleteFileW(herFolder.c_str()));

  // The own key that cannot be listed stays; hers all go.
  ASSERT_TRUE(own_->CreateKey(Base(u"Bars\\Locked\\inside")));
  ASSERT_TRUE(own_->SetAllowedRights(Base(u"Bars\\Locked"), KeyRights{}));
  const Finished left = RunConsole(L"clean all --all-users --no-backup");
  EXPECT_EQ(left.exitCode, 1u) << left.out << left.err;
  EXPECT_FALSE(other_->KeyExists(Base(u"Bars")));
  EXPECT_TRUE(own_->KeyExists(Base(u"Bars\\Locked\\inside")));
  EXPECT_EQ(RunConsole(L"clean all --user " + Wide(kOther) + L" --no-backup").exitCode, 0u);
  EXPECT_EQ(RunConsole(L"clean all --user " + Wide(kAbsent)).exitCode, 1u) << "not signed in";
}

// What the user controls chooses nothing of an administrator's run: her
// hive's Documents folder, her own variables, a link in place of her
// backups' folder. No file appears outside the administrator's folder,
// each Backup line names where the file really is, and a refusal deletes
// nothing. The same holds for the caller's own folder.
TEST_F(OtherUsers, NothingTheUserControlsChoosesWhereTheBackupGoes) {
  const std::wstring victim = L"C:\\users\\volmarin-victim";
  ASSERT_TRUE(CreateDirectoryW(victim.c_str(), nullptr));
  const std::wstring leftover = L"~Volmarin backup decoy.tmp";
  CloseHandle(CreateFileW((victim + L"\\" + leftover).c_str(), GENERIC_WRITE, 0, nullptr,
                          CREATE_NEW, 0, nullptr));
  const Text folders =
      u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  ASSERT_TRUE(other_->CreateKey(u"Environment"));
  ASSERT_TRUE(other_->SetValue(u"Environment", u"DOCS",
                               {REG_SZ, Utf16LeBytes(Text(u"C:\\windows") + u'\0')}));
  const std::wstring hers = kAdministratorsBackups + L"\\" + Wide(kOther);
  for (const Text& personal : {Text(u"C:\\users\\volmarin-victim"), Text(u"%DOCS%\\system32")}) {
    SCOPED_TRACE(Utf8(personal));
    SeedCompleteSettings(*other_);
    ASSERT_TRUE(
        other_->SetValue(folders, u"Personal", {REG_EXPAND_SZ, Utf16LeBytes(personal + u'\0')}));
    const Finished clean = RunConsole(L"clean all --user " + Wide(kOther));
    EXPECT_EQ(clean.exitCode, 0u) << clean.out << clean.err;
    const std::wstring backup = BackupPath(Lines(clean.out).front());
    EXPECT_EQ(backup.rfind(hers + L"\\Ombrelith ", 0), 0u) << clean.out;
    EXPECT_TRUE(SamePathText(RealPath(backup), backup)) << clean.out;
  }
  EXPECT_EQ(FilesIn(victim), std::set<std::wstring>{leftover});
  EXPECT_EQ(GetFileAttributesW(L"C:\\windows\\system32\\Volmarin Backups"),
            INVALID_FILE_ATTRIBUTES);
  // Wine keeps of the access list what the Unix mode can hold: the folder's
  // owner alone, where a folder made without one gives everyone reading.
  EXPECT_EQ(AccessList(hers).find(L";;;WD)"), std::wstring::npos) << AccessList(hers);
  EXPECT_NE(AccessList(victim).find(L";;;WD)"), std::wstring::npos) << AccessList(victim);

  // Her folder a link to the victim's: refused, nothing of hers deleted.
  RemoveFolder(hers);
  const UnixLink herLink(hers, victim);
  ASSERT_TRUE(herLink.made);
  SeedCompleteSettings(*other_);
  const std::string other = other_->Dump(kVendor);
  const Finished linked = RunConsole(L"clean all --user " + Wide(kOther));
  EXPECT_EQ(linked.exitCode, 3u) << linked.out << linked.err;
  EXPECT_EQ(other_->Dump(kVendor), other);
  EXPECT_NE(linked.out.find("Backup failed: the folder \"" + Utf8(TextFromWide(hers)) +
                            "\" cannot be made (it is a link"),
            std::string::npos)
      << linked.out;
  EXPECT_EQ(FilesIn(victim), std::set<std::wstring>{leftover}) << "the leftover is not removed";

  // The caller's own backups' folder a link: refused the same way.
  wchar_t documents[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, documents), S_OK);
  const std::wstring own = std::wstring(documents) + L"\\Volmarin Backups";
  RemoveFolder(own);
  const UnixLink ownLink(own, victim);
  ASSERT_TRUE(ownLink.made);
  SeedCompleteSettings(*own_);
  const std::string ownBefore = own_->Dump(kVendor);
  const Finished ownRun = RunConsole(L"clean all");
  EXPECT_EQ(ownRun.exitCode, 3u) << ownRun.out << ownRun.err;
  EXPECT_NE(ownRun.out.find("Backup failed: the folder \"" + Utf8(TextFromWide(own)) +
                            "\" cannot be made (it is a link"),
            std::string::npos)
      << ownRun.out;
  EXPECT_EQ(own_->Dump(kVendor), ownBefore);
  EXPECT_EQ(FilesIn(victim), std::set<std::wstring>{leftover});
  RemoveFolder(victim);
}

// Her turn held by another process, as her own window would hold it: after
// its wait her clean-up deletes nothing and says why, and the other user's
// goes on. The turn is hers alone: the own user's is not held.
TEST_F(OtherUsers, AUsersHeldTurnLeavesHerSettingsAloneAndTheOtherUserIsCleaned) {
  SeedCompleteSettings(*own_);
  SeedCompleteSettings(*other_);
  const std::string other = other_->Dump(kVendor);
  const HANDLE turn =
      CreateMutexW(nullptr, TRUE, (L"Global\\Volmarin clean-up of " + Wide(kOther)).c_str());
  ASSERT_NE(turn, nullptr);
  const Finished all = RunConsole(L"clean all --all-users --no-backup");
  CloseHandle(turn);
  EXPECT_EQ(all.exitCode, 3u) << all.out << all.err;
  EXPECT_EQ(other_->Dump(kVendor), other) << "nothing of hers deleted";
  EXPECT_FALSE(own_->KeyExists(Base(u"Bars")));
  const std::vector<std::string> out = Lines(all.out);
  const auto hers = std::find(out.begin(), out.end(), "User: " + Utf8(kOther));
  ASSERT_NE(hers, out.end()) << all.out;
  ASSERT_GE(out.end() - hers, 3) << all.out;
  EXPECT_EQ(hers[1], "Waiting: another clean-up of these settings is running.");
  EXPECT_EQ(hers[2], "Busy: another clean-up of these settings is running; nothing was deleted.");
  // Free again, it is had at once.
  const Finished again = RunConsole(L"clean all --user " + Wide(kOther) + L" --no-backup");
  EXPECT_EQ(again.exitCode, 0u) << again.out << again.err;
  EXPECT_FALSE(other_->KeyExists(Base(u"Bars")));
}

// Each user cleaned once under a tag: the second run deletes nothing, so
// what was set since survives, and the detection waits for every profile,
// the one whose hive is not loaded included, until she is recorded too.
TEST_F(OtherUsers, OnceCleansEachUserOnceAndIsDoneWhenEveryProfileIsRecorded) {
  SeedCompleteSettings(*own_);
  SeedCompleteSettings(*other_);
  const auto named = [](const Finished& run, const std::string& line) {
    const std::vector<std::string> err = Lines(run.err);
    return std::find(err.begin(), err.end(), line) != err.end();
  };
  const std::wstring preview = L"preview all --all-users --once T";
  const Finished before = RunConsole(preview);
  EXPECT_EQ(before.exitCode, 1u) << before.err;
  EXPECT_TRUE(named(before, "Not cleaned yet: " + Utf8(kAbsent))) << before.err;
  EXPECT_TRUE(named(before, "Not cleaned yet: " + Utf8(kOther))) << before.err;

  const Finished first = RunConsole(L"clean all --all-users --once T");
  EXPECT_EQ(first.exitCode, 0u) << first.out << first.err;
  EXPECT_FALSE(other_->KeyExists(Base(u"Bars")));
  EXPECT_FALSE(own_->KeyExists(Base(u"Bars")));
  const std::wstring records = kAdministratorsBackups + L"\\Done\\T";
  EXPECT_EQ(FilesIn(records).count(Wide(kOther)), 1u);
  EXPECT_EQ(FilesIn(records).count(Wide(kAbsent)), 0u);

  SeedCompleteSettings(*own_);
  SeedCompleteSettings(*other_);
  const std::string own = own_->Dump(kVendor);
  const std::string other = other_->Dump(kVendor);
  const Finished second = RunConsole(L"clean all --all-users --once T --json");
  EXPECT_EQ(second.exitCode, 0u) << second.out << second.err;
  EXPECT_EQ(other_->Dump(kVendor), other) << "made again after the first run";
  EXPECT_EQ(own_->Dump(kVendor), own);
  std::set<std::string> alreadyCleaned;
  for (const std::string& line : Lines(second.out)) {
    EXPECT_NE(JsonField(line, "result"), Text(u"deleted")) << line;
    EXPECT_NE(JsonField(line, "result"), Text(u"backup")) << line;
    if (JsonField(line, "result") == Text(u"already-cleaned")) {
      alreadyCleaned.insert(Utf8(JsonField(line, "user").value_or(Text())));
    }
  }
  EXPECT_EQ(alreadyCleaned.count(Utf8(kOther)), 1u) << second.out;

  const Finished waiting = RunConsole(preview);
  EXPECT_EQ(waiting.exitCode, 1u) << waiting.err;
  EXPECT_TRUE(named(waiting, "Not cleaned yet: " + Utf8(kAbsent))) << waiting.err;
  EXPECT_FALSE(named(waiting, "Not cleaned yet: " + Utf8(kOther))) << waiting.err;

  // She signs in: her hive is loaded, she is cleaned and recorded, and the
  // machine is done.
  const std::wstring hive = TemporaryFolder() + L"volmarin absent.hive";
  ASSERT_TRUE(SaveEmptyHive(hive));
  ASSERT_EQ(RegLoadKeyW(HKEY_USERS, Wide(kAbsent).c_str(), hive.c_str()), ERROR_SUCCESS);
  const Finished hers = RunConsole(L"clean all --all-users --once T");
  const Finished done = RunConsole(preview);
  RegUnLoadKeyW(HKEY_USERS, Wide(kAbsent).c_str());
  EXPECT_EQ(hers.exitCode, 0u) << hers.out << hers.err;
  EXPECT_EQ(done.exitCode, 0u) << done.out << done.err;
  EXPECT_EQ(FilesIn(records).count(Wide(kAbsent)), 1u);
}

}  // namespace
}  // namespace volmarin::testing
