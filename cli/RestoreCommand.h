#pragma once

#include <cstdint>
#include <vector>

#include "cleanup/RegFileReader.h"
#include "cli/Commands.h"

namespace volmarin::cli {

// Reads the whole backup first, saves what it would overwrite with another
// type or other data (unless --no-backup), then puts it back (or, with
// --check, lists what it would create, overwrite or fail to write and says
// how many values it would save, changing nothing): one line per key and
// value on `out`, "Backup: " first when there was something to save, each
// handed on before the next write (once one cannot be, nothing more is
// written and it returns ExceptionLine at once), a summary or the reason
// for refusing it on `err`. After a restore it reads
// back every key and value: the exit code is 0 only when all are as the
// file says, each other one named on `err`.
// The file is read in pieces, once to check it whole, then once for each
// walk: memory stays at about its largest value.
// `user` (a SID) is whose registry it is, for the JSON objects; the backup
// of what it overwrites goes to `files`' Documents folder unless the command
// names a folder, or to `place` when the run has a folder of its own.
int RunRestore(Registry& registry, FileSystem& files, BackupSource& file, const Command& command,
               OutputStream& out, OutputStream& err, TextView user, BackupFolder* place = nullptr);
int RunRestore(Registry& registry, FileSystem& files, const std::vector<std::uint8_t>& file,
               const Command& command, OutputStream& out, OutputStream& err, TextView user);

}  // namespace volmarin::cli
