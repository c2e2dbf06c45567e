#pragma once

// What every benchmark program shares: failures, printing at once, the clock,
// medians, and whole runs of other programs.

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

struct KernelObjectTraits {
  using Handle = HANDLE;
  static Handle None() { return nullptr; }
  static void Close(Handle object) { CloseHandle(object); }
};
using UniqueObject = volmarin::UniqueHandle<KernelObjectTraits>;

struct ProcessRun {
  double seconds = 0;
  DWORD exitCode = 1;
  std::string output;  // standard output and error together, as written
};

enum class Into { Pipe, File };

// One whole run of a program: from CreateProcessW until it has ended and
// its output, into a pipe, has been read to the end; or into a file, read
// afterwards (untimed).
ProcessRun RunProcess(const std::wstring& program, const std::wstring& arguments,
                      Into into = Into::Pipe);

// Wine's (or Windows') own reg.exe.
std::wstring RegProgram();
std::wstring Quoted(const std::wstring& text);

}  // namespace volmarin::bench
