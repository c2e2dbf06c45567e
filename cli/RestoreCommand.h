#pragma once

#include <cstdint>
#include <vector>

#include "cleanup/RegFileReader.h"
#include "cli/Commands.h"

namespace volmarin::cli {

// The file was refused and nothing was written.
inline constexpr int FileRefused = 5;

// What a restore names on standard error once it has read back what it wrote.
inline constexpr TextView NotAsSavedPrefix = u"Not as saved: ";

// "restore FILE [--json] [--check] [--user SID]", the arguments after the
// program's name.
ParsedCommandLine ParseRestoreCommandLine(const std::vector<Text>& arguments);

// Reads the whole backup first, then puts it back (or, with --check, lists
// what it would create, overwrite or fail to write, changing nothing): one
// line per key and value on `out`, a summary or the reason for refusing it
// on `err`. After a restore it reads back every key and value: the exit
// code is 0 only when all are as the file says, each other one named on
// `err`.
// The file is read in pieces, once to check it whole, then once for each
// walk: memory stays at about its largest value.
// `user` (a SID) is whose registry it is, for the JSON objects.
int RunRestore(Registry& registry, BackupSource& file, const Command& command, OutputStream& out,
               OutputStream& err, TextView user);
int RunRestore(Registry& registry, const std::vector<std::uint8_t>& file, const Command& command,
               OutputStream& out, OutputStream& err, TextView user);

}  // namespace volmarin::cli
