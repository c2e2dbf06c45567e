#pragma once

#include "cleanup/FileSystem.h"
#include "cleanup/Registry.h"
#include "cleanup/ResultLog.h"
#include "cli/CommandLine.h"
#include "cli/ConsoleWords.h"

namespace volmarin::cli {

// Where the program's text goes; each piece ends its own lines.
class OutputStream {
 public:
  OutputStream() = default;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  virtual ~OutputStream() = default;

  virtual void Write(TextView text) = 0;
  // What was written reaches its reader now.
  virtual void Flush() {}
  // Empty while everything written so far could be handed on; once a piece
  // could not (a full disk, a closed handle, a pipe nobody reads), why, in
  // the system's words. From then on nothing more is written.
  virtual const Text& WhyLost() const = 0;
};

// Whether a line of either stream could not be written: a command that
// meets it stops before its next change.
bool OutputLost(const OutputStream& out, const OutputStream& err);

// The exit code of a run that has ended: both streams flushed, and when a
// line of either could not be written, the loss named in one line on the
// other (as a JSON object on standard output with `json`), if that still
// works, and ExceptionLine whatever the command's code was.
int EndOfRun(int code, OutputStream& out, OutputStream& err, bool json);

// A JSON string: every name exact, an unpaired surrogate or a control
// character as its \uXXXX escape, everything else as it is.
Text JsonString(TextView text);
// "NAME":"VALUE", the value as a JSON string.
Text JsonField(TextView name, TextView value);
// A JSON object that names first the user whose settings it concerns (the
// SID), then holds `fields`: "name":value pairs joined by commas.
Text UserObject(TextView user, const Text& fields);
// One event as a JSON object, on no line of its own; a value's object names
// the key the value is in, `valueKey`.
Text EventJson(TextView user, const ResultEvent& event, TextView valueKey);
// {"user":USER,"result":RESULT,"kind":"key"|"value",("key":KEY,)"name":NAME(,"reason":WHY)}
Text ItemJson(TextView user, TextView result, ItemKind item, TextView name, TextView valueKey,
              TextView because = {});

// A restore's last object for a user, and that of its --check.
Text RestoreSummary(TextView user, std::size_t restored, std::size_t failed, std::size_t notAsSaved,
                    int exitCode);
Text CheckSummary(TextView user, std::size_t create, std::size_t overwrite, std::size_t fail,
                  std::size_t backupValues);

// The last object for a user whose settings were not reached (not signed
// in, or a hive that cannot be opened): the command's summary with nothing
// done, the user's settings counted as one that cannot be read where the
// summary counts those, and `exitCode`, what the user adds to the run's.
Text UnreachedSummary(const Command& command, TextView user, int exitCode);

// The first line each command writes on standard error, so that runs
// appended to one log can be told apart: "Started: 2026-12-16T09:05:07+01:00,
// volmarin-cli 1.1.0", followed by whose settings it reads.
Text StartedLine(const LocalTime& time, int minutesEastOfUtc, TextView version);
// The local time's distance from UTC, given the same moment as seconds since
// 1601-01-01 UTC (as Windows counts), read a moment apart.
int MinutesEastOfUtc(const LocalTime& local, long long utcSecondsSince1601);

// Names what `clean` with the same options would delete now, in its order,
// and what it cannot read, and counts both per option on `err` (none once
// a line cannot be written: ExceptionLine). Changes nothing; reads names
// and types only. `user` (a SID) is whose registry it
// is, for the JSON objects.
int RunPreview(Registry& registry, const Command& command, OutputStream& out, OutputStream& err,
               TextView user);

// The clean-up, its backup first: the window's lines (or JSON objects) on
// `out`, each flushed before the next deletion is tried; once one cannot be
// written, nothing more is deleted and it returns ExceptionLine at once,
// the backup whole in its place. Otherwise it looks again
// at everything the options delete: what is still there or cannot be read
// is named on `err`, with a summary, and decides the exit code. The backup
// goes to `place` when the run has a folder of its own.
int RunClean(Registry& registry, FileSystem& files, const Command& command, OutputStream& out,
             OutputStream& err, TextView user, BackupFolder* place = nullptr);

}  // namespace volmarin::cli
