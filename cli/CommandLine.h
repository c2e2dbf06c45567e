#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/CleanupOptions.h"

namespace volmarin::cli {

enum class CommandKind { Help, Version, Preview, Clean, Restore };

struct Command {
  CommandKind kind = CommandKind::Help;
  std::array<bool, CleanupOptionCount> options{};
  bool json = false;
  bool exitCode = false;  // preview: 1 when something would be deleted
  bool backup = true;     // clean
  Text backupFolder;      // clean; empty: the Documents folder's own
  Text file;              // restore: the backup
  bool check = false;     // restore: change nothing
  Text user;              // --user: that account's SID; empty: the caller's own
  bool allUsers = false;  // --all-users: every loaded user's hive
  Text once;              // --once: the tag each user is cleaned once under
};

struct ParsedCommandLine {
  std::optional<Command> command;
  std::string error;  // one line, when there is no command
};

// The arguments after the program's name, exactly as given.
ParsedCommandLine ParseCommandLine(const std::vector<Text>& arguments);

// Whether a key right below HKEY_USERS is a user's own hive: named by a
// local or domain user's SID (S-1-5-21-...) or a cloud one's (S-1-12-1-...),
// digits and dashes alone, so never a "..._Classes" hive, .DEFAULT or a
// service's.
bool IsUserHiveName(TextView name);

// Each spelling of the help, any case: as a flag anywhere, or as the command.
inline constexpr TextView HelpFlags[] = {u"--help", u"-h", u"/h", u"-?", u"/?"};
inline constexpr TextView HelpCommand = u"help";

// What an unknown word is told to choose from.
inline constexpr TextView CommandNames = u"preview, clean, restore, help";
inline constexpr TextView FlagNames =
    u"--json, --exit-code, --no-backup, --backup-dir DIR, --user SID, --all-users, --once TAG, "
    u"--help (or -h, /h, -?, /?), --version";
inline constexpr TextView RestoreFlagNames =
    u"--check, --json, --no-backup, --backup-dir DIR, --user SID";

// The SID --user names, from `--user SID` or `--user=SID` at `i` (moved past
// a separate value); an error when it is missing or names no user's hive.
std::optional<std::string> TakeUser(const std::vector<Text>& arguments, std::size_t& i, Text& user);

// Whether a --once tag is one: 1 to 64 ASCII letters, digits, '-', '_' and
// '.', neither "." nor ".." nor ending in a dot, so that it names one folder
// of its own wherever a path is read.
bool IsOnceTag(TextView tag);

// What --help prints.
Text HelpText();

}  // namespace volmarin::cli
