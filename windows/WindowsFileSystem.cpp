#include "windows/WindowsFileSystem.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "windows/LoadedFunction.h"
#include "windows/UniqueHandle.h"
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

// While set, the system deletes the file when its last handle closes, also
// the one a killed process held.
bool SetDeletedOnClose(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleted;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

class WindowsOutputFile final : public OutputFile {
 public:
  explicit WindowsOutputFile(UniqueFile file) : file_(std::move(file)) {}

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

bool WindowsFileSystem::DocumentsFolder(Text& path, Text& reason) {
  static const KnownFolders folders;
  const HRESULT result = folders.Path(FOLDERID_Documents, path);
  if (FAILED(result)) {
    reason = SystemMessage(static_cast<unsigned long>(result));
    return false;
  }
  if (!IsFolder(Extended(path))) {
    reason = SystemMessage(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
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
  if (IsFolder(extended)) return true;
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
  return true;
}

std::unique_ptr<OutputFile> WindowsFileSystem::CreateTemporaryFile(const Text& folder, Text& path,
                                                                   Text& reason) {
  const std::wstring stamp =
      std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const Text candidate =
        Join(folder, Text(TemporaryFilePrefix) +
                         TextFromWide(stamp + L"-" + std::to_wstring(attempt) + L".tmp"));
    UniqueFile file(CreateFileW(Extended(candidate).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN,
                                nullptr));
    if (file) {
      if (!SetDeletedOnClose(file.get(), true)) {
        reason = LastError();
        file.reset();
        DeleteFileW(Extended(candidate).c_str());
        return nullptr;
      }
      path = candidate;
      return std::make_unique<WindowsOutputFile>(std::move(file));
    }
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  reason = LastError();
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
  return RenameResult::Failed;
}

void WindowsFileSystem::RemoveLeftoverTemporaryFiles(const Text& folder) noexcept {
  try {
    const std::wstring pattern = Extended(Join(folder, Text(TemporaryFilePrefix) + u"*.tmp"));
    WIN32_FIND_DATAW found;
    const UniqueFind search(FindFirstFileW(pattern.c_str(), &found));
    if (!search) return;
    do {
      // One that a process still writes cannot be deleted: it is shared with nobody.
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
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
