// Measures Volmarin against what the system itself offers, in one process so
// that both sides see the same registry, caches and machine load:
//   keytree               DeleteKeyTree against RegDeleteTreeW on identical trees
//   backup                writing the backup against reg export as a process
//   cli CLI_EXE BUFFERED  the console program's clean as a process against reg and
//                         against its build with output in large pieces
//   startup EXE BARE THEMED CLI HELLO  start-up of the window against a bare
//                         window, and of volmarin-cli -? against a hello-world
//   memory SHAPE N        (started by keytree) peak memory of one removal
// The window's whole pass has a program of its own, bench/pass_bench.cpp.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/KeyTrees.h"
#include "bench/Timing.h"
#include "cleanup/Backup.h"
#include "cleanup/CleanupPass.h"
#include "cleanup/KeyTreeRemoval.h"
#include "windows/WideText.h"
#include "windows/WindowsFileSystem.h"
#include "windows/WindowsRegistry.h"

namespace {

using namespace volmarin::bench;

// Times registry removal, backup writing, whole console runs and program starts, and prints the
// medians as Markdown tables. The mode on the command line picks one runner; the tree runners
// build keys below HKEY_CURRENT_USER, put the contenders on the clock in alternation and check the
// results off the clock. backup and cli share the one Sites path, so a step must leave it as the
// next step expects it. keytree numbers its trees instead, and starts this program again in memory
// mode for its peak figures. Failures reach main as exceptions and become exit code 1.
constexpr const wchar_t* kScratchPath = L"Software\\Volmarin Bench";

// --- The two ways of removing a tree ----------------------------------------

double TimeDeleteKeyTree(const std::wstring& path, long keys) {
  volmarin::WindowsRegistry registry;
  VectorLog log;
  const volmarin::Text text = volmarin::TextFromWide(path);
  // Only the removal is on the clock: the registry object, the log and the converted path are
  // ready before it, and the checks come after.
  const double seconds = Time([&] { volmarin::DeleteKeyTree(registry, log, text); });
  CheckDeletedLines(log.lines, keys);
  Check(!KeyExists(path), "DeleteKeyTree left the tree");
  return seconds;
}

// Whether RegDeleteTreeW also removed the key it was given (Windows and Wine
// may differ); the plain delete after it then finds nothing.
bool deleteTreeRemovesKey = false;

// Hands over the flag's address, so that RunKeyTree can say below its tables what became of the
// top key.
double TimeRegDeleteTree(const std::wstring& path) {
  return MeasureRegDeleteTree(path, Time, &deleteTreeRemovesKey);
}

// --- keytree ------------------------------------------------------------------

std::wstring SelfPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // GetModuleFileNameW returns the full buffer size when the path was cut off, so only a smaller
    // length means a whole path. Otherwise the buffer doubles, from 260 to 520 and so on, and the
    // call is repeated.
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Peak memory is per process, so each measurement gets a fresh one.
void RunMemoryChild(Shape shape, long size) {
  // The quotes keep a program path with spaces in one piece. A command ending in "memory
  // three-level 50000" gives the child the four arguments that main asks for in this mode.
  std::wstring command = L"\"" + SelfPath() + L"\" memory " +
                         (shape == Shape::Flat ? L"flat " : L"three-level ") +
                         std::to_wstring(size);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The command goes in as a writable buffer because CreateProcessW may change it. Handles are
  // inherited so that the child's row can go to the same output as the table's heading.
  Check(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process),
        "cannot start the memory measurement");
  // Waiting here keeps the two measurements one after the other, and so their rows in order.
  WaitForSingleObject(process.hProcess, INFINITE);
  // Starts as a failure, so an exit code that cannot be read is not taken for success.
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  Check(exitCode == 0, "the memory measurement failed");
}

// Measures all cases first and keeps their medians, from which the growth table is worked out
// afterwards. Peak memory cannot come from this process, whose peak already includes the trees and
// logs of the timed runs.
int RunKeyTree(const Options& options) {
  Print(
      "Key tree removal: A = DeleteKeyTree (WindowsRegistry, log into a vector), "
      "B = RegDeleteTreeW + RegDeleteKeyW.\n");
  Print("Times in ms: median (min–max); runs alternate A, B on fresh identical trees.\n\n");
  Print("| Shape | Keys | Runs | A: DeleteKeyTree | B: RegDeleteTreeW | A/B |\n");
  Print("| --- | ---: | ---: | ---: | ---: | ---: |\n");

  struct Case {
    Shape shape;
    long size;
  };
  std::vector<Case> cases;
  for (const Shape shape : {Shape::Flat, Shape::ThreeLevel}) {
    for (const long size : options.sizes) cases.push_back({shape, size});
  }
  // The deep chain is added once, with a depth of its own, whatever sizes were asked for; its run
  // count is separate too.
  cases.push_back({Shape::DeepChain, options.depth});

  struct Median {
    Shape shape;
    long size;
    long keys;
    double a;
    double b;
  };
  std::vector<Median> medians;
  int treeNumber = 0;
  for (const Case& c : cases) {
    const int runs = c.shape == Shape::DeepChain ? options.depthRuns : Repetitions(options, c.size);
    std::vector<double> a;
    std::vector<double> b;
    long keys = 0;
    const double caseStart = Seconds();
    // The time budget can end a case before the planned count, which is why the table shows
    // a.size() and not runs.
    for (int run = 0; run < runs && WithinBudget(options, run, caseStart); ++run) {
      // The number goes up for every tree, so the first run uses 1 and 2, the second 3 and 4. No
      // contender is given a path that an earlier one has just deleted.
      std::wstring path = std::wstring(kScratchPath) + L"\\" + std::to_wstring(++treeNumber);
      keys = BuildTree(path, c.shape, c.size);
      a.push_back(TimeDeleteKeyTree(path, keys));
      path = std::wstring(kScratchPath) + L"\\" + std::to_wstring(++treeNumber);
      // The count from A's tree is the reference: a ratio means something only if both sides
      // removed the same number of keys.
      Check(BuildTree(path, c.shape, c.size) == keys, "trees differ");
      b.push_back(TimeRegDeleteTree(path));
    }
    const Summary sa = Summarize(a);
    const Summary sb = Summarize(b);
    // The text made for the deep chain, such as " 500 levels", is a temporary that lives until the
    // end of this whole statement, so its pointer stays valid for the call.
    Print("| %s%s | %ld | %d | %s | %s | %.2f |\n", ShapeName(c.shape),
          c.shape == Shape::DeepChain ? (" " + std::to_string(c.size) + " levels").c_str() : "",
          keys, static_cast<int>(a.size()), Milliseconds(sa).c_str(), Milliseconds(sb).c_str(),
          sa.median / sb.median);
    medians.push_back({c.shape, c.size, keys, sa.median, sb.median});
  }

  Print("\nGrowth from 10,000 to 50,000 (median time ratio; 5.0 is linear):\n\n");
  Print("| Shape | Keys | A: time(50k)/time(10k) | B: time(50k)/time(10k) |\n");
  Print("| --- | --- | ---: | ---: |\n");
  // A row needs both sizes, 10000 and 50000, for its shape; with --sizes=1000 the table stays
  // empty. Medians of 0.2 s and 1.1 s give 5.5, a little worse than linear. The deep chain has no
  // such pair and is left out.
  for (const Shape shape : {Shape::Flat, Shape::ThreeLevel}) {
    const Median* small = nullptr;
    const Median* large = nullptr;
    for (const Median& m : medians) {
      if (m.shape == shape && m.size == 10000) small = &m;
      if (m.shape == shape && m.size == 50000) large = &m;
    }
    if (!small || !large) continue;
    Print("| %s | %ld → %ld | %.2f | %.2f |\n", ShapeName(shape), small->keys, large->keys,
          large->a / small->a, large->b / small->b);
  }
  Print("\nRegDeleteTreeW %s the key it was given.\n",
        deleteTreeRemovesKey ? "also removed" : "left");

  // With no sizes there is no largest one, and max_element would return an end iterator that must
  // not be read.
  if (!options.sizes.empty()) {
    const long largest = *std::max_element(options.sizes.begin(), options.sizes.end());
    Print(
        "\nPeak memory of one DeleteKeyTree run of the largest size, each in a fresh process "
        "(MiB):\n\n");
    Print("| Shape | Keys | Peak working set before | after | Lines kept |\n");
    Print("| --- | ---: | ---: | ---: | ---: |\n");
    RunMemoryChild(Shape::Flat, largest);
    RunMemoryChild(Shape::ThreeLevel, largest);
  }
  // RegDeleteKeyW refuses a key that still has subkeys, so the scratch key goes only once all the
  // numbered trees are gone.
  RegDeleteKeyW(HKEY_CURRENT_USER, kScratchPath);
  return 0;
}

// The peak is a high-water mark for the whole life of the process. It does not fall when memory is
// freed, so a second measurement in the same process would start from the first one's peak.
double PeakWorkingSetMiB() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  Check(GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters),
        "GetProcessMemoryInfo failed");
  return static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0);
}

// The tree is built before the first reading, so whatever building it cost is in both figures and
// the difference belongs to the removal and its log. The row printed here belongs under the
// heading that RunKeyTree has written.
int RunMemory(Shape shape, long size) {
  const std::wstring path = std::wstring(kScratchPath) + L"\\memory";
  const long keys = BuildTree(path, shape, size);
  const double before = PeakWorkingSetMiB();
  volmarin::WindowsRegistry registry;
  VectorLog log;
  volmarin::DeleteKeyTree(registry, log, volmarin::TextFromWide(path));
  const double after = PeakWorkingSetMiB();
  CheckDeletedLines(log.lines, keys);
  Check(!KeyExists(path), "DeleteKeyTree left the tree");
  Print("| %s | %ld | %.1f | %.1f | %ld |\n", ShapeName(shape), keys, before, after,
        static_cast<long>(log.lines.size()));
  return 0;
}

// --- the sites tree -----------------------------------------------------------

// Sites with nine settings keys each, as a stored site list looks.
long BuildSites(long size) {
  const volmarin::UniqueKey ombrelith(CreateKey(HKEY_CURRENT_USER, kOmbrelithPath));
  const volmarin::UniqueKey sites(CreateKey(ombrelith.get(), L"Sites"));
  // Counts the Sites key itself but not its parent, since the backup, the export and the removal
  // all begin at Sites.
  long keys = 1;
  // Whole division: a site and its nine settings keys make ten, so size 5000 gives 500 sites and
  // 5001 keys, while size 25 gives two sites and 21 keys.
  for (int site = 0; site < size / 10; ++site) {
    const volmarin::UniqueKey siteKey(CreateKey(sites.get(), ChildName(site)));
    keys += 1 + BuildLevels(siteKey.get(), 9, 1);
  }
  return keys;
}

// Every key BuildSites makes, as a registry editor file names it, sorted.
std::vector<std::wstring> SitesKeyLines(long size) {
  // Has to name just what BuildSites creates: a change to the number of sites, or to the nine keys
  // in each, must be made in both places.
  std::vector<std::wstring> keys{kSitesFilePath};
  for (int site = 0; site < size / 10; ++site) {
    const std::wstring siteKey = std::wstring(kSitesFilePath) + L"\\" + ChildName(site);
    keys.push_back(siteKey);
    for (int i = 0; i < 9; ++i) keys.push_back(siteKey + L"\\" + ChildName(i));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Checks that a registry editor file holds exactly the keys of a sites tree
// of `size`, each with its one value; returns the file's size in bytes.
long CheckSitesFile(const std::wstring& path, long size, const char* writer) {
  return CheckRegFile(path, SitesKeyLines(size), writer);
}

// --- backup -------------------------------------------------------------------

int RunBackup(const Options& options) {
  const std::wstring exportFile = ExportFile();
  // Asks for a value of the first site, which exists for any size from 10 up; below that
  // BuildSites makes no site at all.
  const std::wstring query =
      L"query " + Quoted(std::wstring(kSitesToolPath) + L"\\" + ChildName(0)) + L" /v Value";
  Print(
      "Writing the backup (option \"Sites setup\" only) of a tree below "
      "HKCU\\Software\\Kavrent Apps\\Ombrelith\\Sites, into the Documents folder.\n");
  Print(
      "A = volmarin::BackUp in this process; B = reg export of the same key as a process; "
      "S = the start-up of reg query of one value as a process.\n");
  Print(
      "Times in ms: median (min–max); runs alternate A, B, S on the same tree, which neither "
      "changes, after one untimed run of each.\n\n");
  Print(
      "| Keys | Runs | A: BackUp | B: reg export | S: reg query start-up | B − S | A/(B − S) | "
      "A's file (bytes) | B's file (bytes) |\n");
  Print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
  for (const long size : options.sizes) {
    // One tree serves all runs of a size, because neither the backup nor the export changes it.
    const long keys = BuildSites(size);
    volmarin::WindowsRegistry registry;
    volmarin::WindowsFileSystem files;
    const SitesOnly chosen;
    // The lambdas below fill these in by reference, so the table shows the file sizes of the last
    // run.
    long aBytes = 0;
    long bBytes = 0;
    // Times BackUp alone, then finds the file through the outcome, checks its keys and deletes it,
    // so that runs leave no backups behind in the Documents folder.
    const auto backUp = [&] {
      volmarin::BackupOutcome outcome;
      const double seconds =
          Time([&] { outcome = volmarin::BackUp(registry, chosen, files, volmarin::Text()); });
      // The subject has two uses: the path of the file when one was written, and otherwise the
      // detail put into the error message.
      Check(outcome.kind == volmarin::BackupOutcome::Kind::Written,
            "no backup: " + volmarin::Utf8FromText(outcome.subject));
      const std::wstring file = volmarin::WideFromText(outcome.subject);
      aBytes = CheckSitesFile(file, size, "BackUp");
      RemoveFile(file);
      Check(KeyExists(kSitesPath), "the backup changed the tree");
      return seconds;
    };
    // The export goes to the same path in each run, so the file is removed after its check and the
    // next export has to create it again.
    const auto regExport = [&] {
      const double seconds = TimeRegExport(exportFile);
      bBytes = CheckSitesFile(exportFile, size, "reg export");
      RemoveFile(exportFile);
      return seconds;
    };
    const auto regQuery = [&] { return TimeReg(query); };
    backUp();
    regExport();
    regQuery();
    const int runs = Repetitions(options, size);
    std::vector<double> a;
    std::vector<double> b;
    std::vector<double> s;
    const double caseStart = Seconds();
    for (int run = 0; run < runs && WithinBudget(options, run, caseStart); ++run) {
      a.push_back(backUp());
      b.push_back(regExport());
      s.push_back(regQuery());
    }
    // The next size must start without these sites. Any left over from a larger tree would turn up
    // in the next files, which have to hold exactly the expected keys.
    Check(RegDeleteTreeW(HKEY_CURRENT_USER, kSitesPath) == ERROR_SUCCESS, "cannot remove the tree");
    const Summary sa = Summarize(a);
    const Summary sb = Summarize(b);
    const Summary ss = Summarize(s);
    // The query's time stands for starting reg.exe and is taken off the export's. With 60 ms for
    // the export and 40 ms for the query, 20 ms remain, and a BackUp of 10 ms gives a ratio of
    // 0.50.
    Print("| %ld | %d | %s | %s | %s | %.1f | %.2f | %ld | %ld |\n", keys,
          static_cast<int>(a.size()), Milliseconds(sa).c_str(), Milliseconds(sb).c_str(),
          Milliseconds(ss).c_str(), (sb.median - ss.median) * 1e3,
          sa.median / (sb.median - ss.median), aBytes, bBytes);
  }
  RegDeleteKeyW(HKEY_CURRENT_USER, kOmbrelithPath);
  return 0;
}

// --- cli ----------------------------------------------------------------------

// The tree the console benchmark cleans below Sites: the sites tree, or a
// key tree of one of the removal's shapes.
struct CliTree {
  // Both methods compare this name in the same way: "sites", then "flat", and anything else counts
  // as three-level. They have to agree, or a file would be checked against another tree than the
  // one built.
  std::string name;

  // Returns the number of keys made, which the callers later compare with what volmarin-cli
  // reports as deleted.
  long Build(long size) const {
    if (name == "sites") return BuildSites(size);
    return BuildTree(kSitesPath, name == "flat" ? Shape::Flat : Shape::ThreeLevel, size);
  }
  long CheckFile(const std::wstring& file, long size, const char* writer) const {
    if (name == "sites") return CheckSitesFile(file, size, writer);
    return CheckRegFile(
        file, TreeKeyLines(kSitesFilePath, name == "flat" ? Shape::Flat : Shape::ThreeLevel, size),
        writer);
  }
};

// volmarin-cli clean sites as a process; checks its lines, its exit code,
// the tree and the backup.
double TimeCliClean(const std::wstring& cli, const CliTree& tree, bool backUp, long size, long keys,
                    Into into = Into::Pipe) {
  // The returned time is the process's own, taken by RunProcess; none of the parsing and checking
  // below is part of it.
  const ProcessRun run =
      RunProcess(cli, backUp ? L"clean sites" : L"clean sites --no-backup", into);
  Check(run.exitCode == 0, "volmarin-cli ended with " + std::to_string(run.exitCode));
  Check(!KeyExists(kSitesPath), "volmarin-cli left the tree");
  std::vector<std::wstring> lines = Lines(Wide(run.output.c_str()));
  // Standard error's lines share the pipe; in large pieces they may come
  // anywhere.
  const auto started = std::find_if(lines.begin(), lines.end(), [](const std::wstring& line) {
    return line.starts_with(L"Started: ");
  });
  // This check must come before the erase, as the end iterator cannot be erased.
  Check(started != lines.end(), "no first line on stderr");
  lines.erase(started);
  // For 5001 keys the line must read "Deleted 5001, failed 0." A single key missed or failed
  // changes the text, so the search finds nothing and the run is rejected.
  const std::wstring summary = L"Deleted " + std::to_wstring(keys) + L", failed 0.";
  const auto found = std::find(lines.begin(), lines.end(), summary);
  Check(found != lines.end(), "no summary from volmarin-cli");
  lines.erase(found);
  // With the two lines above taken out, a run without a backup must have left nothing but its
  // lines about deleted keys.
  if (!backUp) {
    std::vector<volmarin::Text> texts;
    for (const std::wstring& line : lines) texts.push_back(volmarin::TextFromWide(line));
    CheckDeletedLines(texts, keys);
    return run.seconds;
  }
  // CheckPassLines also returns the path of the backup that the lines name, which leads to the
  // file to check and then delete.
  const std::wstring file = CheckPassLines(lines, keys);
  tree.CheckFile(file, size, "volmarin-cli");
  RemoveFile(file);
  return run.seconds;
}

int RunCli(const std::wstring& cli, const std::wstring& buffered, const Options& options) {
  const std::wstring exportFile = ExportFile();
  const CliTree tree{options.tree};
  // One site is enough to give reg.exe something to export and delete. The delete also clears the
  // path for the first measured tree.
  BuildSites(10);
  TimeRegExport(exportFile);
  TimeRegDelete();
  RemoveFile(exportFile);
  Print(
      "The console program as a whole process: volmarin-cli clean sites on a tree below "
      "HKCU\\Software\\Kavrent Apps\\Ombrelith\\Sites (%s), its output into a pipe that is "
      "read to the end; the backup goes to the Documents folder.\n",
      tree.name.c_str());
  Print(
      "A = volmarin-cli clean sites --no-backup, each line written before the next deletion; "
      "A0 = the same with its output in 32 KB pieces (the former way); F and F0 = A and A0 "
      "with the output into a file; B = reg delete /f; "
      "C = volmarin-cli clean sites (with its backup); CF = C with the output into a file; "
      "D = reg export, then reg delete /f (two processes); R = RegDeleteTreeW in this "
      "process.\n");
  Print(
      "Times in ms: median (min–max); runs alternate A, A0, F, F0, B, C, CF, D, R on fresh "
      "identical "
      "trees, "
      "after one untimed run of reg.exe.\n\n");
  Print(
      "| Keys | Runs | A: clean --no-backup | A0: in 32 KB pieces | A/A0 | F: into a file | F0: "
      "in 32 KB pieces | F/F0 | B: reg delete | A/B | F/B | C: clean with backup | CF: into a "
      "file | D: reg export + reg delete | C/D | R: RegDeleteTreeW | C/R | CF/R |\n");
  Print(
      "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: "
      "| ---: | ---: | ---: | ---: | ---: |\n");
  for (const long size : options.sizes) {
    const int runs = Repetitions(options, size);
    std::vector<double> a;
    std::vector<double> a0;
    std::vector<double> f;
    std::vector<double> f0;
    std::vector<double> b;
    std::vector<double> c;
    std::vector<double> cf;
    std::vector<double> d;
    std::vector<double> r;
    long keys = 0;
    const double caseStart = Seconds();
    for (int run = 0; run < runs && WithinBudget(options, run, caseStart); ++run) {
      // Every contender here deletes its tree, so each gets a new one. The count from this first
      // build is what all later builds of the run are checked against.
      keys = tree.Build(size);
      a.push_back(TimeCliClean(cli, tree, false, size, keys));
      Check(tree.Build(size) == keys, "trees differ");
      a0.push_back(TimeCliClean(buffered, tree, false, size, keys));
      Check(tree.Build(size) == keys, "trees differ");
      f.push_back(TimeCliClean(cli, tree, false, size, keys, Into::File));
      Check(tree.Build(size) == keys, "trees differ");
      f0.push_back(TimeCliClean(buffered, tree, false, size, keys, Into::File));
      Check(tree.Build(size) == keys, "trees differ");
      b.push_back(TimeRegDelete());
      Check(!KeyExists(kSitesPath), "reg delete left the tree");
      Check(tree.Build(size) == keys, "trees differ");
      c.push_back(TimeCliClean(cli, tree, true, size, keys));
      Check(tree.Build(size) == keys, "trees differ");
      cf.push_back(TimeCliClean(cli, tree, true, size, keys, Into::File));
      Check(tree.Build(size) == keys, "trees differ");
      // Two processes make up this contender, and their times are added: 50 ms and 40 ms count as
      // 90 ms. The export leaves the tree for the delete, and its file is checked only after both
      // have been timed.
      const double exportSeconds = TimeRegExport(exportFile);
      const double deleteSeconds = TimeRegDelete();
      Check(!KeyExists(kSitesPath), "reg delete left the tree");
      tree.CheckFile(exportFile, size, "reg export");
      RemoveFile(exportFile);
      d.push_back(exportSeconds + deleteSeconds);
      Check(tree.Build(size) == keys, "trees differ");
      // No process is started for this one, so the ratios over R set a whole program run against a
      // bare system call.
      r.push_back(TimeRegDeleteTree(kSitesPath));
    }
    const Summary sa = Summarize(a);
    const Summary sa0 = Summarize(a0);
    const Summary sf = Summarize(f);
    const Summary sf0 = Summarize(f0);
    const Summary sb = Summarize(b);
    const Summary sc = Summarize(c);
    const Summary scf = Summarize(cf);
    const Summary sd = Summarize(d);
    const Summary sr = Summarize(r);
    // Each ratio is one median divided by another, not the median of the ratios of single runs:
    // 120 ms over 100 ms prints as 1.20.
    Print(
        "| %ld | %d | %s | %s | %.3f | %s | %s | %.3f | %s | %.2f | %.2f | %s | %s | %s | %.2f | "
        "%s "
        "| %.2f | %.2f |\n",
        keys, static_cast<int>(a.size()), Milliseconds(sa).c_str(), Milliseconds(sa0).c_str(),
        sa.median / sa0.median, Milliseconds(sf).c_str(), Milliseconds(sf0).c_str(),
        sf.median / sf0.median, Milliseconds(sb).c_str(), sa.median / sb.median,
        sf.median / sb.median, Milliseconds(sc).c_str(), Milliseconds(scf).c_str(),
        Milliseconds(sd).c_str(), sc.median / sd.median, Milliseconds(sr).c_str(),
        sc.median / sr.median, scf.median / sr.median);
  }
  // Goes only if nothing else is left below it, as RegDeleteKeyW does not remove a key with
  // subkeys.
  RegDeleteKeyW(HKEY_CURRENT_USER, kOmbrelithPath);
  return 0;
}

// --- startup ------------------------------------------------------------------

HWND FindProcessWindow(const wchar_t* className, DWORD processId) {
  HWND window = nullptr;
  // Passing the last window found makes the search go on after it; the null at the start means
  // from the first top-level window. The loop ends when no further window has the class.
  while ((window = FindWindowExW(nullptr, window, className, nullptr)) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    // The class name alone is not enough, since another running copy of the program may have a
    // window of the same class.
    if (owner == processId) return window;
  }
  return nullptr;
}

struct StartResult {
  double seconds;
  // Negative when there is no reading, for which CompareStarts prints a dash.
  double peakMiB;
};

// From CreateProcess until the window exists and its thread answers.
StartResult StartAndClose(const std::wstring& program, const wchar_t* className) {
  std::wstring command = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The clock starts after the command line and structures are ready, so only the start of the
  // program itself is measured.
  const double start = Seconds();
  Check(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &process),
        "cannot start " + Narrow(program));
  HWND window = nullptr;
  double seconds = 0;
  for (;;) {
    window = FindProcessWindow(className, process.dwProcessId);
    DWORD_PTR answer = 0;
    // WM_NULL asks for nothing, so a reply only shows that the window's thread is handling
    // messages. A window that exists but is still busy makes the call wait up to 10 seconds; if it
    // then returns 0, the loop tries again.
    if (window && SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &answer) != 0) {
      seconds = Seconds() - start;
      break;
    }
    Check(Seconds() - start < 60, "no window from " + Narrow(program));
    // A wait of zero only looks: WAIT_TIMEOUT means the process is still running. Without this, a
    // program that ends at once would hold up the benchmark for the full minute.
    Check(WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT,
          Narrow(program) + " ended early");
    // Gives up the processor between looks, so that the polling does not compete with the program
    // being started.
    Sleep(1);
  }
  // Read before the window is asked to close, while the process is certain to have its counters.
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters);
  PostMessageW(window, WM_CLOSE, 0, 0);
  const bool ended = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
  // A program that ignores WM_CLOSE for 30 seconds is ended by force, so that it cannot run on
  // beside the next contender.
  if (!ended) TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // Comes after the handles are closed, because a failed check leaves the function here.
  Check(ended, Narrow(program) + " did not close");
  return {seconds, static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0)};
}

// From CreateProcess until a console program has ended, its output into NUL.
StartResult RunToItsEnd(const std::wstring& program, const std::wstring& arguments) {
  std::wstring command = L"\"" + program + L"\" " + arguments;
  // The TRUE makes the NUL handle inheritable; otherwise the child could not use it as its output.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, OPEN_EXISTING, 0, nullptr);
  Check(nul != INVALID_HANDLE_VALUE, "cannot open NUL");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // With this flag the child takes all three handles from the structure, so its input has to be
  // filled in too, here with this process's own.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = nul;
  startup.hStdError = nul;
  PROCESS_INFORMATION process{};
  const double start = Seconds();
  const bool started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process) != 0;
  // The child holds its own inherited copy by now. Closing ours before the check covers a failed
  // start as well.
  CloseHandle(nul);
  Check(started, "cannot start " + Narrow(program));
  const bool ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
  // Taken straight after the wait, so that reading the exit code and closing the handles are not
  // counted.
  const double seconds = Seconds() - start;
  if (!ended) TerminateProcess(process.hProcess, 1);
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  Check(ended, Narrow(program) + " did not end");
  Check(exitCode == 0, Narrow(program) + " failed");
  // An ended process's memory counters are not kept under Wine: none given.
  return {seconds, -1};
}

// A program to compare and what its runs gave. Calling start runs it once from launch to exit, so
// two contenders are not running at the same time.
struct Contender {
  Contender(std::string n, std::function<StartResult()> s)
      : name(std::move(n)), start(std::move(s)) {}
  std::string name;
  std::function<StartResult()> start;
  // In seconds, and kept out of samples, so the slow first start does not affect the median.
  double first = 0;
  std::vector<double> samples;
  double peakMiB = -1;
};

// Runs the contenders alternately; the last is the yardstick of the ratios.
void CompareStarts(const char* what, std::vector<Contender>& contenders, int runs) {
  // The first start of each pays for cold caches (and a window's desktop): shown apart.
  for (Contender& c : contenders) c.first = c.start().seconds;
  for (int run = 0; run < runs; ++run) {
    // One start of each program per round, so a change in the machine's load during the benchmark
    // falls on all of them alike.
    for (Contender& c : contenders) {
      const StartResult result = c.start();
      c.samples.push_back(result.seconds);
      // Keeps the highest reading; if all of them are -1, as for console programs, the result
      // stays -1.
      c.peakMiB = std::max(c.peakMiB, result.peakMiB);
    }
  }
  // Needs at least one contender, and the caller must put the yardstick last. Its own row then
  // shows a ratio of 1.00.
  const Contender& yardstick = contenders.back();
  Print("Start-up: %s.\n", what);
  Print("Times in ms; runs alternate between the programs, after one first start each.\n\n");
  Print("| Program | Runs | Median (min–max) | First start | Peak working set (MiB) | / %s |\n",
        yardstick.name.c_str());
  Print("| --- | ---: | ---: | ---: | ---: | ---: |\n");
  for (const Contender& c : contenders) {
    char peak[32] = "–";
    if (c.peakMiB >= 0) std::snprintf(peak, sizeof peak, "%.1f", c.peakMiB);
    // With a median of 45 ms against the yardstick's 30 ms, the last column reads 1.50.
    Print("| %s | %d | %s | %.1f | %s | %.2f |\n", c.name.c_str(), runs,
          Milliseconds(Summarize(c.samples)).c_str(), c.first * 1e3, peak,
          Summarize(c.samples).median / Summarize(yardstick.samples).median);
  }
  Print("\n");
}

// The window against the bare window (and the same with the common controls
// the themed window needs), the console program's -? against a hello-world;
// programs of another build (--before=VOLMARIN_EXE,CLI_EXE) run
// in the same alternation.
int RunStartup(const std::wstring& volmarin, const std::wstring& bare, const std::wstring& themed,
               const std::wstring& cli, const std::wstring& hello,
               const std::vector<std::wstring>& before, int runs) {
  // The inner lambda copies the path, so it can be called long after this one has returned. Of the
  // class name only the pointer is copied, which holds because the callers pass literals that last
  // as long as the program.
  const auto window = [](const std::wstring& path, const wchar_t* className) {
    return [=] { return StartAndClose(path, className); };
  };
  const auto console = [](const std::wstring& path, const wchar_t* arguments) {
    return [=] { return RunToItsEnd(path, arguments); };
  };
  std::vector<Contender> windows{{"Volmarin.exe", window(volmarin, L"TForm3")}};
  std::vector<Contender> consoles{{"volmarin-cli -?", console(cli, L"-?")}};
  // Only a full pair is used: the first path is the window program, the second the console
  // program. They are added before the yardsticks, which must stay last.
  if (before.size() == 2) {
    windows.push_back({"Volmarin.exe before", window(before[0], L"TForm3")});
    consoles.push_back({"volmarin-cli -? before", console(before[1], L"-?")});
  }
  // Both bare windows use the same class name; FindProcessWindow tells them apart by their
  // process.
  windows.push_back({"bare window, common controls 6", window(themed, L"VolmarinBareWindow")});
  // Must remain the last entry, as CompareStarts divides by its median; the same goes for
  // hello-world in the other list.
  windows.push_back({"bare window", window(bare, L"VolmarinBareWindow")});
  consoles.push_back({"hello-world", console(hello, L"")});
  CompareStarts("from CreateProcess until the main window exists and answers WM_NULL", windows,
                runs);
  CompareStarts("from CreateProcess until the console program has ended, its output into NUL",
                consoles, runs);
  return 0;
}

// --- command line -------------------------------------------------------------

int Usage() {
  std::fprintf(
      stderr,
      "usage: volmarin_bench keytree [OPTIONS]\n"
      "       volmarin_bench backup [OPTIONS]\n"
      "       volmarin_bench cli VOLMARIN_CLI_EXE BUFFERED_CLI_EXE [OPTIONS]\n"
      "       volmarin_bench startup VOLMARIN_EXE BARE_EXE THEMED_BARE_EXE CLI_EXE HELLO_EXE\n"
      "                      [RUNS] [--before=VOLMARIN_EXE,CLI_EXE]\n"
      "options: --quick, --sizes=N,N,..., --runs=N,N,... (runs for each size; the\n"
      "         first also for the deep chain), --depth=N (deep chain levels),\n"
      "         --budget=SECONDS (no further runs of a case after this long),\n"
      "         --tree=sites|flat|three-level (the tree cli cleans; sites unless given)\n");
  // Distinct from 1, which main returns when a measurement or a check fails.
  return 2;
}

}  // namespace

// Where a mode needs more arguments, their number is tested together with its name, so a known
// mode with too few of them falls through to the usage text at the end.
int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  try {
    // The two lists go together by position: five runs at size 1000, three at 10000 and three at
    // 50000. The last two sizes are also the ones the growth table looks for.
    if (mode == "keytree")
      return RunKeyTree(ParseOptions(argc, argv, 2, {1000, 10000, 50000}, {5, 3, 3}));
    if (mode == "backup") return RunBackup(ParseOptions(argc, argv, 2, {5000, 20000}, {7, 5}));
    if (mode == "cli" && argc >= 4) {
      return RunCli(Wide(argv[2]), Wide(argv[3]),
                    ParseOptions(argc, argv, 4, {5000, 20000}, {5, 3}));
    }
    if (mode == "startup" && argc >= 7) {
      int runs = 7;
      std::vector<std::wstring> before;
      for (int i = 7; i < argc; ++i) {
        const std::string argument = argv[i];
        // Looking backwards from position 0 can match only at the start, so this tests for a
        // prefix. From "--before=a.exe,b.exe" the nine characters of the prefix are dropped, and
        // the comma at index 5 separates the two paths.
        if (argument.rfind("--before=", 0) == 0) {
          const std::string paths = argument.substr(9);
          const std::size_t comma = paths.find(',');
          if (comma == std::string::npos) return Usage();
          before = {Wide(paths.substr(0, comma).c_str()), Wide(paths.substr(comma + 1).c_str())};
        } else {
          // Anything else is read as the number of runs. atoi gives 0 for text that is no number,
          // so an unknown option ends in the usage text.
          runs = std::atoi(argument.c_str());
          if (runs < 1) return Usage();
        }
      }
      return RunStartup(Wide(argv[2]), Wide(argv[3]), Wide(argv[4]), Wide(argv[5]), Wide(argv[6]),
                        before, runs);
    }
    // The form of command that RunMemoryChild builds: exactly four arguments, with any shape other
    // than "flat" taken as three-level.
    if (mode == "memory" && argc == 4) {
      return RunMemory(std::string(argv[2]) == "flat" ? Shape::Flat : Shape::ThreeLevel,
                       std::atol(argv[3]));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "volmarin_bench: %s\n", error.what());
    return 1;
  }
  return Usage();
}
