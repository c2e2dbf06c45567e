#pragma once

#include "cleanup/FileSystem.h"
#include "cleanup/Registry.h"
#include "cleanup/ResultLog.h"
#include "cli/CommandLine.h"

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
};

enum ExitCode : int {
  NothingLeft = 0,       // no line names something that still exists
  SomethingLeft = 1,     // something named in a "Failed: " line still exists
  UsageError = 2,        // nothing was opened or changed
  BackupNotWritten = 3,  // nothing was deleted
  ExceptionLine = 4,
};

// A JSON string: every name exact, an unpaired surrogate or a control
// character as its \uXXXX escape, everything else as it is.
Text JsonString(TextView text);
// One event as a JSON object, on no line of its own.
Text EventJson(const ResultEvent& event);

// Names what `clean` with the same options would delete now, in its order,
// and counts it per option on `err`. Changes nothing; reads only.
int RunPreview(Registry& registry, const Command& command, OutputStream& out, OutputStream& err);

// The clean-up, its backup first: the window's lines (or JSON objects) on
// `out`, a summary on `err`.
int RunClean(Registry& registry, FileSystem& files, const Command& command, OutputStream& out,
             OutputStream& err);

}  // namespace volmarin::cli
