// Putting a backup back: volmarin-cli restore against Wine's (or Windows')
// reg import of the same file, each a whole process, into a place where the
// backed-up tree is gone, as after a clean-up. Run by bench/run.sh.
//   restore_bench CLI_EXE [--quick]
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/Timing.h"
#include "cleanup/RegFile.h"
#include "cleanup/CleanupPass.h"
#include "cleanup/Selection.h"
#include "windows/WindowsRegistry.h"

namespace {

using namespace volmarin::bench;

constexpr const wchar_t* kSitesPath = L"Software\\Kavrent Apps\\Ombrelith\\Sites";
constexpr int kKeysPerSite = 10;  // the site and nine keys below it

class SitesOnly final : public volmarin::OptionStates {
 public:
  bool IsChecked(int option) const override { return option == volmarin::SitesSetup; }
};

HKEY CreateKey(HKEY parent, const std::wstring& name) {
  HKEY key = nullptr;
  Check(RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS,
        "cannot create " + Narrow(name));
  const DWORD number = 7;
  const wchar_t text[] = L"C:\\Sites\\folder";
  RegSetValueExW(key, L"Width", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                 sizeof number);
  RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
  return key;
}

// Sites of ten keys each, every key with two values.
void BuildSites(long keys) {
  const volmarin::UniqueKey sites(CreateKey(HKEY_CURRENT_USER, kSitesPath));
  for (long site = 0; site < keys / kKeysPerSite; ++site) {
    const volmarin::UniqueKey top(CreateKey(sites.get(), L"Site " + std::to_wstring(site)));
    for (int folder = 1; folder < kKeysPerSite; ++folder) {
      RegCloseKey(CreateKey(top.get(), L"Folder " + std::to_wstring(folder)));
    }
  }
}

void DeleteSites() {
  RegDeleteTreeW(HKEY_CURRENT_USER, kSitesPath);
  RegDeleteKeyW(HKEY_CURRENT_USER, kSitesPath);
}

DWORD SiteCount() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSitesPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD count = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return count;
}

// The backup a clean-up of "Sites setup" would write now, in a file.
std::wstring WriteBackup(long keys, long& bytesWritten) {
  volmarin::WindowsRegistry registry;
  const auto bytes =
      volmarin::RegFileBytes(volmarin::RegFileText(volmarin::ReadSelection(registry, SitesOnly())));
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  const std::wstring path =
      std::wstring(folder) + L"volmarin restore bench " + std::to_wstring(keys) + L".reg";
  const volmarin::UniqueFile file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  Check(file &&
            WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                      nullptr) &&
            written == bytes.size(),
        "cannot write the backup");
  bytesWritten = static_cast<long>(bytes.size());
  return path;
}

double TimeRestore(const std::wstring& program, const std::wstring& arguments, long keys) {
  DeleteSites();
  const ProcessRun run = RunProcess(program, arguments);
  Check(run.exitCode == 0, Narrow(program) + " ended with " + std::to_string(run.exitCode) + ": " +
                               run.output.substr(0, 300));
  Check(SiteCount() == static_cast<DWORD>(keys / kKeysPerSite), "the sites did not come back");
  return run.seconds;
}

int Run(const std::wstring& cli, bool quick) {
  Print(
      "| Keys | File (KB) | volmarin-cli restore (ms) | reg import (ms) | "
      "restore ÷ reg import | --check over it (ms) |\n");
  Print("| ---: | ---: | ---: | ---: | ---: | ---: |\n");
  for (const long keys : {5000L, 20000L}) {
    DeleteSites();
    BuildSites(keys);
    long bytes = 0;
    const std::wstring file = WriteBackup(keys, bytes);
    std::vector<double> restore;
    std::vector<double> import;
    std::vector<double> check;
    for (int run = 0; run < (quick ? 1 : 3); ++run) {
      // In turn, so that neither always meets a registry the other just grew.
      restore.push_back(TimeRestore(cli, L"restore " + Quoted(file), keys));
      import.push_back(TimeRestore(RegProgram(), L"import " + Quoted(file), keys));
      // One walk of the tree just put back, as the read-back makes one.
      const ProcessRun checked = RunProcess(cli, L"restore " + Quoted(file) + L" --check");
      Check(checked.exitCode == 0, "--check ended with " + std::to_string(checked.exitCode));
      check.push_back(checked.seconds);
    }
    const Summary ours = Summarize(restore);
    const Summary theirs = Summarize(import);
    Print("| %ld | %ld | %s | %s | %.2f | %s |\n", keys, bytes / 1024, Milliseconds(ours).c_str(),
          Milliseconds(theirs).c_str(), ours.median / theirs.median,
          Milliseconds(Summarize(check)).c_str());
    DeleteFileW(file.c_str());
    DeleteSites();
  }
  return 0;
}

// A backup of `values` values of `size` bytes each in one key, in a file.
std::wstring WriteLargeBackup(const std::wstring& name, long values, std::size_t size,
                              double& bytesWritten) {
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  const std::wstring path = std::wstring(folder) + name;
  const volmarin::UniqueFile file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  Check(static_cast<bool>(file), "cannot make " + Narrow(path));
  bytesWritten = 0;
  const auto write = [&](const std::vector<std::uint8_t>& bytes) {
    DWORD written = 0;
    Check(
        WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size(),
        "cannot write the backup");
    bytesWritten += written;
  };
  write({0xFF, 0xFE});
  volmarin::RegFileWriter writer;
  writer.DrainPast(1 << 20, [&](volmarin::Text& text) { write(volmarin::Utf16LeBytes(text)); });
  volmarin::NamedValue value{u"", REG_BINARY, std::vector<std::uint8_t>(size, 0x5A)};
  for (long i = 0; i < values; ++i) {
    value.name = u"v" + volmarin::TextFromUtf8(std::to_string(i));
    writer.AddSettingsValue(volmarin::Text(volmarin::SettingsPath), value);
  }
  writer.Finish();
  write(volmarin::Utf16LeBytes(writer.TakeText()));
  return path;
}

// Peak memory of --check and of the restore against the file's size.
void MeasureMemory(const std::wstring& cli, bool quick) {
  Print("\n| Backup | File (MiB) | --check peak (MiB) | ÷ file | restore peak (MiB) | ÷ file |\n");
  Print("| --- | ---: | ---: | ---: | ---: | ---: |\n");
  struct Case {
    const char* name;
    long values;
    std::size_t size;
  };
  const Case cases[] = {{"50 values of 1 MiB", 50, 1 << 20},
                        {"1 GB: 5,000 values of 32 KiB", quick ? 500 : 5000, 32 << 10}};
  for (const Case& c : cases) {
    double bytes = 0;
    const std::wstring file =
        WriteLargeBackup(L"volmarin memory bench.reg", c.values, c.size, bytes);
    const ProcessRun check =
        RunProcess(cli, L"restore " + Quoted(file) + L" --check", Into::File, true);
    Check(check.exitCode == 0, "--check ended with " + std::to_string(check.exitCode));
    const ProcessRun restore = RunProcess(cli, L"restore " + Quoted(file), Into::File, true);
    Check(restore.exitCode == 0, "the restore ended with " + std::to_string(restore.exitCode) +
                                     ": " + restore.output.substr(0, 300));
    const double mib = 1024.0 * 1024.0;
    Print("| %s | %.0f | %.1f | %.3f | %.1f | %.3f |\n", c.name, bytes / mib, check.peakBytes / mib,
          check.peakBytes / bytes, restore.peakBytes / mib, restore.peakBytes / bytes);
    DeleteFileW(file.c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Kavrent Apps\\Ombrelith\\Settings");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: volmarin_restore_bench CLI_EXE [--quick]\n");
    return 2;
  }
  try {
    const bool quick = argc > 2 && std::string(argv[2]) == "--quick";
    const int result = Run(Wide(argv[1]), quick);
    MeasureMemory(Wide(argv[1]), quick);
    return result;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "volmarin_restore_bench: %s\n", error.what());
    return 1;
  }
}
