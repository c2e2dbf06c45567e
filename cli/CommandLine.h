#pragma once

#include <array>
#include <optional>
#include <span>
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

// The word that is the help's command, beside its flags.
inline constexpr TextView HelpCommand = u"help";

// What an unknown word is told to choose from.
inline constexpr TextView CommandNames = u"preview, clean, restore, help";

enum class Flag { Check, Json, ExitCode, NoBackup, BackupDir, User, AllUsers, Once, Help, Version };

// The bit of each command that can take a flag.
enum FlagTakers : unsigned { TakenByPreview = 1, TakenByClean = 2, TakenByRestore = 4 };

// Where the help describes a flag: in its list of flags, in the list of
// the accounts, or (none) with the command it belongs to or stands for.
enum class FlagHelp { None, Flags, Account };

// A flag as both parsers take it and the help and the refusals name it.
struct FlagRow {
  Flag flag;
  TextView name;  // any case
  // What follows it, as the next argument or after '='; empty: nothing.
  TextView argument;
  std::span<const TextView> otherSpellings;  // any case, as whole arguments
  // The commands that take it (FlagTakers); none for a flag that is a
  // command of its own wherever it stands.
  unsigned takenBy;
  FlagHelp help;
  // What the help says of it, in pieces; a line ends at '\n'.
  std::span<const TextView> describe;
};

// Every flag, in the order the help and the refusals list them.
std::span<const FlagRow> FlagTable();

// Whether a --once tag is one: 1 to 64 ASCII letters, digits, '-', '_' and
// '.', neither "." nor ".." nor ending in a dot, so that it names one folder
// of its own wherever a path is read.
bool IsOnceTag(TextView tag);

// What --help prints.
Text HelpText();

}  // namespace volmarin::cli
