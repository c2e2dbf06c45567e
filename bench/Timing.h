#pragma once

// What every benchmark program shares: failures, printing at once, the clock,
// medians, how many runs a case gets, and whole runs of other programs.

#include <windows.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "windows/UniqueHandle.h"

namespace volmarin::bench {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void Check(bool condition, const std::string& what);

// Results are read while the run goes on, so every line goes out at once.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

double Seconds();
double Time(const std::function<void()>& work);
// How a contender's work is measured: Time, or something else around it
// that gives a figure.
using Measure = std::function<double(const std::function<void()>& work)>;

std::wstring Wide(const char* text);
std::string Narrow(const std::wstring& text);

struct Summary {
  double median;
  double min;
  double max;
};

Summary Summarize(std::vector<double> samples);
// "median (min–max)" in milliseconds.
std::string Milliseconds(const Summary& s);

// Runs are few because under Wine every registry call is a round trip to
// wineserver: a 50,000-key tree takes tens of seconds to build and remove.
struct Options {
  std::vector<long> sizes;
  std::vector<int> runs;  // one per size
  long depth = 2000;      // the key tree's deep chain
  int depthRuns = 5;
  // No further runs of a case once it has taken this long, building included.
  double budgetSeconds = 150;
  // The tree the console benchmark cleans: "sites", "flat" or "three-level".
  std::string tree = "sites";
};

// The options start at argv[first]: --quick, --sizes=N,N,..., --runs=N,N,...,
// --depth=N and --budget=SECONDS; `sizes` and `runs` are the defaults.
Options ParseOptions(int argc, char** argv, int first, std::vector<long> sizes,
                     std::vector<int> runs);
// The runs given for `size`, or the last given.
int Repetitions(const Options& options, long size);
bool WithinBudget(const Options& options, int run, double caseStart);

using UniqueObject = volmarin::UniqueKernelObject;

struct ProcessRun {
  double seconds = 0;
  DWORD exitCode = 1;
  std::string output;        // standard output and error together, as written
  DWORD threadId = 0;        // the program's first thread
  DWORD readerThreadId = 0;  // this process's thread that read the pipe, if any
  double peakBytes = 0;      // the most memory it held at once (its peak working set)
};

enum class Into { Pipe, File };

// One whole run of a program: from CreateProcessW until it has ended and
// its output, into a pipe, has been read to the end; or into a file, read
// afterwards (untimed).
// With `sampleMemory`, its peak memory is read every 10 ms while it runs.
ProcessRun RunProcess(const std::wstring& program, const std::wstring& arguments,
                      Into into = Into::Pipe, bool sampleMemory = false);

// Wine's (or Windows') own reg.exe.
std::wstring RegProgram();
std::wstring Quoted(const std::wstring& text);

// Marks a place in wineserver's request trace (bench/round-trips.sh): an
// open_key of a key that does not exist, whose name the trace shows.
void Mark(const std::wstring& label);
// The trace names a thread by its id in hex, four digits at least.
std::wstring TraceThread(DWORD id);

}  // namespace volmarin::bench
