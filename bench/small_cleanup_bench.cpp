// Where a small clean-up's time goes: RunCleanup with its backup on a flat
// tree below HKCU\Software\Kavrent Apps\Ombrelith\Sites ("Sites setup"
// only), each operation of the backup's file system timed on its way to the
// real one; what is left is the registry's and the text's. RegDeleteTreeW of
// the same tree beside it, and the same clean-up with nothing to delete.
// The first run of a process is shown apart: it loads the shell's libraries.
//   volmarin_small_cleanup_bench [KEYS [RUNS]]   (100 and 9 unless given)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/KeyTrees.h"
#include "bench/Timing.h"
#include "cleanup/CleanUp.h"
#include "cleanup/Backup.h"
#include "windows/WideText.h"
#include "windows/WindowsFileSystem.h"
#include "windows/WindowsRegistry.h"

namespace {

using namespace volmarin::bench;
using volmarin::Text;
using volmarin::TextView;

// Seconds per operation, summed over one clean-up.
using Spent = std::map<std::string, double>;
// The backup's file operations, in the order a backup makes them.
const char* const kFileParts[] = {"Documents folder",
                                  "making the folder",
                                  "leftovers' search",
                                  "creating the file",
                                  "writes",
                                  "flush",
                                  "close",
                                  "rename"};

// Adds the time of what it runs to `spent[name]`.
template <typename Work>
auto Timed(Spent& spent, const char* name, Work work) {
  // What `work` throws passes straight through, and then nothing is added. The result is kept in a
  // variable, so `work` must return a value; callers with none to give return 0. The map starts a
  // new name at 0.0, so repeated calls add up: writes of 2 ms and 3 ms leave 0.005.
  const double start = Seconds();
  auto result = work();
  spent[name] += Seconds() - start;
  return result;
}

// Owns the real file and charges its writes, flush and close to the same `spent` as the file
// system that made it. It holds only a reference to that map, which must outlive it. Destroying
// the file is not timed.
class TimedFile final : public volmarin::OutputFile {
 public:
  TimedFile(std::unique_ptr<volmarin::OutputFile> file, Spent& spent)
      : file_(std::move(file)), spent_(spent) {}
  bool Write(const std::uint8_t* data, std::size_t size, Text& reason) override {
    // Called several times in one backup, for the byte order mark and then for each piece of text,
    // so "writes" is their sum.
    return Timed(spent_, "writes", [&] { return file_->Write(data, size, reason); });
  }
  bool Flush(Text& reason) override {
    return Timed(spent_, "flush", [&] { return file_->Flush(reason); });
  }
  bool Close(Text& reason) override {
    return Timed(spent_, "close", [&] { return file_->Close(reason); });
  }

 private:
  std::unique_ptr<volmarin::OutputFile> file_;
  Spent& spent_;
};

// Hands each call to the real file system and returns its answer unchanged. Calls forwarded
// without Timed, such as Join, Now and RemoveFile, have no row of their own: their time stays in
// what main works out as the rest.
class TimedFileSystem final : public volmarin::FileSystem {
 public:
  explicit TimedFileSystem(Spent& spent) : spent_(spent) {}
  bool DocumentsFolder(Text& path, Text& reason) override {
    return Timed(spent_, "Documents folder", [&] { return files_.DocumentsFolder(path, reason); });
  }
  bool MachineDataFolder(Text& path, Text& reason) override {
    return files_.MachineDataFolder(path, reason);
  }
  Text Join(const Text& folder, TextView name) const override { return files_.Join(folder, name); }
  bool FullPath(const Text& path, Text& full, Text& reason) override {
    return files_.FullPath(path, full, reason);
  }
  bool CreateFolder(const Text& path, Text& reason) override {
    return Timed(spent_, "making the folder", [&] { return files_.CreateFolder(path, reason); });
  }
  bool CreateGuardedFolder(const Text& path, TextView reader, Text& reason) override {
    // Shares its name with CreateFolder, so one row covers whichever way the folder is made.
    return Timed(spent_, "making the folder",
                 [&] { return files_.CreateGuardedFolder(path, reader, reason); });
  }
  std::unique_ptr<volmarin::OutputFile> CreateTemporaryFile(const Text& folder, Text& path,
                                                            Text& reason) override {
    auto file = Timed(spent_, "creating the file",
                      [&] { return files_.CreateTemporaryFile(folder, path, reason); });
    // Null must stay null: the backup takes it as a failure, whereas a wrapper around nothing
    // would pass for an open file and break at the first write.
    if (!file) return nullptr;
    return std::make_unique<TimedFile>(std::move(file), spent_);
  }
  volmarin::RenameResult RenameWithoutReplacing(const Text& from, const Text& to,
                                                Text& reason) override {
    return Timed(spent_, "rename", [&] { return files_.RenameWithoutReplacing(from, to, reason); });
  }
  void RemoveLeftoverTemporaryFiles(const Text& folder) noexcept override {
    Timed(spent_, "leftovers' search", [&] {
      files_.RemoveLeftoverTemporaryFiles(folder);
      return 0;
    });
  }
  void RemoveFile(const Text& path) noexcept override { files_.RemoveFile(path); }
  bool Exists(const Text& path) noexcept override { return files_.Exists(path); }
  std::unique_ptr<volmarin::BackupSource> OpenForReading(const Text& path, Text& reason) override {
    return files_.OpenForReading(path, reason);
  }
  volmarin::LocalTime Now() override { return files_.Now(); }

 private:
  volmarin::WindowsFileSystem files_;
  Spent& spent_;
};

// One clean-up, checked; its whole time is under "whole clean-up".
Spent CleanUp(long keys) {
  // Declared before `files`, which keeps a reference to it.
  Spent spent;
  TimedFileSystem files(spent);
  volmarin::WindowsRegistry registry;
  VectorLog log;
  // The operations timed inside this call count here as well as under their own names, which is
  // why main can subtract them from the whole.
  Timed(spent, "whole clean-up", [&] {
    volmarin::RunCleanup(registry, files, log, SitesOnly(), volmarin::BackupChoice{});
    return 0;
  });
  std::vector<std::wstring> lines;
  for (const Text& line : log.lines) lines.push_back(volmarin::WideFromText(line));
  // Outside the timed call, so neither the checks nor the removal count.
  RemoveFile(CheckPassLines(lines, keys));
  Check(!KeyExists(kSitesPath), "the clean-up left the tree");
  return spent;
}

// Must follow a clean-up and come before the tree is built again. The file system is the plain
// one, and the objects are made before the clock starts. A backup that reads nothing to save makes
// neither folder nor file.
double NothingToDelete() {
  Check(!KeyExists(kSitesPath), "the Sites tree is there");
  VectorLog log;
  volmarin::WindowsRegistry registry;
  volmarin::WindowsFileSystem files;
  return Time(
      [&] { volmarin::RunCleanup(registry, files, log, SitesOnly(), volmarin::BackupChoice{}); });
}

}  // namespace

int main(int argc, char** argv) {
  const long size = argc > 1 ? std::atol(argv[1]) : 100;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  try {
    std::vector<Spent> spent;
    std::vector<double> empty;
    std::vector<double> deleteTree;
    long keys = 0;
    // Round 0 is the first run, so 9 runs make 10 rounds. Each vector gains one entry a round, so
    // an index means the same round in all of them.
    for (int run = 0; run <= runs; ++run) {
      // The count BuildTree returns, not the size asked for, is what the log's lines are checked
      // against and what the heading prints.
      keys = BuildTree(kSitesPath, Shape::Flat, size);
      spent.push_back(CleanUp(keys));
      empty.push_back(NothingToDelete());
      // The clean-up has deleted the tree, so RegDeleteTreeW needs a new one of the same shape and
      // size.
      BuildTree(kSitesPath, Shape::Flat, size);
      deleteTree.push_back(MeasureRegDeleteTree(kSitesPath, Time));
    }
    Print(
        "Where a clean-up of %ld keys (flat, below Sites) spends its time, in ms: RunCleanup "
        "with its backup, each operation of its file system timed; %d runs after a first one "
        "in a fresh process.\n\n",
        keys, runs);
    Print("| Part | First run | Median (min–max) |\n| --- | ---: | ---: |\n");
    // Samples are in seconds, and the first is kept out of the median: 0.0123 in front prints as
    // 12.30.
    const auto row = [&](const std::string& name, const std::vector<double>& samples) {
      const std::vector<double> later(samples.begin() + 1, samples.end());
      Print("| %s | %.2f | %s |\n", name.c_str(), samples.front() * 1e3,
            Milliseconds(Summarize(later)).c_str());
    };
    std::vector<double> files(spent.size(), 0.0);
    std::vector<double> registry(spent.size(), 0.0);
    // These names must match the ones TimedFileSystem and TimedFile pass to Timed, letter for
    // letter; time under a name not listed here would end up in the rest.
    for (const std::string name : kFileParts) {
      std::vector<double> samples;
      for (std::size_t run = 0; run < spent.size(); ++run) {
        // An operation that never ran in a round is read as 0.0, since the map adds the missing
        // name.
        samples.push_back(spent[run][name]);
        files[run] += spent[run][name];
      }
      row(name, samples);
    }
    std::vector<double> whole;
    for (std::size_t run = 0; run < spent.size(); ++run) {
      whole.push_back(spent[run]["whole clean-up"]);
      // Subtracted round by round, so the medians printed need not add up. With wholes of 10, 12
      // and 20 and files of 6, 9 and 11, the rest is 4, 3 and 9: medians 12, 9 and 4.
      registry[run] = whole[run] - files[run];
    }
    row("all the file system's", files);
    row("the rest: the registry's, the text's and the lines'", registry);
    row("whole clean-up", whole);
    row("the same with nothing to delete", empty);
    row("RegDeleteTreeW of the same tree", deleteTree);
    // Unlike the rows' medians, these are given the first run too. Medians of 12 ms whole, 2 ms
    // empty and 4 ms for RegDeleteTreeW print 2.50.
    const double net = Summarize(whole).median - Summarize(empty).median;
    Print("\nWhole clean-up less one with nothing to delete, against RegDeleteTreeW: %.2f\n",
          net / Summarize(deleteTree).median);
  } catch (const std::exception& error) {
    // Printing starts only after the last round, so an exception in any round leaves no table,
    // just this line and exit code 1.
    std::fprintf(stderr, "volmarin_small_cleanup_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
