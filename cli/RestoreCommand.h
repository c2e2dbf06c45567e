#pragma once

#include <cstdint>
#include <vector>

#include "cli/Commands.h"

namespace volmarin::cli {

// The file was refused and nothing was written.
inline constexpr int FileRefused = 5;

// "restore FILE [--json] [--check] [--user SID]", the arguments after the
// program's name.
ParsedCommandLine ParseRestoreCommandLine(const std::vector<Text>& arguments);

// Reads the whole backup first, then puts it back (or, with --check, lists
// what it would create and overwrite, changing nothing): one line per key
// and value on `out`, a summary or the reason for refusing it on `err`.
int RunRestore(Registry& registry, const std::vector<std::uint8_t>& file, const Command& command,
               OutputStream& out, OutputStream& err, TextView user);

}  // namespace volmarin::cli
