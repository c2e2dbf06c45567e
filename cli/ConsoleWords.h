#pragma once

#include <array>

#include "cleanup/ProductWords.h"

namespace volmarin::cli {

// The console program's own words beside the product's, each written once:
// its exit codes and how serious each is, and how each of its lines begins.
// The help is composed from them.

enum ExitCode : int {
  NothingLeft = 0,       // none of what the options delete is there afterwards
  SomethingLeft = 1,     // some of it is there, or cannot be looked at
  UsageError = 2,        // nothing was opened or changed
  BackupNotWritten = 3,  // nothing was deleted
  ExceptionLine = 4,     // or a line that could not be written
  FileRefused = 5,       // restore: the file was refused and nothing was written
};

// The codes a run over several users can end with for one of them, from
// the least serious to the most; the run ends with the most serious.
inline constexpr std::array<ExitCode, 4> SeverityOrder{NothingLeft, SomethingLeft, BackupNotWritten,
                                                       ExceptionLine};

// The program's own line on standard error (or, when that cannot be
// written, standard output): a usage error, a failure, a loss of a stream.
inline constexpr TextView ProgramPrefix = u"volmarin-cli: ";
// A restore's line on standard error when it refuses its file.
inline constexpr TextView NothingRestoredPrefix = u"Nothing was restored: ";

// What `clean` names on standard error once it has looked again; `preview`
// names what it cannot read the same way.
inline constexpr TextView StillTherePrefix = u"Still there: ";
inline constexpr TextView ChangedPrefix = u"Changed since the backup: ";
inline constexpr TextView CannotReadPrefix = u"Cannot read: ";
// What a restore names on standard error once it has read back what it wrote.
inline constexpr TextView NotAsSavedPrefix = u"Not as saved: ";
// What a restore's --check says of each key and value.
inline constexpr TextView WouldCreatePrefix = u"Would create: ";
inline constexpr TextView WouldOverwritePrefix = u"Would overwrite: ";
inline constexpr TextView WouldFailPrefix = u"Would fail: ";
// The first line of each command on standard error.
inline constexpr TextView StartedPrefix = u"Started: ";
// A run over several users: each user's lines follow the user's line; a
// user not signed in is named.
inline constexpr TextView UserPrefix = u"User: ";
inline constexpr TextView NotSignedInPrefix = u"Not signed in: ";
// A --once run's lines for a user, and how its record's lines begin: when,
// with which options, under which tag, for whom.
inline constexpr TextView AlreadyCleanedPrefix = u"Already cleaned: ";
inline constexpr TextView NotCleanedYetPrefix = u"Not cleaned yet: ";
inline constexpr TextView RecordedAsCleanedPrefix = u"Recorded as cleaned: ";
inline constexpr TextView NotRecordedAsCleanedPrefix = u"Not recorded as cleaned: ";
inline constexpr TextView CleanedDatePrefix = u"Cleaned: ";
inline constexpr TextView RecordOptionsPrefix = u"Options: ";
inline constexpr TextView RecordTagPrefix = u"Tag: ";
inline constexpr TextView RecordUserPrefix = u"User: ";
// The folder of the --once records, below the backups' folder, one folder
// per tag in it.
inline constexpr TextView OnceFolderName = u"Done";

}  // namespace volmarin::cli
