#pragma once

#include <vector>

#include "cleanup/CleanupOptions.h"
#include "cleanup/Registry.h"
#include "cleanup/ResultLog.h"

namespace volmarin {

struct Selection;
struct HeldKeys;
enum class ReadChecks;

// What a clean-up with a backup left because it no longer held what the
// backup saved of it: a key by its path, a value of Settings by its name.
struct ChangedItem {
  ItemKind item = ItemKind::Key;
  Text name;
  friend bool operator==(const ChangedItem&, const ChangedItem&) = default;
};

// The pass after a reading that held its keys open (SelectionReading::hold):
// it deletes what the reading found through the keys it left open, reading
// nothing again, with the lines of the pass. With ReadChecks::AsRead (a
// backup holds what was read), only what is still as the reading found it
// goes: a key or value that changed since gets its "Failed: " line, stays,
// and is returned, and what the reading did not find is not deleted.
// Without, what the reading did not hold goes by name, as it is now. Once
// the log must stop, nothing more is deleted.
std::vector<ChangedItem> RunCleanupPass(Registry& registry, ResultLog& log,
                                        const OptionStates& options, const Selection& read,
                                        HeldKeys& held, ReadChecks checks);

class FileSystem;
struct BackupChoice;

// A clean-up as the user starts it: one reading of what the chosen options
// delete, holding its keys, which the backup, when there is one, writes as
// it reads, with its line ("Backup: " with the file's path, none when there
// is nothing to save); then the pass deletes from what was read. When the
// backup cannot be written whole, one "Backup failed: " line says why and
// nothing is deleted. With a backup, only what is still as the backup saved
// it is deleted: returned is what changed since and stayed.
std::vector<ChangedItem> RunCleanup(Registry& registry, FileSystem& files, ResultLog& log,
                                    const OptionStates& options, const BackupChoice& backup);

}  // namespace volmarin
