/*
 * Ties a registry and a backup file into one feed, which the checks and the restore share, so each
 * walk reads the file anew under the same case rule and root name.
 */
#include "cleanup/RestoreRun.h"

namespace volmarin {

RestoreRun::RestoreRun(Registry& registry, BackupSource& file)
    : registry_(registry),
      file_(file),
      hive_(registry.RootName()),
      feed_(FeedOf(file, registry.Names(), hive_)) {}

bool RestoreRun::ReadFile(BackupRefusal& refusal) {
  // The null sink means no key or value is handed on; this pass yields only counts_ or the
  // refusal.
  return ReadBackup(file_, registry_.Names(), hive_, nullptr, counts_, refusal);
}

RestoreCheck RestoreRun::Check(RestorePreview& preview) {
  return CheckBackup(registry_, feed_, preview);
}

RestoreCheck RestoreRun::Check() { return CheckBackup(registry_, feed_); }

bool RestoreRun::Restore(FileSystem& files, ResultLog& log, const Text& fileName,
                         const BackupChoice& backup, RestoreDifferences* differs, Text& refusal) {
  RestoreLog lines(log, fileName);
  return RestoreAfterBackup(registry_, files, lines, feed_, backup, refusal, differs);
}

}  // namespace volmarin
