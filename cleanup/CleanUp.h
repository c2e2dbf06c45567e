#pragma once

#include <vector>

#include "cleanup/CleanupPass.h"

namespace volmarin {

class FileSystem;
struct BackupChoice;

// A clean-up as the user starts it. With a backup: one reading of what the
// chosen options delete, holding its keys, which the backup writes as it
// reads, with its line ("Backup: " with the file's path, none when there is
// nothing to save); then the pass deletes from what was read, only what is
// still as the backup saved it: returned is what changed since and stayed.
// When the backup cannot be written whole, one "Backup failed: " line says
// why and nothing is deleted. Without one, nothing is read first: the pass
// by name deletes what its walk reaches.
std::vector<ChangedItem> RunCleanup(Registry& registry, FileSystem& files, ResultLog& log,
                                    const OptionStates& options, const BackupChoice& backup);

}  // namespace volmarin
