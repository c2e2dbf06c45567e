#pragma once

// The trees the registry benchmarks work on, below the current user's root:
// building them (never timed), checking what a contender left of them (its
// lines, the tree, its .reg file), and reg.exe's runs over them.

#include <windows.h>

#include <string>
#include <vector>

#include "bench/Timing.h"
#include "cleanup/CleanupPass.h"
#include "cleanup/ResultLog.h"

namespace volmarin::bench {

inline constexpr const wchar_t* kOmbrelithPath = L"Software\\Kavrent Apps\\Ombrelith";
inline constexpr const wchar_t* kSitesPath = L"Software\\Kavrent Apps\\Ombrelith\\Sites";
// The same key as the registry tools name it, and as a backup file writes it.
inline constexpr const wchar_t* kSitesToolPath = L"HKCU\\Software\\Kavrent Apps\\Ombrelith\\Sites";
inline constexpr const wchar_t* kSitesFilePath =
    L"HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith\\Sites";

// --- Building trees -----------------------------------------------------------

// Flat: N children of one key. Three-level: fan-out f with f + f² + f³
// nearest to N. Deep chain: N single keys, each below the last.
enum class Shape { Flat, ThreeLevel, DeepChain };

const char* ShapeName(Shape shape);

// Creates the key (and what is missing above it) with one small REG_DWORD
// value, as a stored setting would have; the caller owns the key.
HKEY CreateKey(HKEY parent, const std::wstring& name);
std::wstring ChildName(int index);
// Creates `levels` levels of `fanOut` children below `parent`; returns how
// many keys it made.
long BuildLevels(HKEY parent, int fanOut, int levels);
// The fan-out whose three levels come nearest to `size` keys.
int ThreeLevelFanOut(long size);
// Builds the tree at `path`; returns its key count, the root key included
// (one result line each).
long BuildTree(const std::wstring& path, Shape shape, long size);
// Every key BuildTree makes, named below `root` as a .reg file names them,
// sorted.
std::vector<std::wstring> TreeKeyLines(const std::wstring& root, Shape shape, long size);

bool KeyExists(const std::wstring& path);

// --- Checking what is left ----------------------------------------------------

std::vector<std::wstring> Lines(const std::wstring& text);

class VectorLog final : public ResultLog {
 public:
  void Report(const ResultEvent& event) override { lines.push_back(ResultLine(event)); }
  std::vector<Text> lines;
};

// Checks that there is one "Deleted: " line per key and nothing else.
void CheckDeletedLines(const std::vector<Text>& lines, long keys);
// Checks that the lines are a backup's line and then one "Deleted: " line
// per key; returns the backup's path.
std::wstring CheckPassLines(const std::vector<std::wstring>& lines, long keys);
// Checks that a .reg file holds exactly these keys, each with its one value;
// returns the file's size in bytes.
long CheckRegFile(const std::wstring& path, const std::vector<std::wstring>& keys,
                  const char* writer);
void RemoveFile(const std::wstring& path);

class SitesOnly final : public OptionStates {
 public:
  bool IsChecked(int option) const override { return option == SitesSetup; }
};

// Where backups go by default, made if missing; reg export writes there too.
std::wstring BackupFolder();
// The one file reg export writes, for every run.
std::wstring ExportFile();

// --- The system's own tools ---------------------------------------------------

// Runs reg.exe as a process and checks that it succeeded.
ProcessRun RunReg(const std::wstring& arguments);
double TimeReg(const std::wstring& arguments);
// reg export of the Sites tree into `file`, replacing it.
ProcessRun RunRegExport(const std::wstring& file);
double TimeRegExport(const std::wstring& file);
double TimeRegDelete();
// RegDeleteTreeW, then RegDeleteKeyW of the key itself; `removedKey` tells
// whether RegDeleteTreeW had removed that too (Windows and Wine may differ).
double MeasureRegDeleteTree(const std::wstring& path, const Measure& measure,
                            bool* removedKey = nullptr);

}  // namespace volmarin::bench
