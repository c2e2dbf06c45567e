// The window's whole clean-up pass with its backup, as the user sees it,
// against what the system offers for the same work: reg export for the
// backup, RegDeleteTreeW for the removal. Trees below
// HKCU\Software\Kavrent Apps\Ombrelith\Sites, only "Sites setup" ticked.
// Run by bench/run.sh and bench/round-trips.sh:
//   volmarin_pass_bench [OPTIONS]             the times, as Markdown tables
//   volmarin_pass_bench trips [CLI] [--sizes=N,N]   each contender once a tree,
//                                             its requests marked in wineserver's
//                                             trace; the console program CLI too
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/KeyTrees.h"
#include "bench/Timing.h"
#include "cleanup/CleanUp.h"
#include "cleanup/Backup.h"
#include "ui/MainForm.h"
#include "ui/Platform.h"
#include "windows/WideText.h"
#include "windows/WindowsFileSystem.h"
#include "windows/WindowsRegistry.h"

namespace {

using namespace volmarin::bench;
using volmarin::ui::Form3;

void PumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// The real main window, created in this process and shown, with only
// "Sites setup" ticked. The confirmation is answered at once: its wait is
// the user's, not ours.
class PassWindow {
 public:
  PassWindow() : app_(GetModuleHandleW(nullptr)) {
    volmarin::ui::SetApplication(&app_);
    app_.Initialize();
    app_.CreateForm(Form3);
    app_.ReplaceMessageBox(
        [](HWND, const std::wstring&, const std::wstring&, UINT) { return IDOK; });
    ShowWindow(app_.MainWindow(), SW_SHOWNORMAL);
    UpdateWindow(app_.MainWindow());
    for (int i = 0; i < Form3->clbOpts->Count(); ++i) {
      Form3->clbOpts->SetChecked(i, i == volmarin::SitesSetup);
    }
    PumpMessages();
  }

  // From OK until the last line shows: the pass, then the repaint.
  void Pass() {
    Form3->buttCleanClick();
    UpdateWindow(app_.MainWindow());
    PumpMessages();
  }

  void ClearLog() {
    Form3->Memo1->Clear();
    PumpMessages();
  }

  std::vector<std::wstring> LogLines() const {
    const std::wstring text = Form3->Memo1->Text();
    Check(text.empty() || text.ends_with(L"\r\n"), "the log view does not end with a line break");
    return Lines(text);
  }

 private:
  volmarin::ui::TApplication app_;
};

struct Tree {
  Shape shape;
  long size;
  long keys;
  std::vector<std::wstring> keyLines;  // as a backup file names them
};

Tree MakeTree(Shape shape, long size) {
  std::vector<std::wstring> keyLines = TreeKeyLines(kSitesFilePath, shape, size);
  const long keys = static_cast<long>(keyLines.size());
  return {shape, size, keys, std::move(keyLines)};
}

// Every contender gets a tree of its own, built afresh and never timed.
void BuildSites(const Tree& tree) {
  Check(BuildTree(kSitesPath, tree.shape, tree.size) == tree.keys, "trees differ");
}

void RemoveSites() { MeasureRegDeleteTree(kSitesPath, Time); }

// A: the window's pass; its log view, the tree and the backup are checked.
double WindowPass(PassWindow& window, const Tree& tree, const Measure& measure) {
  window.ClearLog();
  const double seconds = measure([&] { window.Pass(); });
  Check(!KeyExists(kSitesPath), "the window's pass left the tree");
  const std::wstring file = CheckPassLines(window.LogLines(), tree.keys);
  CheckRegFile(file, tree.keyLines, "the window");
  RemoveFile(file);
  return seconds;
}

// A0: the same pass with no Sites tree at all, what any pass costs however
// little it finds: no backup, nothing deleted.
double EmptyWindowPass(PassWindow& window, const Measure& measure) {
  Check(!KeyExists(kSitesPath), "the Sites tree is there");
  window.ClearLog();
  const double seconds = measure([&] { window.Pass(); });
  Check(!KeyExists(kSitesPath), "the pass with nothing to delete made the tree");
  const std::wstring backup(volmarin::WideFromText(volmarin::BackupPrefix));
  const std::wstring deleted(volmarin::WideFromText(volmarin::DeletedPrefix));
  for (const std::wstring& line : window.LogLines()) {
    Check(!line.starts_with(backup) && !line.starts_with(deleted),
          "the pass with nothing to delete wrote: " + Narrow(line));
  }
  return seconds;
}

// D and C: RunCleanup as the window runs it, logging into a vector.
double RunCleanup(bool backUp, const Tree& tree, const Measure& measure) {
  volmarin::WindowsRegistry registry;
  volmarin::WindowsFileSystem files;
  VectorLog log;
  const SitesOnly options;
  const double seconds = measure([&] {
    volmarin::RunCleanup(registry, files, log, options, volmarin::BackupChoice{backUp, {}});
  });
  Check(!KeyExists(kSitesPath), "RunCleanup left the tree");
  if (!backUp) {
    CheckDeletedLines(log.lines, tree.keys);
    return seconds;
  }
  std::vector<std::wstring> lines;
  for (const volmarin::Text& line : log.lines) lines.push_back(volmarin::WideFromText(line));
  const std::wstring file = CheckPassLines(lines, tree.keys);
  CheckRegFile(file, tree.keyLines, "RunCleanup");
  RemoveFile(file);
  return seconds;
}

// E: reg export of the tree as a process, its file checked; the tree stays.
ProcessRun RegExport(const Tree& tree) {
  const std::wstring file = ExportFile();
  ProcessRun run = RunRegExport(file);
  CheckRegFile(file, tree.keyLines, "reg export");
  RemoveFile(file);
  return run;
}

// S: reg.exe's start-up, a query of one value.
double RegStart() { return TimeReg(L"query " + Quoted(kSitesToolPath) + L" /v Value"); }

// --- times ----------------------------------------------------------------------

struct Row {
  const Tree* tree;
  int runs;
  Summary a, b, c, d, e, s;
  std::optional<Summary> a0;
};

Row MeasureTree(PassWindow& window, const Tree& tree, bool withEmptyPass, const Options& options) {
  std::vector<double> a, a0, b, c, d, e, s;
  const int runs = Repetitions(options, tree.size);
  const double caseStart = Seconds();
  for (int run = 0; run < runs && WithinBudget(options, run, caseStart); ++run) {
    BuildSites(tree);
    a.push_back(WindowPass(window, tree, Time));
    if (withEmptyPass) a0.push_back(EmptyWindowPass(window, Time));
    BuildSites(tree);
    b.push_back(MeasureRegDeleteTree(kSitesPath, Time));
    BuildSites(tree);
    e.push_back(RegExport(tree).seconds);
    s.push_back(RegStart());
    RemoveSites();
    BuildSites(tree);
    d.push_back(RunCleanup(true, tree, Time));
    BuildSites(tree);
    c.push_back(RunCleanup(false, tree, Time));
  }
  return {.tree = &tree,
          .runs = static_cast<int>(a.size()),
          .a = Summarize(a),
          .b = Summarize(b),
          .c = Summarize(c),
          .d = Summarize(d),
          .e = Summarize(e),
          .s = Summarize(s),
          .a0 = withEmptyPass ? std::optional(Summarize(a0)) : std::nullopt};
}

// reg export less reg.exe's start-up, then RegDeleteTreeW: the system's own
// backup and removal.
double SystemSeconds(const Row& row) { return row.e.median - row.s.median + row.b.median; }

int RunTimes(const Options& options) {
  PassWindow window;
  // The first reg.exe and the first pass of a process start slower than any
  // after them.
  const Tree warmUp = MakeTree(Shape::Flat, 10);
  BuildSites(warmUp);
  RegExport(warmUp);
  RegStart();
  WindowPass(window, warmUp, Time);

  std::vector<Tree> trees;
  for (const Shape shape : {Shape::Flat, Shape::ThreeLevel}) {
    for (const long size : options.sizes) trees.push_back(MakeTree(shape, size));
  }
  const long smallest =
      options.sizes.empty() ? 0 : *std::min_element(options.sizes.begin(), options.sizes.end());

  Print(
      "The window's whole pass with its backup (option \"Sites setup\" only) against reg export "
      "and RegDeleteTreeW, on trees below HKCU\\Software\\Kavrent Apps\\Ombrelith\\Sites, each "
      "key with one REG_DWORD value; backups and exports go to the Documents folder.\n");
  Print(
      "A = buttCleanClick() with the confirmation answered at once, then the repaint, until the "
      "last line shows; B = RegDeleteTreeW; E = reg export as a process; S = reg query of one "
      "value as a process, reg.exe's start-up; D = RunCleanup with its backup, C = without, "
      "both logging into a vector.\n");
  Print(
      "Times in ms: median (min–max); each run builds a fresh identical tree for each of A, B, "
      "E (S runs on E's), D and C, in that order.\n\n");
  Print(
      "| Tree | Keys | Runs | A: window pass | B: RegDeleteTreeW | E − S: reg export less its "
      "start-up | A/(E − S + B) | A/B |\n");
  Print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
  std::vector<Row> rows;
  for (const Tree& tree : trees) {
    const bool withEmptyPass = tree.shape == Shape::Flat && tree.size == smallest;
    const Row row = MeasureTree(window, tree, withEmptyPass, options);
    Print("| %s | %ld | %d | %s | %s | %.1f | %.2f | %.2f |\n", ShapeName(tree.shape), tree.keys,
          row.runs, Milliseconds(row.a).c_str(), Milliseconds(row.b).c_str(),
          (row.e.median - row.s.median) * 1e3, row.a.median / SystemSeconds(row),
          row.a.median / row.b.median);
    rows.push_back(row);
  }

  Print("\nFrom the same runs: reg export whole, and the pass without the window.\n\n");
  Print(
      "| Tree | Keys | E: reg export | S: reg start-up | D: RunCleanup with backup | C: RunCleanup "
      "without backup | A − D: the window | D − C: the backup | D/(E − S + B) | C/B |\n");
  Print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
  for (const Row& row : rows) {
    Print("| %s | %ld | %s | %s | %s | %s | %.1f | %.1f | %.2f | %.2f |\n",
          ShapeName(row.tree->shape), row.tree->keys, Milliseconds(row.e).c_str(),
          Milliseconds(row.s).c_str(), Milliseconds(row.d).c_str(), Milliseconds(row.c).c_str(),
          (row.a.median - row.d.median) * 1e3, (row.d.median - row.c.median) * 1e3,
          row.d.median / SystemSeconds(row), row.c.median / row.b.median);
  }

  Print(
      "\nWhat any pass costs: A0 = the same window pass when the Sites tree does not exist "
      "(no backup, nothing deleted), from the same runs.\n\n");
  Print(
      "| Tree | Keys | Runs | A: window pass | A0: nothing to delete | A − A0 | B: RegDeleteTreeW "
      "| "
      "(A − A0)/B |\n");
  Print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
  for (const Row& row : rows) {
    if (!row.a0) continue;
    const double net = row.a.median - row.a0->median;
    Print("| %s | %ld | %d | %s | %s | %.1f | %s | %.2f |\n", ShapeName(row.tree->shape),
          row.tree->keys, row.runs, Milliseconds(row.a).c_str(), Milliseconds(*row.a0).c_str(),
          net * 1e3, Milliseconds(row.b).c_str(), net / row.b.median);
  }
  RegDeleteKeyW(HKEY_CURRENT_USER, kOmbrelithPath);
  return 0;
}

// --- trips ------------------------------------------------------------------------

std::wstring Stretch(const wchar_t* contender, const Tree& tree) {
  return std::wstring(contender) + L"|" + Wide(ShapeName(tree.shape)) + L"|" +
         std::to_wstring(tree.keys);
}

// An in-process contender's work between its marks; its requests are this
// thread's.
Measure Marked(const wchar_t* contender, const Tree& tree) {
  return [contender, &tree](const std::function<void()>& work) {
    Mark(L"begin|" + Stretch(contender, tree));
    work();
    Mark(L"end|" + Stretch(contender, tree) + L"|" + TraceThread(GetCurrentThreadId()));
    return 0.0;
  };
}

// The console program's clean-up as a process between its marks: its own
// first thread's requests, and with a pipe also those of this process's
// thread that reads it, the reader any script has.
void MarkedCli(const std::wstring& cli, const wchar_t* contender, const Tree& tree,
               const std::wstring& arguments, Into into) {
  Mark(L"begin|" + Stretch(contender, tree));
  const ProcessRun run = RunProcess(cli, arguments, into);
  Mark(L"also|" + Stretch(contender, tree) + L"|" + TraceThread(run.threadId));
  if (into == Into::Pipe) {
    Mark(L"end|" + Stretch((std::wstring(contender) + L", its reader").c_str(), tree) + L"|" +
         TraceThread(run.readerThreadId));
  } else {
    Mark(L"end|" + Stretch(contender, tree) + L"|" + TraceThread(run.threadId));
  }
  Check(run.exitCode == 0, "volmarin-cli ended with " + std::to_string(run.exitCode));
  Check(!KeyExists(kSitesPath), "volmarin-cli left the tree");
  if (const std::size_t at = run.output.find("Backup: "); at != std::string::npos) {
    const std::size_t end = run.output.find_first_of("\r\n", at);
    RemoveFile(Wide(run.output.substr(at + 8, end - at - 8).c_str()));
  }
}

// The threads of this process now.
std::set<DWORD> OwnThreads() {
  const volmarin::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  Check(snapshot.get() != INVALID_HANDLE_VALUE, "the threads cannot be listed");
  std::set<DWORD> threads;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) threads.insert(entry.th32ThreadID);
  }
  return threads;
}

// The threads started since `threadsBefore` was taken, as a timer finds
// them; it stops once it has found one, as listing threads is slow.
std::set<DWORD> threadsBefore;
std::set<DWORD> threadsStarted;

void CALLBACK LookForNewThreads(HWND, UINT, UINT_PTR timer, DWORD) {
  for (const DWORD thread : OwnThreads()) {
    if (!threadsBefore.contains(thread)) threadsStarted.insert(thread);
  }
  if (!threadsStarted.empty()) KillTimer(nullptr, timer);
}

// The window's pass between its marks: it runs on a thread the window
// starts for it, found by a timer that the window's thread answers while
// the pass runs (this thread makes no registry request meanwhile, and the
// timer's own requests are not counted); that thread's requests are the
// contender's.
Measure MarkedWindowPass(const Tree& tree) {
  return [&tree](const std::function<void()>& work) {
    threadsBefore = OwnThreads();
    threadsStarted.clear();
    const UINT_PTR timer = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, LookForNewThreads);
    const std::wstring stretch = Stretch(L"window pass with backup", tree);
    Mark(L"begin|" + stretch);
    work();
    std::wstring threads;
    for (const DWORD thread : threadsStarted) {
      threads += (threads.empty() ? L"" : L",") + TraceThread(thread);
    }
    Mark(L"end|" + stretch + L"|" + threads);
    KillTimer(nullptr, timer);
    Check(!threadsStarted.empty(), "the window's pass ran on no thread of its own");
    return 0.0;
  };
}

// Each contender once on a fresh tree of each size, between the marks
// "begin|CONTENDER|SHAPE|KEYS" and "end|CONTENDER|SHAPE|KEYS|THREADS", where
// the requests of THREADS (separated by commas) are the contender's; "also|…"
// before the end counts another thread of the same stretch.
// bench/round-trips.sh counts them.
int RunTrips(const std::wstring& cli, const Options& options) {
  PassWindow window;
  // Whatever a process does only on its first pass or export is not counted.
  const Tree warmUp = MakeTree(Shape::Flat, 10);
  BuildSites(warmUp);
  WindowPass(window, warmUp, Time);
  BuildSites(warmUp);
  RunCleanup(true, warmUp, Time);
  BuildSites(warmUp);
  RegExport(warmUp);
  RemoveSites();

  for (const Shape shape : {Shape::Flat, Shape::ThreeLevel}) {
    for (const long size : options.sizes) {
      const Tree tree = MakeTree(shape, size);
      BuildSites(tree);
      WindowPass(window, tree, MarkedWindowPass(tree));
      BuildSites(tree);
      RunCleanup(true, tree, Marked(L"RunCleanup with backup", tree));
      BuildSites(tree);
      RunCleanup(false, tree, Marked(L"RunCleanup without backup", tree));
      // reg export leaves the tree for RegDeleteTreeW.
      BuildSites(tree);
      Mark(L"begin|" + Stretch(L"reg export", tree));
      const ProcessRun run = RegExport(tree);
      Mark(L"end|" + Stretch(L"reg export", tree) + L"|" + TraceThread(run.threadId));
      MeasureRegDeleteTree(kSitesPath, Marked(L"RegDeleteTreeW", tree));
      if (!cli.empty()) {
        BuildSites(tree);
        MarkedCli(cli, L"volmarin-cli --no-backup, pipe", tree, L"clean sites --no-backup",
                  Into::Pipe);
        BuildSites(tree);
        MarkedCli(cli, L"volmarin-cli --no-backup, file", tree, L"clean sites --no-backup",
                  Into::File);
        BuildSites(tree);
        MarkedCli(cli, L"volmarin-cli with backup, pipe", tree, L"clean sites", Into::Pipe);
        BuildSites(tree);
        Mark(L"begin|" + Stretch(L"reg delete /f", tree));
        const ProcessRun removal = RunReg(L"delete " + Quoted(kSitesToolPath) + L" /f");
        Mark(L"end|" + Stretch(L"reg delete /f", tree) + L"|" + TraceThread(removal.threadId));
      }
      Print("%s %ld: marked\n", ShapeName(shape), tree.keys);
    }
  }
  RegDeleteKeyW(HKEY_CURRENT_USER, kOmbrelithPath);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: volmarin_pass_bench [OPTIONS]\n"
               "       volmarin_pass_bench trips [VOLMARIN_CLI_EXE] [--sizes=N,N,...]\n"
               "options: --quick, --sizes=N,N,... (the smallest also with a pass that finds\n"
               "         nothing), --runs=N,N,... (runs for each size),\n"
               "         --budget=SECONDS (no further runs of a case after this long)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 2 && std::string(argv[1]) == "trips") {
      // The console program, when given, is counted too.
      const bool withCli = argc >= 3 && !std::string(argv[2]).starts_with("--");
      return RunTrips(withCli ? Wide(argv[2]) : std::wstring(),
                      ParseOptions(argc, argv, withCli ? 3 : 2, {100, 1000}, {1}));
    }
    if (argc >= 2 && !std::string(argv[1]).starts_with("--")) return Usage();
    return RunTimes(ParseOptions(argc, argv, 1, {100, 1000, 5000, 20000}, {7, 5, 3, 3}));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "volmarin_pass_bench: %s\n", error.what());
    return 1;
  }
}
