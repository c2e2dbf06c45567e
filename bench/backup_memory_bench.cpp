// A backup's peak memory against its file's size: it is written as it is
// read, so what it holds at once is about one key's values, never a
// multiple of the file. The same for a whole clean-up, whose pass deletes
// through the keys the backup's reading keeps open: a little more per key.
// Each case runs in a process of its own.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cleanup/CleanUp.h"
#include "cleanup/Backup.h"
#include "windows/WideText.h"
#include "windows/WindowsFileSystem.h"
#include "windows/WindowsRegistry.h"

namespace {

const wchar_t kSites[] = L"Software\\Kavrent Apps\\Ombrelith\\Sites";

[[noreturn]] void Fail(const char* what) {
  std::printf("benchmark failed: %s (error %lu)\n", what, GetLastError());
  std::exit(1);
}

// `keys` keys below Sites holding `values` binary values of `size` bytes each.
void Build(int keys, int values, DWORD size) {
  std::vector<BYTE> data(size);
  for (DWORD i = 0; i < size; ++i) data[i] = static_cast<BYTE>(i * 7 + 3);
  for (int k = 0; k < keys; ++k) {
    const std::wstring path = std::wstring(kSites) + L"\\Big" + std::to_wstring(k);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
      Fail("cannot create a key");
    }
    for (int v = 0; v < values; ++v) {
      data[0] = static_cast<BYTE>(v);
      const std::wstring name = L"v" + std::to_wstring(v);
      if (RegSetValueExW(key, name.c_str(), 0, REG_BINARY, data.data(), size) != ERROR_SUCCESS) {
        Fail("cannot set a value");
      }
    }
    RegCloseKey(key);
  }
}

double PeakWorkingSet() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
    Fail("GetProcessMemoryInfo failed");
  }
  return static_cast<double>(counters.PeakWorkingSetSize);
}

// The size of the one backup in `folder`, which is then removed.
ULONGLONG TakeBackupSize(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*.reg").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) Fail("no backup was written");
  FindClose(search);
  DeleteFileW((folder + L"\\" + found.cFileName).c_str());
  return (static_cast<ULONGLONG>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
}

double MiB(double bytes) { return bytes / (1024.0 * 1024.0); }

struct Case {
  const char* name;
  int keys;
  int values;
  DWORD size;    // of each value
  bool cleanUp;  // the whole clean-up, or its backup alone
};
const Case kCases[] = {
    {"1 key, 50 values of 1 MiB", 1, 50, 1 << 20, false},
    {"50 keys, 1 value of 1 MiB each", 50, 1, 1 << 20, false},
    {"20,000 keys, 1 value of 4 bytes each", 20000, 1, 4, false},
    {"1 key, 50 values of 1 MiB", 1, 50, 1 << 20, true},
    {"50 keys, 1 value of 1 MiB each", 50, 1, 1 << 20, true},
    {"20,000 keys, 1 value of 4 bytes each", 20000, 1, 4, true},
};

class SitesOnly final : public volmarin::OptionStates {
 public:
  bool IsChecked(int option) const override { return option == volmarin::SitesSetup; }
};

// Counts the lines instead of keeping them: the log's memory is not the walk's.
class CountingLog final : public volmarin::ResultLog {
 public:
  void Report(const volmarin::ResultEvent& event) override {
    deleted += event.result == volmarin::ResultKind::Deleted;
    backedUp += event.result == volmarin::ResultKind::Backup;
  }
  long deleted = 0;
  long backedUp = 0;
};

// One case in a process of its own, as a peak is per process.
int RunCase(const Case& c, const std::wstring& folder) {
  Build(c.keys, c.values, c.size);
  const double before = PeakWorkingSet();
  volmarin::WindowsRegistry registry;
  volmarin::WindowsFileSystem files;
  const volmarin::Text where = volmarin::TextFromWide(folder);
  if (c.cleanUp) {
    CountingLog log;
    volmarin::RunCleanup(registry, files, log, SitesOnly(), volmarin::BackupChoice{true, where});
    // Sites itself and every key below it.
    if (log.backedUp != 1 || log.deleted != c.keys + 1)
      Fail("the clean-up did not delete the tree");
  } else if (volmarin::BackUp(registry, SitesOnly(), files, where).kind !=
             volmarin::BackupOutcome::Kind::Written) {
    Fail("the backup was not written");
  }
  const double after = PeakWorkingSet();
  const double size = static_cast<double>(TakeBackupSize(folder));
  RegDeleteTreeW(HKEY_CURRENT_USER, kSites);
  std::printf("| %s | %s | %.1f | %.1f | %.1f | %.3f | %.0f |\n", c.name,
              c.cleanUp ? "clean-up" : "backup", MiB(size), MiB(before), MiB(after),
              (after - before) / size, (after - before) / (c.keys + 1));
  return 0;
}

void RunInChild(int index) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" " + std::to_wstring(index);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    Fail("cannot start a case");
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (exitCode != 0) Fail("a case failed");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"volmarin-bench-backups";
  if (argc == 2) return RunCase(kCases[_wtoi(argv[1])], folder);
  CreateDirectoryW(folder.c_str(), nullptr);
  std::printf(
      "| Tree below Sites | Run | Backup file (MiB) | Peak before (MiB) | Peak after (MiB) | "
      "Growth / file | Growth per key (bytes) |\n");
  std::printf("| --- | --- | ---: | ---: | ---: | ---: | ---: |\n");
  std::fflush(stdout);
  for (int index = 0; index < static_cast<int>(std::size(kCases)); ++index) RunInChild(index);
  RemoveDirectoryW(folder.c_str());
  return 0;
}
