#pragma once

#include "cleanup/Backup.h"
#include "cleanup/RegFileReader.h"
#include "cleanup/Restore.h"

namespace volmarin {

// One restore of a backup file as the user starts it, in the same steps for
// the window and the console program, each showing them its own way: the
// file read whole and checked; then, where one wants to know first, what the
// restore would do; then the backup of what it overwrites and the restore.
// A step that refuses has changed nothing.
class RestoreRun {
 public:
  // `registry` and `file` must outlive it.
  RestoreRun(Registry& registry, BackupSource& file);
  RestoreRun(const RestoreRun&) = delete;
  RestoreRun& operator=(const RestoreRun&) = delete;

  // Reads the whole file and checks it before anything is asked of the
  // registry; false, with why, when it is refused. The steps below are for
  // a file it accepted, which is read again for each walk.
  bool ReadFile(BackupRefusal& refusal);
  // What the accepted file holds.
  const BackupCounts& Counts() const { return counts_; }

  // What the restore would do now, each item told to `preview` when one is
  // given; changes nothing.
  RestoreCheck Check(RestorePreview& preview);
  RestoreCheck Check();

  // The backup of what it overwrites unless `backup` says none, then the
  // restore, with their lines in `log`, which names the file `fileName`
  // (RestoreLog); with `differs`, what it wrote is read back. False, with
  // the reason and nothing written, where the restore is refused.
  bool Restore(FileSystem& files, ResultLog& log, const Text& fileName, const BackupChoice& backup,
               RestoreDifferences* differs, Text& refusal);

 private:
  Registry& registry_;
  BackupSource& file_;
  Text hive_;  // the feed's, so declared before it
  BackupFeed feed_;
  BackupCounts counts_;
};

}  // namespace volmarin
