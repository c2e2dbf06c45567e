#pragma once

#include "cleanup/CleanupPass.h"
#include "cleanup/FileSystem.h"
#include "cleanup/ProductWords.h"
#include "cleanup/Restore.h"
#include "cleanup/ResultLog.h"

namespace volmarin {

// Saves, before anything is deleted, what a pass with these options would
// try to delete, in a file the registry editor restores: in `folder`, or
// when that is empty in the Documents folder's "Volmarin Backups". The file
// appears whole under its name or not at all, never replacing another.
BackupOutcome BackUp(Registry& registry, const OptionStates& options, FileSystem& files,
                     const Text& folder);

struct BackupChoice {
  bool enabled = true;
  Text folder;  // empty: the Documents folder's "Volmarin Backups"
  // Where the backup goes instead of `folder`, when the run's folder is
  // found and made another way; null: `folder`, made as any folder is.
  BackupFolder* place = nullptr;
};

struct Snapshot;

// The backup of a clean-up and its line ("Backup: " with the file's path,
// none when there is nothing to save), read as the pass will delete it:
// what the reading found is in `read`, its keys still open there. False
// when the file cannot be written whole: then one "Backup failed: " line
// says why, and nothing may be deleted.
bool BackUpBeforeDeleting(Registry& registry, const OptionStates& options, FileSystem& files,
                          ResultLog& log, const BackupChoice& backup, Snapshot& read);

// Saves, before a restore of the backup that `feed` gives writes anything,
// every value it would overwrite with another type or other data, as it is
// now, each with its key, every link it would lead elsewhere, with its
// target now, and every key the file names in another casing than the
// registry stores; every key by its stored names, and nothing else: in a
// file named "Ombrelith before restore ...", with the same folder, format
// and guarantees as a clean-up's backup. Restoring that file puts back
// exactly what the restore overwrote. A restore that only creates, or
// writes values over with themselves, has nothing to save. Where the
// restore would be refused, `refusal` gets the reason and nothing is saved.
// With `ground`, what its walk found is kept there for the restore.
BackupOutcome BackUpOverwrites(Registry& registry, const BackupFeed& feed, FileSystem& files,
                               const BackupChoice& backup, Text& refusal,
                               RestoreGround* ground = nullptr);

// A restore as the user starts it: the backup of what it overwrites and its
// line (none when there is nothing to save), then the restore. When that
// backup cannot be written whole, one "Backup failed: " line says why and
// nothing is written. False, with the reason and nothing written, where the
// restore is refused (a link on the way to the product's key).
// With `differs`, the restore reads back what it wrote (RestoreBackup).
bool RestoreAfterBackup(Registry& registry, FileSystem& files, ResultLog& log,
                        const BackupFeed& feed, const BackupChoice& backup, Text& refusal,
                        RestoreDifferences* differs = nullptr);

}  // namespace volmarin
