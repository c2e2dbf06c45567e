/*
 * Runs other programs as timed child processes and supplies the clock, statistics, option parsing
 * and failure handling around them. In RunProcess the output goes to a file, or into a pipe that
 * PipeDrain empties on a second thread while the calling thread waits for the process. This
 * process must close its own write end before waiting for that thread, or the pipe would never
 * end. Check throws a Failure, so cleanup rests on destructors and their order.
 */
#include "bench/Timing.h"

#include <psapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <utility>

#include "windows/UniqueHandle.h"

namespace volmarin::bench {
namespace {

// Reads a pipe to its end on a thread of its own, so that a program writing
// many lines never waits for its reader. Destroying it waits for the thread:
// the write ends must be closed first.
class PipeDrain {
 public:
  // Takes over readEnd. The thread starts in the body, once the members it reaches through this
  // are constructed.
  explicit PipeDrain(HANDLE readEnd) : pipe_(readEnd) {
    thread_.reset(CreateThread(nullptr, 0, &PipeDrain::Read, this, 0, &threadId));
    Check(static_cast<bool>(thread_), "cannot start a thread");
  }
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;
  ~PipeDrain() { Finish(); }

  // Waits until the pipe is at its end; then `output` holds all of it.
  void Finish() {
    if (thread_) WaitForSingleObject(thread_.get(), INFINITE);
    thread_.reset();
  }

  // The thread appends to this without a lock, so it may be read only after Finish.
  std::string output;
  DWORD threadId = 0;

 private:
  static DWORD WINAPI Read(void* self) {
    auto& drain = *static_cast<PipeDrain*>(self);
    char buffer[64 * 1024];
    DWORD read = 0;
    // ReadFile fails once the last write end is closed and the pipe is empty, which is the normal
    // way out of the loop.
    while (ReadFile(drain.pipe_.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
      drain.output.append(buffer, read);
    }
    return 0;
  }

  UniqueObject pipe_;
  UniqueObject thread_;
};

// The text 100,1000 gives 100 and 1000; an empty text gives an empty list. An entry that is not a
// number makes std::stol throw its own exception, not a Failure.
std::vector<long> NumberList(const std::string& text) {
  std::vector<long> numbers;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    numbers.push_back(std::stol(text.substr(start, end - start)));
    start = end + 1;
  }
  return numbers;
}

}  // namespace

void Check(bool condition, const std::string& what) {
  if (!condition) throw Failure(what);
}

void Print(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::fflush(stdout);
}

double Seconds() {
  static const double frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return static_cast<double>(value.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / frequency;
}

double Time(const std::function<void()>& work) {
  const double start = Seconds();
  work();
  return Seconds() - start;
}

std::wstring Wide(const char* text) {
  // The length of -1 makes the count include the terminator: abc gives 4, and the resize below
  // brings it back to 3. A failed conversion gives 0, which std::max raises to 1 so that the
  // result ends up empty.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(std::max(length, 1)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), length);
  result.resize(result.size() - 1);
  return result;
}

std::string Narrow(const std::wstring& text) {
  std::string result;
  // Anything beyond ASCII becomes a question mark, so the result suits messages, not opening a
  // file or key.
  for (const wchar_t c : text) result += c < 128 ? static_cast<char>(c) : '?';
  return result;
}

Summary Summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  // Needs at least one sample. Sorted samples 1, 2, 3 give 2, and 1, 2, 3, 4 give (2 + 3) / 2 =
  // 2.5.
  const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return {median, samples.front(), samples.back()};
}

std::string Milliseconds(const Summary& s) {
  char text[96];
  std::snprintf(text, sizeof text, "%.1f (%.1f–%.1f)", s.median * 1e3, s.min * 1e3, s.max * 1e3);
  return text;
}

Options ParseOptions(int argc, char** argv, int first, std::vector<long> sizes,
                     std::vector<int> runs) {
  Options options{std::move(sizes), std::move(runs)};
  // Arguments apply from left to right: --depth=50 after --quick leaves 50, before it 100.
  for (int i = first; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--quick") {
      // A smoke run of every step, for checking the program itself.
      options.sizes = {100, 1000};
      options.runs = {1, 1};
      options.depth = 100;
      options.depthRuns = 1;
    } else if (argument.starts_with("--budget=")) {
      options.budgetSeconds = std::stod(argument.substr(9));
    } else if (argument.starts_with("--tree=")) {
      options.tree = argument.substr(7);
      if (options.tree != "sites" && options.tree != "flat" && options.tree != "three-level") {
        throw Failure("unknown tree " + options.tree);
      }
    } else if (argument.starts_with("--depth=")) {
      options.depth = std::stol(argument.substr(8));
    } else if (argument.starts_with("--sizes=")) {
      options.sizes = NumberList(argument.substr(8));
    } else if (argument.starts_with("--runs=")) {
      options.runs.clear();
      for (const long n : NumberList(argument.substr(7)))
        options.runs.push_back(static_cast<int>(n));
      options.depthRuns = options.runs.front();
    } else {
      throw Failure("unknown option " + argument);
    }
  }
  return options;
}

int Repetitions(const Options& options, long size) {
  // Runs are matched to sizes by position: sizes 100, 1000, 50000 with runs 5, 3 give 5, 3 and, as
  // the last given, 3 again.
  for (std::size_t i = 0; i < options.sizes.size(); ++i) {
    if (options.sizes[i] == size && i < options.runs.size()) return options.runs[i];
  }
  return options.runs.empty() ? 1 : options.runs.back();
}

bool WithinBudget(const Options& options, int run, double caseStart) {
  // The first run is always allowed, and a later one is checked only before it starts: with a
  // budget of 150 seconds, one begun at 149 runs to its end.
  return run == 0 || Seconds() - caseStart < options.budgetSeconds;
}

// One whole run of a program: from CreateProcessW until it has ended and
// its output, into a pipe, has been read to the end.
ProcessRun RunProcess(const std::wstring& program, const std::wstring& arguments, Into into,
                      bool sampleMemory) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  std::unique_ptr<PipeDrain> drain;
  wchar_t temporary[MAX_PATH];
  Check(GetTempPathW(MAX_PATH, temporary) > 0, "no temporary folder");
  const std::wstring file = std::wstring(temporary) + L"volmarin bench output.txt";
  if (into == Into::Pipe) {
    Check(CreatePipe(&readEnd, &writeEnd, &inheritable, 0), "cannot make a pipe");
    drain = std::make_unique<PipeDrain>(readEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  } else {
    writeEnd = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    Check(writeEnd != INVALID_HANDLE_VALUE, "cannot make the output file");
  }
  // Declared after drain and so destroyed before it: if a Check below throws, the write end is
  // closed before PipeDrain's destructor waits for its thread. The other way round, that wait
  // would not end.
  UniqueObject writer(writeEnd);
  // Input from NUL is at its end at once, so a program that asks a question is not left waiting.
  const volmarin::UniqueFile input(CreateFileW(L"NUL", GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                               OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = writer.get();
  startup.hStdError = writer.get();
  std::wstring command = L"\"" + program + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  ProcessRun run;
  const double start = Seconds();
  const bool started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  // Only the program holds the write end now: its end is the pipe's end.
  writer.reset();
  Check(started, "cannot start " + Narrow(command));
  const UniqueObject processHandle(process.hProcess);
  const UniqueObject threadHandle(process.hThread);
  // The peak is read while the program runs: an ended one may no longer answer.
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  // Without sampling the wait has no timeout and the body never runs; with it, each 10 ms timeout
  // gives one reading.
  while (WaitForSingleObject(process.hProcess, sampleMemory ? 10 : INFINITE) == WAIT_TIMEOUT) {
    if (GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters)) {
      run.peakBytes = std::max(run.peakBytes, static_cast<double>(counters.PeakWorkingSetSize));
    }
  }
  // Output may still be in the pipe when the process has ended, so draining it counts in the time.
  if (drain) drain->Finish();
  run.seconds = Seconds() - start;
  GetExitCodeProcess(process.hProcess, &run.exitCode);
  run.threadId = process.dwThreadId;
  if (drain) run.readerThreadId = drain->threadId;
  if (GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters)) {
    run.peakBytes = std::max(run.peakBytes, static_cast<double>(counters.PeakWorkingSetSize));
  }
  if (drain) {
    run.output = std::move(drain->output);
    return run;
  }
  {
    // Opened without sharing, so this handle must be closed before DeleteFileW can remove the
    // file; the inner scope sees to that.
    const volmarin::UniqueFile written(CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    char buffer[64 * 1024];
    DWORD read = 0;
    while (ReadFile(written.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
      run.output.append(buffer, read);
    }
  }
  DeleteFileW(file.c_str());
  return run;
}

std::wstring RegProgram() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  // A buffer that is too short makes the call return the size it needs, hence the upper limit.
  Check(length > 0 && length < MAX_PATH, "no system folder");
  return std::wstring(folder, length) + L"\\reg.exe";
}

// Nothing is escaped: the text must hold no quotes, and a backslash at its end could be read as
// escaping the closing one.
std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

void Mark(const std::wstring& label) {
  const std::wstring path = L"Software\\Volmarin trip marker\\" + label;
  volmarin::UniqueKey opened;
  const LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, opened.put());
  Check(status == ERROR_FILE_NOT_FOUND, "the trip marker exists");
}

std::wstring TraceThread(DWORD id) {
  wchar_t text[16];
  // Id 0x24 gives 0024, and 0x12345 keeps its five digits.
  swprintf(text, 16, L"%04lx", static_cast<unsigned long>(id));
  return text;
}

}  // namespace volmarin::bench
