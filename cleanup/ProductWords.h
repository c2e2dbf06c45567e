#pragma once

#include <array>

#include "cleanup/Text.h"

namespace volmarin {

// The product's words that the clean-up, its backup, its restore and both
// programs share, each written once: where the settings are, what a backup
// file says and is called, and how each line of a result begins.

// The key of the product's settings as the registry editor names it, from
// the current user's root; every path below is a part of it.
inline constexpr TextView SettingsKeyLine =
    u"HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith\\Settings";
// The root's name with its separator, which a file's key lines begin with.
inline constexpr TextView RootPrefix = SettingsKeyLine.substr(0, SettingsKeyLine.find(u'\\') + 1);
// Where the product keeps its settings, below the registry's root (the
// current user's key): the key of its settings, and the product's own key
// above it. The names on the way are the path's parts.
inline constexpr TextView SettingsPath = SettingsKeyLine.substr(RootPrefix.size());
// The product's key with its separator: every key of a tree begins with it.
inline constexpr TextView BasePath = SettingsPath.substr(0, SettingsPath.rfind(u'\\') + 1);
inline constexpr TextView ProductKeyPath = BasePath.substr(0, BasePath.size() - 1);
// The product's key from the root, as a backup's key lines begin.
inline constexpr TextView ProductKeyLine = SettingsKeyLine.substr(0, SettingsKeyLine.rfind(u'\\'));

// Why a link on the way to the product's key is not followed.
inline constexpr TextView LinkOnTheWayReason =
    u"a symbolic link, which Volmarin does not follow on the way to Ombrelith's key";

// A backup file: the registry editor's header line, then (after a blank
// line) the comment that says whose it is: a clean-up's, or a restore's of
// what it overwrites.
inline constexpr TextView RegFileHeader = u"Windows Registry Editor Version 5.00";
inline constexpr TextView BackupSignature =
    u"; Ombrelith settings that Volmarin saved before it deleted them.";
inline constexpr TextView RestoreBackupSignature =
    u"; Ombrelith settings that Volmarin saved before a restore overwrote them.";
// What every record's comment line begins with (cleanup/RegFile.h: the grammar).
inline constexpr TextView RecordMarker = u";@volmarin ";

// The escapes inside quotes, the only ones written and the only ones read
// back: each unit with the letter that follows the backslash for it.
struct QuotedEscape {
  char16_t unit;
  char16_t letter;
};
inline constexpr std::array<QuotedEscape, 4> QuotedEscapes{{
    {u'\\', u'\\'},
    {u'"', u'"'},
    {u'\n', u'n'},
    {u'\r', u'r'},
}};

// Where backups go, below Documents (or ProgramData for another user), and
// how a file's name begins: a clean-up's, and a restore's of what it
// overwrites. The time it was saved follows.
inline constexpr TextView BackupFolderName = u"Volmarin Backups";
inline constexpr TextView BackupNameStart = u"Ombrelith ";
inline constexpr TextView RestoreBackupNameStart = u"Ombrelith before restore ";
inline constexpr TextView BackupNameEnd = u".reg";

// How each line of a clean-up's or a restore's result begins.
inline constexpr TextView DeletedPrefix = u"Deleted: ";
inline constexpr TextView FailedPrefix = u"Failed: ";
inline constexpr TextView ExceptionPrefix = u"Exception: ";
inline constexpr TextView BackupPrefix = u"Backup: ";
inline constexpr TextView BackupFailedPrefix = u"Backup failed: ";
inline constexpr TextView RestoredPrefix = u"Restored: ";
inline constexpr TextView RestoringPrefix = u"Restoring: ";
inline constexpr TextView BusyPrefix = u"Busy: ";
inline constexpr TextView WaitingPrefix = u"Waiting: ";

}  // namespace volmarin
