#include "cleanup/CleanUp.h"

#include "cleanup/Backup.h"
#include "cleanup/Snapshot.h"

namespace volmarin {

std::vector<ChangedItem> RunCleanup(Registry& registry, FileSystem& files, ResultLog& log,
                                    const OptionStates& options, const BackupChoice& backup) {
  // With a backup, one walk: what it reads stays open, and the pass deletes
  // through it once the file has its name. Without one, nothing is read
  // first: the walk deletes what it reaches.
  Snapshot read;
  if (backup.enabled && !BackUpBeforeDeleting(registry, options, files, log, backup, read)) {
    return {};
  }
  return DeleteInTurn(registry, log, options, backup.enabled ? &read : nullptr);
}

}  // namespace volmarin
