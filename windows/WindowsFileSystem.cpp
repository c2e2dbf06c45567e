#include "windows/WindowsFileSystem.h"

#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <string>

#include "cleanup/ResultLog.h"
#include "windows/LoadedFunction.h"
#include "windows/UniqueHandle.h"
#include "windows/UserAccounts.h"
#include "windows/WideText.h"

namespace volmarin {

Text SystemMessage(unsigned long error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  Text message = length ? TextFromWide({buffer, length}) : Text();
  if (buffer) LocalFree(buffer);
  while (!message.empty() && (message.back() == u'.' || message.back() == u' ' ||
                              message.back() == u'\r' || message.back() == u'\n')) {
    message.pop_back();
  }
  if (message.empty()) message = u"error " + TextFromUtf8(std::to_string(error));
  return message;
}

namespace {

Text LastError() { return SystemMessage(GetLastError()); }

// The form that no length limit applies to: \\?\C:\... or \\?\UNC\server\...
std::wstring Extended(const Text& fullPath) {
  const std::wstring path = WideFromText(fullPath);
  if (path.starts_with(L"\\\\?\\")) return path;
  if (path.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

bool IsFolder(const std::wstring& extendedPath) {
  const DWORD attributes = GetFileAttributesW(extendedPath.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The path the system reaches through an open handle, in its extended form;
// empty when it cannot tell.
std::wstring FinalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length + 1);
  }
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool IsLinkItself(DWORD attributes) { return attributes & FILE_ATTRIBUTE_REPARSE_POINT; }

constexpr TextView kIsALink = u"it is a link (a symbolic link, a junction or a mount point)";

// A path without the separators at its end, which would name no level.
std::wstring WithoutTrailingSeparators(std::wstring path) {
  while (path.size() > 1 && path.back() == L'\\') path.pop_back();
  return path;
}

// While set, the system deletes the file when its last handle closes, also
// the one a killed process held.
bool SetDeletedOnClose(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleted;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// A file or folder opened as itself, never as a link's target: a reparse
// point is refused by its path's attributes and its handle's, and the
// handle's real path must be its parent's with its own name, which is how
// Wine shows a Unix symbolic link (its handle follows the link). Shared as
// `share` says, never with one who would rename or delete it while the
// handle is open. `error` is the system's code when it could not be opened
// at all; a file made here and then refused goes with its handle.
UniqueFile OpenItself(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                      DWORD flags, Text& reason, DWORD& error) {
  const std::wstring extendedPath = WithoutTrailingSeparators(path);
  error = ERROR_SUCCESS;
  const auto failed = [&](DWORD code) {
    error = code;
    reason = SystemMessage(code);
    return UniqueFile();
  };
  const std::size_t separator = extendedPath.rfind(L'\\');
  if (disposition == OPEN_EXISTING) {
    const DWORD attributes = GetFileAttributesW(extendedPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return failed(GetLastError());
    if (IsLinkItself(attributes)) {
      reason = Text(kIsALink);
      return {};
    }
  }
  UniqueFile opened(CreateFileW(extendedPath.c_str(), access, share & ~FILE_SHARE_DELETE, nullptr,
                                disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!opened) return failed(GetLastError());
  const auto refused = [&](Text why) {
    if (disposition == CREATE_NEW) SetDeletedOnClose(opened.get(), true);
    reason = std::move(why);
    return UniqueFile();
  };
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(opened.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return refused(LastError());
  }
  const UniqueFile parent(CreateFileW(extendedPath.substr(0, separator).c_str(),
                                      FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  const std::wstring parentFinal = parent ? FinalPath(parent.get()) : std::wstring();
  const std::wstring final = FinalPath(opened.get());
  if (parentFinal.empty() || final.empty()) return refused(LastError());
  if (IsLinkItself(tag.FileAttributes) ||
      !SamePath(final, WithoutTrailingSeparators(parentFinal) + extendedPath.substr(separator))) {
    return refused(Text(kIsALink));
  }
  return opened;
}

// The folder as itself, held open so that nobody renames it or puts a link
// in its place meanwhile.
UniqueFile OpenFolderItself(const std::wstring& extendedPath, Text& reason) {
  DWORD error = ERROR_SUCCESS;
  return OpenItself(extendedPath, FILE_READ_ATTRIBUTES | READ_CONTROL,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                    reason, error);
}

// Whether the folder is no link; a drive's or a share's root is none.
bool FolderIsItself(const std::wstring& extended, Text& reason) {
  const std::wstring path = WithoutTrailingSeparators(extended);
  const bool share = path.starts_with(L"\\\\?\\UNC\\");
  std::size_t level = path.find(L'\\', share ? 8 : 4);
  if (share && level != std::wstring::npos) level = path.find(L'\\', level + 1);
  if (level == std::wstring::npos) return true;
  return static_cast<bool>(OpenFolderItself(path, reason));
}

// The file and its folder, which stays open, so that it stays where it is,
// until the file is destroyed: after its rename.
class WindowsOutputFile final : public OutputFile {
 public:
  WindowsOutputFile(UniqueFile file, UniqueFile folder)
      : file_(std::move(file)), folder_(std::move(folder)) {}

  bool Write(const std::uint8_t* data, std::size_t size, Text& reason) override {
    while (size > 0) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
      DWORD written = 0;
      if (!WriteFile(file_.get(), data, chunk, &written, nullptr) || written == 0) {
        reason = LastError();
        return false;
      }
      data += written;
      size -= written;
    }
    return true;
  }

  bool Flush(Text& reason) override {
    if (FlushFileBuffers(file_.get())) return true;
    reason = LastError();
    return false;
  }

  bool Close(Text& reason) override {
    // Kept from here on, and hidden no more, now that it is whole: this is
    // just before the rename. Through the handle this costs far less than
    // through the file's name afterwards.
    FILE_BASIC_INFO shown{};
    shown.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetDeletedOnClose(file_.get(), false) ||
        !SetFileInformationByHandle(file_.get(), FileBasicInfo, &shown, sizeof shown) ||
        !CloseHandle(file_.release())) {
      reason = LastError();
      return false;
    }
    return true;
  }

 private:
  UniqueFile file_;
  UniqueFile folder_;
};

// The shell and COM libraries are loaded only when a backup first asks where
// the Documents folder is: loading them at start-up would slow every start,
// and loading them again for every backup would slow every small clean-up.
class KnownFolders {
 public:
  KnownFolders()
      : shell_(LoadLibraryW(L"shell32.dll")),
        com_(LoadLibraryW(L"ole32.dll")),
        getPath_(LoadedFunction<GetPath>(shell_.get(), "SHGetKnownFolderPath")),
        free_(LoadedFunction<Free>(com_.get(), "CoTaskMemFree")) {}

  HRESULT Path(const KNOWNFOLDERID& folder, Text& path) const {
    if (!getPath_ || !free_) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    wchar_t* found = nullptr;
    const HRESULT result = getPath_(folder, 0, nullptr, &found);
    if (SUCCEEDED(result)) path = TextFromWide(found);
    free_(found);
    return result;
  }

 private:
  using GetPath = HRESULT(WINAPI*)(const KNOWNFOLDERID&, DWORD, HANDLE, PWSTR*);
  using Free = void(WINAPI*)(void*);

  UniqueLibrary shell_;
  UniqueLibrary com_;
  GetPath getPath_;
  Free free_;
};

}  // namespace

namespace {

// A folder the system names, which must exist. The user's own hive stores
// the Documents folder's path, and no path is longer than the bound.
bool ExistingKnownFolder(const KNOWNFOLDERID& id, Text& path, Text& reason) {
  static const KnownFolders folders;
  const HRESULT result = folders.Path(id, path);
  if (FAILED(result)) {
    reason = SystemMessage(static_cast<unsigned long>(result));
    return false;
  }
  constexpr std::size_t kLongestPath = 32767;
  constexpr std::size_t kShown = 80;
  if (path.size() > kLongestPath) {
    reason = u"the system gives a path longer than " + TextFromUtf8(std::to_string(kLongestPath)) +
             u" characters: \"" + VisibleText(TextView(path).substr(0, kShown)) + u"...\"";
    return false;
  }
  if (!IsFolder(Extended(path))) {
    reason = SystemMessage(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

}  // namespace

bool WindowsFileSystem::DocumentsFolder(Text& path, Text& reason) {
  return ExistingKnownFolder(FOLDERID_Documents, path, reason);
}

bool WindowsFileSystem::MachineDataFolder(Text& path, Text& reason) {
  return ExistingKnownFolder(FOLDERID_ProgramData, path, reason);
}

Text WindowsFileSystem::Join(const Text& folder, TextView name) const {
  Text joined = folder;
  if (!joined.empty() && joined.back() != u'\\' && joined.back() != u'/') joined += u'\\';
  joined += name;
  return joined;
}

bool WindowsFileSystem::FullPath(const Text& path, Text& full, Text& reason) {
  const std::wstring wide = WideFromText(path);
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) {
      reason = LastError();
      return false;
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      full = TextFromWide(buffer);
      return true;
    }
    buffer.resize(length);
  }
}

bool WindowsFileSystem::CreateFolder(const Text& path, Text& reason) {
  const std::wstring extended = Extended(path);
  if (IsFolder(extended)) return FolderIsItself(extended, reason);
  // Every level from the top, skipping the drive or share itself.
  const std::size_t prefix = extended.starts_with(L"\\\\?\\UNC\\") ? 8 : 4;
  std::size_t start = extended.find(L'\\', prefix);
  if (prefix == 8 && start != std::wstring::npos) start = extended.find(L'\\', start + 1);
  while (start != std::wstring::npos) {
    const std::size_t end = extended.find(L'\\', start + 1);
    const std::wstring level = extended.substr(0, end);
    if (!IsFolder(level) && !CreateDirectoryW(level.c_str(), nullptr) &&
        (GetLastError() != ERROR_ALREADY_EXISTS || !IsFolder(level))) {
      reason = LastError();
      if (GetFileAttributesW(level.c_str()) != INVALID_FILE_ATTRIBUTES) {
        reason = u"a file has its name";
      }
      return false;
    }
    start = end;
  }
  return FolderIsItself(extended, reason);
}

namespace {

// Whose a folder is: SYSTEM's, the Administrators', or this process's own
// account's, the ones a run for another account trusts.
bool BelongsToAdministrators(HANDLE folder, Text& reason) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    reason = SystemMessage(error);
    return false;
  }
  const UniqueLocalMemory ownedDescriptor(descriptor);
  wchar_t* text = nullptr;
  if (!owner || !ConvertSidToStringSidW(owner, &text)) {
    reason = u"its owner cannot be told";
    return false;
  }
  const UniqueLocalMemory ownedText(text);
  const Text sid = TextFromWide(text);
  if (sid == u"S-1-5-18" || sid == u"S-1-5-32-544" || sid == CurrentAccountSid()) return true;
  const Text name = AccountName(sid);
  reason = u"it belongs to " + (name.empty() ? sid : sid + u" (" + name + u")") +
           u", neither SYSTEM nor Administrators";
  return false;
}

}  // namespace

bool WindowsFileSystem::CreateGuardedFolder(const Text& path, TextView reader, Text& reason) {
  const std::wstring extended = Extended(path);
  // Reading for the user, or for a folder of several users' folders only a
  // way through for anyone signed in; the SID is a user's, digits and dashes.
  const std::wstring rules = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" +
                             (reader.empty() ? std::wstring(L"(A;;0x100020;;;AU)")
                                             : L"(A;OICI;FR;;;" + WideFromText(reader) + L")");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    reason = LastError();
    return false;
  }
  const UniqueLocalMemory ownedDescriptor(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  if (CreateDirectoryW(extended.c_str(), &attributes)) {
    return static_cast<bool>(OpenFolderItself(extended, reason));
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    reason = LastError();
    return false;
  }
  const UniqueFile folder = OpenFolderItself(extended, reason);
  if (!folder) return false;
  if (!IsFolder(extended)) {
    reason = u"a file has its name";
    return false;
  }
  return BelongsToAdministrators(folder.get(), reason);
}

std::unique_ptr<OutputFile> WindowsFileSystem::CreateTemporaryFile(const Text& folder, Text& path,
                                                                   Text& reason) {
  UniqueFile held = OpenFolderItself(Extended(folder), reason);
  if (!held) return nullptr;
  // Numbers through std::to_string: std::to_wstring would link a whole
  // wide printf for them.
  const Text stamp =
      TextFromUtf8(std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const Text candidate = Join(folder, Text(TemporaryFilePrefix) + stamp + u"-" +
                                            TextFromUtf8(std::to_string(attempt)) + u".tmp");
    // Made new or not at all: a name that exists, a link's included, is passed by.
    DWORD error = ERROR_SUCCESS;
    // Shared with nobody: no other process reads or writes it meanwhile.
    UniqueFile file = OpenItself(Extended(candidate), GENERIC_WRITE | DELETE, 0, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN, reason, error);
    if (file) {
      if (!SetDeletedOnClose(file.get(), true)) {
        reason = LastError();
        // The system will not delete it on its own: no half file is left.
        file.reset();
        DeleteFileW(Extended(candidate).c_str());
        return nullptr;
      }
      path = candidate;
      return std::make_unique<WindowsOutputFile>(std::move(file), std::move(held));
    }
    if (error != ERROR_FILE_EXISTS) return nullptr;
  }
  return nullptr;
}

RenameResult WindowsFileSystem::RenameWithoutReplacing(const Text& from, const Text& to,
                                                       Text& reason) {
  if (MoveFileExW(Extended(from).c_str(), Extended(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return RenameResult::Renamed;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return RenameResult::NameTaken;
  reason = SystemMessage(error);
  return RenameResult::SystemError;
}

void WindowsFileSystem::RemoveLeftoverTemporaryFiles(const Text& folder) noexcept {
  try {
    const std::wstring pattern = Extended(Join(folder, Text(TemporaryFilePrefix) + u"*.tmp"));
    WIN32_FIND_DATAW found;
    const UniqueFind search(FindFirstFileW(pattern.c_str(), &found));
    if (!search) return;
    do {
      // One that a process still writes cannot be deleted: it is shared with nobody.
      if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        DeleteFileW(Extended(Join(folder, TextFromWide(found.cFileName))).c_str());
      }
    } while (FindNextFileW(search.get(), &found));
  } catch (...) {
    // Out of memory for a path: they stay until the next backup.
  }
}

void WindowsFileSystem::RemoveFile(const Text& path) noexcept {
  try {
    DeleteFileW(Extended(path).c_str());
  } catch (...) {
    // Out of memory for the path: the hidden temporary file stays.
  }
}

bool WindowsFileSystem::Exists(const Text& path) noexcept {
  try {
    if (GetFileAttributesW(Extended(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
  } catch (...) {
    return true;  // out of memory for the path
  }
}

LocalTime WindowsFileSystem::Now() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

namespace {

class BackupFile final : public BackupSource {
 public:
  explicit BackupFile(UniqueFile file) : file_(std::move(file)) {}

  bool Rewind(Text& reason) override {
    LARGE_INTEGER start{};
    if (SetFilePointerEx(file_.get(), start, nullptr, FILE_BEGIN)) return true;
    reason = LastError();
    return false;
  }

  bool Read(std::uint8_t* into, std::size_t size, std::size_t& got, Text& reason) override {
    DWORD read = 0;
    if (!ReadFile(file_.get(), into, static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)),
                  &read, nullptr)) {
      reason = LastError();
      return false;
    }
    got = read;
    return true;
  }

 private:
  UniqueFile file_;
};

}  // namespace

std::unique_ptr<BackupSource> WindowsFileSystem::OpenForReading(const Text& path, Text& reason) {
  Text full;
  if (!FullPath(path, full, reason)) return nullptr;
  UniqueFile file(CreateFileW(Extended(full).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    reason = LastError();
    return nullptr;
  }
  return std::make_unique<BackupFile>(std::move(file));
}

}  // namespace volmarin
