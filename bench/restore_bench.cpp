// Putting a backup back: volmarin-cli restore against Wine's (or Windows')
// reg import of the same file, each a whole process, into a place where the
// backed-up tree is gone, as after a clean-up; then over a tree where every
// value of the file is there, with other data (so that the restore first
// saves them all) or with the same (so that it saves none), against the same
// restore with --no-backup and against reg import over the same tree. The
// console program's output goes into a pipe, as a script reads it, and for
// the restore and the restore with its backup also into a file, where a
// line costs no round trip. Run by bench/run.sh; with `trips`, each
// contender once between marks for bench/round-trips.sh --restore. With
// --memory, the peak memory of two builds' --check in turn, on files of
// every shape. The tree below Sites: sites of ten keys (two levels), flat
// (N children) or three-level (fan-out f with f + f² + f³ nearest to N),
// every key with two values.
//   restore_bench CLI_EXE [--tree=sites|flat|three-level] [--runs=N] [--quick] [--no-memory]
//   restore_bench CLI_EXE trips [--tree=...]
//   restore_bench --memory CLI_BEFORE CLI_AFTER [--quick]
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/KeyTrees.h"
#include "bench/Timing.h"
#include "cleanup/RegFile.h"
#include "cleanup/CleanupPass.h"
#include "cleanup/ProductWords.h"
#include "cleanup/Snapshot.h"
#include "windows/WindowsRegistry.h"

namespace {

using namespace volmarin::bench;

constexpr int kKeysPerSite = 10;  // the site and nine keys below it

enum class Tree { Sites, Flat, ThreeLevel };

const char* TreeName(Tree tree) {
  switch (tree) {
    case Tree::Sites:
      return "sites";
    case Tree::Flat:
      return "flat";
    case Tree::ThreeLevel:
      return "three-level";
  }
  return "?";
}

// Which data the values get: the file's, or other data of the same kinds.
enum class Data { Saved, Other };

HKEY CreateSettingKey(HKEY parent, const std::wstring& name, Data data = Data::Saved) {
  HKEY key = nullptr;
  Check(RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS,
        "cannot create " + Narrow(name));
  const DWORD number = data == Data::Saved ? 7 : 8;
  const wchar_t* const text = data == Data::Saved ? L"C:\\Sites\\folder" : L"D:\\Sites\\other";
  RegSetValueExW(key, L"Width", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                 sizeof number);
  RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                 static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
  return key;
}

long BuildLevels(HKEY parent, int fanOut, int levels, Data data) {
  long count = 0;
  for (int i = 0; i < fanOut; ++i) {
    const volmarin::UniqueKey child(CreateSettingKey(parent, ChildName(i), data));
    count += 1 + (levels > 1 ? BuildLevels(child.get(), fanOut, levels - 1, data) : 0);
  }
  return count;
}

// What a tree of about `keys` keys below Sites holds: its keys, Sites
// included, and how many subkeys Sites itself has.
struct TreeSize {
  long keys;
  DWORD top;
};

TreeSize SizeOf(Tree tree, long keys) {
  switch (tree) {
    case Tree::Sites:
      return {keys / kKeysPerSite * kKeysPerSite + 1, static_cast<DWORD>(keys / kKeysPerSite)};
    case Tree::Flat:
      return {keys + 1, static_cast<DWORD>(keys)};
    case Tree::ThreeLevel: {
      const long f = ThreeLevelFanOut(keys);
      return {1 + f + f * f + f * f * f, static_cast<DWORD>(f)};
    }
  }
  return {0, 0};
}

// The tree, every key with two values; made again over what is there,
// values overwritten.
void BuildTree(Tree tree, long keys, Data data = Data::Saved) {
  const volmarin::UniqueKey sites(CreateSettingKey(HKEY_CURRENT_USER, kSitesPath, data));
  switch (tree) {
    case Tree::Sites:
      for (long site = 0; site < keys / kKeysPerSite; ++site) {
        const volmarin::UniqueKey top(
            CreateSettingKey(sites.get(), L"Site " + std::to_wstring(site), data));
        for (int folder = 1; folder < kKeysPerSite; ++folder) {
          RegCloseKey(CreateSettingKey(top.get(), L"Folder " + std::to_wstring(folder), data));
        }
      }
      break;
    case Tree::Flat:
      BuildLevels(sites.get(), static_cast<int>(keys), 1, data);
      break;
    case Tree::ThreeLevel:
      BuildLevels(sites.get(), ThreeLevelFanOut(keys), 3, data);
      break;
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
      volmarin::RegFileBytes(volmarin::RegFileText(volmarin::TakeSnapshot(registry, SitesOnly())));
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

// One restore into a place where the tree is gone.
double TimeRestore(const std::wstring& program, const std::wstring& arguments, DWORD top,
                   Into into = Into::Pipe) {
  DeleteSites();
  const ProcessRun run = RunProcess(program, arguments, into);
  Check(run.exitCode == 0, Narrow(program) + " ended with " + std::to_string(run.exitCode) + ": " +
                               run.output.substr(0, 300));
  Check(SiteCount() == top, "the tree did not come back");
  return run.seconds;
}

// What a benchmark run measures: the tree's shape, its sizes, the runs each.
struct Plan {
  Tree tree = Tree::Sites;
  std::vector<long> sizes = {5000, 20000};
  int runs = 3;
};

// For each size in turn: the tree built, its backup in a file and the
// file's size; both removed afterwards.
void ForEachSize(const Plan& plan,
                 const std::function<void(long keys, const std::wstring& file, long bytes)>& run) {
  for (const long keys : plan.sizes) {
    DeleteSites();
    BuildTree(plan.tree, keys);
    long bytes = 0;
    const std::wstring file = WriteBackup(keys, bytes);
    run(keys, file, bytes);
    DeleteFileW(file.c_str());
    DeleteSites();
  }
}

// The folder the restore's own backups go to, emptied after each run.
std::wstring RestoreBackupFolder() {
  wchar_t temporary[MAX_PATH];
  GetTempPathW(MAX_PATH, temporary);
  return std::wstring(temporary) + L"volmarin restore bench backups";
}

// Removes the backups written in the folder; their total size.
long RemoveBackups() {
  const std::wstring folder = RestoreBackupFolder();
  long bytes = 0;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*.reg").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do {
    bytes += static_cast<long>(found.nFileSizeLow);
    DeleteFileW((folder + L"\\" + found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return bytes;
}

// One restore over every value of the file there, set to `data` first.
double TimeOverwrite(const std::wstring& cli, const std::wstring& file, Data data, bool backup,
                     const Plan& plan, long keys, long& backupBytes, Into into = Into::Pipe) {
  BuildTree(plan.tree, keys, data);
  const std::wstring arguments =
      L"restore " + Quoted(file) +
      (backup ? L" --backup-dir " + Quoted(RestoreBackupFolder()) : std::wstring(L" --no-backup"));
  const ProcessRun run = RunProcess(cli, arguments, into);
  Check(run.exitCode == 0, "volmarin-cli ended with " + std::to_string(run.exitCode) + ": " +
                               run.output.substr(0, 300));
  // Its line comes after the run's first lines (Started:, Restoring:).
  const bool saved = run.output.find("\nBackup: ") != std::string::npos;
  Check(saved == (backup && data == Data::Other),
        "a backup where none belongs, or none: " + run.output.substr(0, 300));
  backupBytes = RemoveBackups();
  return run.seconds;
}

// reg import over every value of the file there, set to other data first.
double TimeImportOver(const std::wstring& file, const Plan& plan, long keys) {
  BuildTree(plan.tree, keys, Data::Other);
  const ProcessRun run = RunProcess(RegProgram(), L"import " + Quoted(file));
  Check(run.exitCode == 0, "reg import ended with " + std::to_string(run.exitCode));
  return run.seconds;
}

// Every value of the file there: the restore with its backup against the
// same restore without one and against reg import over the same tree.
void Overwrites(const std::wstring& cli, const Plan& plan) {
  Print(
      "| Keys | --no-backup | with its backup, all values other | the same into a file | "
      "reg import over it | with its backup ÷ reg import | into a file ÷ reg import | ÷ "
      "--no-backup | backup file (KB) | with its backup, all values the same | ÷ reg import |\n");
  Print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
  CreateDirectoryW(RestoreBackupFolder().c_str(), nullptr);
  ForEachSize(plan, [&](long keys, const std::wstring& file, long) {
    std::vector<double> none;
    std::vector<double> other;
    std::vector<double> otherFile;
    std::vector<double> import;
    std::vector<double> same;
    long backupBytes = 0;
    for (int run = 0; run < plan.runs; ++run) {
      long ignored = 0;
      none.push_back(TimeOverwrite(cli, file, Data::Other, false, plan, keys, ignored));
      other.push_back(TimeOverwrite(cli, file, Data::Other, true, plan, keys, backupBytes));
      import.push_back(TimeImportOver(file, plan, keys));
      otherFile.push_back(
          TimeOverwrite(cli, file, Data::Other, true, plan, keys, ignored, Into::File));
      same.push_back(TimeOverwrite(cli, file, Data::Saved, true, plan, keys, ignored));
    }
    const Summary without = Summarize(none);
    const Summary saving = Summarize(other);
    const Summary savingFile = Summarize(otherFile);
    const Summary theirs = Summarize(import);
    const Summary checking = Summarize(same);
    Print("| %ld | %s | %s | %s | %s | %.2f | %.2f | %.2f | %ld | %s | %.2f |\n",
          SizeOf(plan.tree, keys).keys, Milliseconds(without).c_str(), Milliseconds(saving).c_str(),
          Milliseconds(savingFile).c_str(), Milliseconds(theirs).c_str(),
          saving.median / theirs.median, savingFile.median / theirs.median,
          saving.median / without.median, backupBytes / 1024, Milliseconds(checking).c_str(),
          checking.median / theirs.median);
  });
  RemoveDirectoryW(RestoreBackupFolder().c_str());
}

int Run(const std::wstring& cli, const Plan& plan) {
  Print("Tree: %s; times in ms, median (fastest–slowest) of %d runs.\n\n", TreeName(plan.tree),
        plan.runs);
  Print(
      "| Keys | File (KB) | volmarin-cli restore | the same into a file | reg import | "
      "restore ÷ reg import | into a file ÷ reg import | --check over it |\n");
  Print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
  ForEachSize(plan, [&](long keys, const std::wstring& file, long bytes) {
    const DWORD top = SizeOf(plan.tree, keys).top;
    std::vector<double> restore;
    std::vector<double> restoreFile;
    std::vector<double> import;
    std::vector<double> check;
    for (int run = 0; run < plan.runs; ++run) {
      // In turn, so that neither always meets a registry the other just grew.
      restore.push_back(TimeRestore(cli, L"restore " + Quoted(file), top));
      import.push_back(TimeRestore(RegProgram(), L"import " + Quoted(file), top));
      restoreFile.push_back(TimeRestore(cli, L"restore " + Quoted(file), top, Into::File));
      // One walk of the tree just put back, as the read-back makes one.
      const ProcessRun checked = RunProcess(cli, L"restore " + Quoted(file) + L" --check");
      Check(checked.exitCode == 0, "--check ended with " + std::to_string(checked.exitCode));
      check.push_back(checked.seconds);
    }
    const Summary ours = Summarize(restore);
    const Summary oursFile = Summarize(restoreFile);
    const Summary theirs = Summarize(import);
    Print("| %ld | %ld | %s | %s | %s | %.2f | %.2f | %s |\n", SizeOf(plan.tree, keys).keys,
          bytes / 1024, Milliseconds(ours).c_str(), Milliseconds(oursFile).c_str(),
          Milliseconds(theirs).c_str(), ours.median / theirs.median,
          oursFile.median / theirs.median, Milliseconds(Summarize(check)).c_str());
  });
  Print("\n");
  Overwrites(cli, plan);
  return 0;
}

// A file in the temporary folder, written through `write` by `make`.
std::wstring WriteBenchFile(
    const std::wstring& name,
    const std::function<void(const std::function<void(const void*, std::size_t)>&)>& make,
    double& bytesWritten) {
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  const std::wstring path = std::wstring(folder) + name;
  const volmarin::UniqueFile file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  Check(static_cast<bool>(file), "cannot make " + Narrow(path));
  bytesWritten = 0;
  make([&](const void* bytes, std::size_t size) {
    DWORD written = 0;
    Check(WriteFile(file.get(), bytes, static_cast<DWORD>(size), &written, nullptr) &&
              written == size,
          "cannot write " + Narrow(path));
    bytesWritten += written;
  });
  return path;
}

// A backup whose keys and values `add` gives the writer, written as it is made.
std::wstring WriteBackup(const std::wstring& name,
                         const std::function<void(volmarin::RegFileWriter&)>& add,
                         double& bytesWritten) {
  return WriteBenchFile(
      name,
      [&](const std::function<void(const void*, std::size_t)>& write) {
        const auto text = [&](const volmarin::Text& units) {
          const std::vector<std::uint8_t> bytes = volmarin::Utf16LeBytes(units);
          write(bytes.data(), bytes.size());
        };
        write("\xFF\xFE", 2);
        volmarin::RegFileWriter writer;
        writer.DrainPast(1 << 20, text);
        add(writer);
        writer.Finish();
        text(writer.TakeText());
      },
      bytesWritten);
}

// A backup of `values` values of `size` bytes each in one key, in a file.
std::wstring WriteLargeBackup(const std::wstring& name, long values, std::size_t size,
                              double& bytesWritten) {
  return WriteBackup(
      name,
      [&](volmarin::RegFileWriter& writer) {
        volmarin::NamedValue value{u"", REG_BINARY, std::vector<std::uint8_t>(size, 0x5A)};
        for (long i = 0; i < values; ++i) {
          value.name = u"v" + volmarin::TextFromUtf8(std::to_string(i));
          writer.AddSettingsValue(volmarin::Text(volmarin::SettingsPath), value);
        }
      },
      bytesWritten);
}

// A backup of `keys` keys below Sites, each named by its number and filled
// to `nameLength` characters, without values.
std::wstring WriteManyKeys(const std::wstring& name, long keys, std::size_t nameLength,
                           double& bytesWritten) {
  return WriteBackup(
      name,
      [&](volmarin::RegFileWriter& writer) {
        volmarin::SnapshotKey key;
        key.path = key.storedPath = volmarin::Text(volmarin::BasePath) + u"Sites";
        writer.BeginTree();
        writer.AddKey(key);
        const volmarin::Text top = key.path;
        key.parent = 0;
        for (long i = 0; i < keys; ++i) {
          volmarin::Text own = u"k" + volmarin::TextFromUtf8(std::to_string(i));
          if (own.size() < nameLength) own.resize(nameLength, u'n');
          key.path = key.storedPath = top + u"\\" + own;
          writer.AddKey(key);
        }
      },
      bytesWritten);
}

// A file whose second key line never ends, of about `bytes` bytes.
std::wstring WriteEndlessLine(const std::wstring& name, double bytes, double& bytesWritten) {
  return WriteBenchFile(
      name,
      [&](const std::function<void(const void*, std::size_t)>& write) {
        const volmarin::Text head = u"Windows Registry Editor Version 5.00\r\n\r\n" +
                                    volmarin::Text(volmarin::BackupSignature) + u"\r\n[" +
                                    volmarin::Text(volmarin::ProductKeyLine) + u"\\Sites]\r\n[" +
                                    volmarin::Text(volmarin::ProductKeyLine) + u"\\Sites\\";
        const std::vector<std::uint8_t> start = volmarin::RegFileBytes(head);
        write(start.data(), start.size());
        const std::vector<std::uint8_t> more =
            volmarin::Utf16LeBytes(volmarin::Text(std::size_t{1} << 20, u'a'));
        while (bytesWritten < bytes) write(more.data(), more.size());
      },
      bytesWritten);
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

// Peak memory of --check (and of a restore of one large value) by two
// builds of volmarin-cli in turn, on files of every shape: many keys of
// long names, many short keys, one large value, a line that never ends.
int CompareMemory(const std::wstring& before, const std::wstring& after, bool quick) {
  struct Shape {
    const char* name;
    long keys;  // that the file names
    std::function<std::wstring(double&)> write;
    bool accepted;
    bool restore;  // also restored, not only checked
  };
  const long longNames = quick ? 20000 : 400000;
  const long shortNames = quick ? 50000 : 1000000;
  const std::size_t valueSize = static_cast<std::size_t>(quick ? 4 : 64) << 20;
  const double endless = quick ? 64.0 * (1 << 20) : 3.0 * (1 << 30);
  const std::wstring name = L"volmarin memory bench.reg";
  const Shape shapes[] = {
      {"1 key, no values", 2, [&](double& bytes) { return WriteManyKeys(name, 1, 1, bytes); }, true,
       false},
      {quick ? "20,000 keys of 200-character names" : "400,000 keys of 200-character names",
       longNames + 1, [&](double& bytes) { return WriteManyKeys(name, longNames, 200, bytes); },
       true, false},
      {quick ? "50,000 keys of short names" : "1,000,000 keys of short names", shortNames + 1,
       [&](double& bytes) { return WriteManyKeys(name, shortNames, 1, bytes); }, true, false},
      {quick ? "one value of 4 MiB" : "one value of 64 MiB", 1,
       [&](double& bytes) { return WriteLargeBackup(name, 1, valueSize, bytes); }, true, true},
      {quick ? "64 MiB without a line end" : "3 GiB without a line end", 1,
       [&](double& bytes) { return WriteEndlessLine(name, endless, bytes); }, false, false},
  };
  Print(
      "| Backup | File (MiB) | Run | --check peak, before (MiB) | after (MiB) | after ÷ file | "
      "after ÷ before | after, per key beyond one key's (bytes) |\n");
  Print("| --- | ---: | --- | ---: | ---: | ---: | ---: | ---: |\n");
  double onePeak = 0;  // after, for a file of one key
  const double mib = 1024.0 * 1024.0;
  for (const Shape& shape : shapes) {
    double bytes = 0;
    const std::wstring file = shape.write(bytes);
    const std::wstring quoted = Quoted(file);
    std::vector<std::wstring> runs = {L"restore " + quoted + L" --check"};
    if (shape.restore) runs.push_back(L"restore " + quoted + L" --no-backup");
    for (const std::wstring& arguments : runs) {
      double peak[2] = {0, 0};
      // In turn: before, after.
      for (int run = 0; run < 2; ++run) {
        const std::wstring& cli = run % 2 == 0 ? before : after;
        const ProcessRun ran = RunProcess(cli, arguments, Into::File, true);
        Check((ran.exitCode == 0) == shape.accepted,
              "ended with " + std::to_string(ran.exitCode) + ": " + ran.output.substr(0, 300));
        peak[run % 2] = std::max(peak[run % 2], ran.peakBytes);
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Kavrent Apps\\Ombrelith");
      }
      if (onePeak == 0) onePeak = peak[1];
      // Per key only where the file names many.
      const std::string perKey =
          shape.keys > 2 ? std::to_string(std::lround((peak[1] - onePeak) / shape.keys)) : "–";
      Print(
          "| %s | %.0f | %s | %.1f | %.1f | %.3f | %.3f | %s |\n", shape.name, bytes / mib,
          shape.restore && arguments.find(L"--check") == std::wstring::npos ? "restore" : "--check",
          peak[0] / mib, peak[1] / mib, peak[1] / bytes, peak[1] / peak[0], perKey.c_str());
    }
    DeleteFileW(file.c_str());
  }
  return 0;
}

// One contender's process between the marks "begin|CONTENDER|TREE|KEYS"
// and "end|CONTENDER|TREE|KEYS|THREAD", THREAD its first thread's.
void MarkedRun(const wchar_t* contender, Tree tree, long keys, const std::wstring& program,
               const std::wstring& arguments) {
  const std::wstring stretch =
      std::wstring(contender) + L"|" + Wide(TreeName(tree)) + L"|" + std::to_wstring(keys);
  Mark(L"begin|" + stretch);
  const ProcessRun run = RunProcess(program, arguments);
  Mark(L"end|" + stretch + L"|" + TraceThread(run.threadId));
  Check(run.exitCode == 0, Narrow(program) + " ended with " + std::to_string(run.exitCode) + ": " +
                               run.output.substr(0, 300));
}

// Each contender once on each size, as the timings run them.
int RunTrips(const std::wstring& cli, Tree tree) {
  CreateDirectoryW(RestoreBackupFolder().c_str(), nullptr);
  for (const long size : {1000L, 5000L}) {
    const long keys = SizeOf(tree, size).keys;
    DeleteSites();
    BuildTree(tree, size);
    long bytes = 0;
    const std::wstring file = WriteBackup(size, bytes);
    DeleteSites();
    MarkedRun(L"volmarin-cli restore", tree, keys, cli, L"restore " + Quoted(file));
    DeleteSites();
    MarkedRun(L"reg import", tree, keys, RegProgram(), L"import " + Quoted(file));
    BuildTree(tree, size, Data::Other);
    MarkedRun(L"reg import over every value other", tree, keys, RegProgram(),
              L"import " + Quoted(file));
    BuildTree(tree, size, Data::Other);
    MarkedRun(L"volmarin-cli restore --no-backup, every value other", tree, keys, cli,
              L"restore " + Quoted(file) + L" --no-backup");
    BuildTree(tree, size, Data::Other);
    MarkedRun(L"volmarin-cli restore with its backup, every value other", tree, keys, cli,
              L"restore " + Quoted(file) + L" --backup-dir " + Quoted(RestoreBackupFolder()));
    MarkedRun(L"volmarin-cli restore with its backup, every value the same", tree, keys, cli,
              L"restore " + Quoted(file) + L" --backup-dir " + Quoted(RestoreBackupFolder()));
    RemoveBackups();
    DeleteFileW(file.c_str());
    DeleteSites();
    Print("%s %ld: marked\n", TreeName(tree), keys);
  }
  RemoveDirectoryW(RestoreBackupFolder().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: volmarin_restore_bench CLI_EXE [--tree=sites|flat|three-level] "
                 "[--runs=N] [--quick] [--no-memory]\n"
                 "       volmarin_restore_bench CLI_EXE trips [--tree=...]\n"
                 "       volmarin_restore_bench --memory CLI_BEFORE CLI_AFTER [--quick]\n");
    return 2;
  }
  try {
    if (std::string(argv[1]) == "--memory" && argc > 3) {
      return CompareMemory(Wide(argv[2]), Wide(argv[3]),
                           argc > 4 && std::string(argv[4]) == "--quick");
    }
    Plan plan;
    bool quick = false;
    bool memory = true;
    bool trips = false;
    for (int i = 2; i < argc; ++i) {
      const std::string option = argv[i];
      if (option == "trips") {
        trips = true;
      } else if (option == "--quick") {
        quick = true;
        plan.runs = 1;
      } else if (option == "--no-memory") {
        memory = false;
      } else if (option.starts_with("--runs=")) {
        plan.runs = std::max(1, std::atoi(option.c_str() + 7));
      } else if (option == "--tree=sites" || option == "--tree=flat" ||
                 option == "--tree=three-level") {
        plan.tree = option == "--tree=flat"          ? Tree::Flat
                    : option == "--tree=three-level" ? Tree::ThreeLevel
                                                     : Tree::Sites;
      } else {
        std::fprintf(stderr, "volmarin_restore_bench: unknown option %s\n", option.c_str());
        return 2;
      }
    }
    if (trips) return RunTrips(Wide(argv[1]), plan.tree);
    const int result = Run(Wide(argv[1]), plan);
    if (memory) MeasureMemory(Wide(argv[1]), quick);
    return result;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "volmarin_restore_bench: %s\n", error.what());
    return 1;
  }
}
