#pragma once

#include <cstdint>
#include <vector>

#include "cli/Commands.h"

namespace volmarin::cli {

// The file was refused and nothing was written.
inline constexpr int FileRefused = 5;

// "restore FILE [--json] [--check] [--no-backup] [--backup-dir DIR]", the
// arguments after the program's name.
ParsedCommandLine ParseRestoreCommandLine(const std::vector<Text>& arguments);

// Reads the whole backup first, saves what it would overwrite with another
// type or other data (unless --no-backup), then puts it back (or, with
// --check, lists what it would create and overwrite and says what it would
// save, changing nothing): one line per key and value on `out`, "Backup: "
// first when there was something to save, a summary or the reason for
// refusing it on `err`.
int RunRestore(Registry& registry, FileSystem& files, const std::vector<std::uint8_t>& file,
               const Command& command, OutputStream& out, OutputStream& err);

}  // namespace volmarin::cli
