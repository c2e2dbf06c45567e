#include "cli/CommandLine.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "cleanup/ResultLog.h"
#include "cli/ConsoleWords.h"
#include "cli/RestoreCommand.h"

namespace volmarin::cli {
namespace {

bool IsHelpFlag(TextView lowered) {
  return std::find(std::begin(HelpFlags), std::end(HelpFlags), lowered) != std::end(HelpFlags);
}

bool IsFlag(TextView argument) {
  return argument.starts_with(u"-") || IsHelpFlag(AsciiLowered(argument));
}

ParsedCommandLine Error(const std::string& message) { return {std::nullopt, message}; }

// An argument in a message: its control characters as pictures, so that the
// message stays one line and no argument can forge another.
std::string Quoted(TextView text) { return "\"" + Utf8FromText(VisibleText(text)) + "\""; }

// Names joined as a sentence lists them: "a", "a and b", "a, b and c".
Text Listed(std::span<const TextView> names, TextView suffix, TextView last) {
  Text listed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listed += i + 1 == names.size() ? Text(last) : Text(u", ");
    listed += Text(names[i]) + Text(suffix);
  }
  return listed;
}

// What an option removes, in the help's words.
Text Removes(const CleanupOptionRow& row) {
  if (row.RemovesTree()) return u"the key " + Text(row.Tree()) + u" with everything below it";
  if (row.RemovesListedValues()) {
    return u"the values of Settings not named " + Listed(row.KeptPrefixes(), u"...", u" or ");
  }
  const std::span<const TextView> names = row.ValueNames();
  return Text(names.size() == 1 ? u"the value " : u"the values ") + Listed(names, u"", u" and ") +
         u" of Settings";
}

// The help's lines for the options: each option's word, what it removes
// and, where the line leaves room, the window's name for it.
Text OptionLines() {
  constexpr std::size_t kWordWidth = 14;
  constexpr std::size_t kRemovesWidth = 42;
  const auto line = [](TextView word, const Text& removes) {
    return u"  " + Text(word) + Text(kWordWidth - word.size(), u' ') + removes;
  };
  Text lines;
  for (const CleanupOptionRow& row : CleanupOptionTable) {
    Text removes = Removes(row);
    if (removes.size() < kRemovesWidth) {
      removes += Text(kRemovesWidth - removes.size(), u' ') + u"(" + Text(row.itemText) + u")";
    }
    lines += line(row.consoleName, removes) + u"\r\n";
  }
  constexpr TextView kCounts[] = {u"one",   u"two",   u"three", u"four", u"five",   u"six",
                                  u"seven", u"eight", u"nine",  u"ten",  u"eleven", u"twelve"};
  static_assert(CleanupOptionCount <= static_cast<int>(std::size(kCounts)));
  lines += line(u"all", u"all " + Text(kCounts[CleanupOptionCount - 1])) + u"\r\n";
  return lines;
}

// A line's prefix as the help names it, without the space after its colon.
Text Word(TextView prefix) { return Text(prefix.substr(0, prefix.size() - 1)); }

// An exit code as the help lists it, indented.
Text Code(ExitCode code) { return u"  " + Text(1, static_cast<char16_t>(u'0' + code)); }

// The codes that a run over several users picks from: "4, 3, 1, 0".
Text MostSeriousFirst() {
  Text codes;
  for (auto code = SeverityOrder.rbegin(); code != SeverityOrder.rend(); ++code) {
    if (!codes.empty()) codes += u", ";
    codes += static_cast<char16_t>(u'0' + *code);
  }
  return codes;
}

}  // namespace

bool IsUserHiveName(TextView name) {
  TextView rest;
  if (name.starts_with(u"S-1-5-21-")) {
    rest = name.substr(9);
  } else if (name.starts_with(u"S-1-12-1-")) {
    rest = name.substr(9);
  } else {
    return false;
  }
  // Numbers between single dashes, one at least.
  bool digit = false;
  for (const char16_t unit : rest) {
    if (unit >= u'0' && unit <= u'9') {
      digit = true;
    } else if (unit == u'-' && digit) {
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

bool IsOnceTag(TextView tag) {
  constexpr std::size_t kLongestTag = 64;
  if (tag.empty() || tag.size() > kLongestTag || tag.back() == u'.') return false;
  return std::all_of(tag.begin(), tag.end(), [](char16_t unit) {
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
           (unit >= u'0' && unit <= u'9') || unit == u'-' || unit == u'_' || unit == u'.';
  });
}

std::optional<std::string> TakeUser(const std::vector<Text>& arguments, std::size_t& i,
                                    Text& user) {
  const Text word = AsciiLowered(arguments[i]);
  if (word.starts_with(u"--user=")) {
    user = arguments[i].substr(TextView(u"--user=").size());
  } else if (i + 1 < arguments.size()) {
    user = arguments[++i];
  } else {
    user.clear();
  }
  if (user.empty()) return "--user needs a user's SID (S-1-5-21-... or S-1-12-1-...)";
  if (user.front() == u's') user.front() = u'S';
  if (!IsUserHiveName(user)) {
    return "--user " + Quoted(user) +
           " names no user: it takes a user's SID (S-1-5-21-... or S-1-12-1-...), as "
           "HKEY_USERS names the user's hive";
  }
  return std::nullopt;
}

ParsedCommandLine ParseCommandLine(const std::vector<Text>& arguments) {
  for (const Text& argument : arguments) {
    const Text flag = AsciiLowered(argument);
    if (IsHelpFlag(flag)) return {Command{}, {}};
    if (flag == u"--version") {
      Command version;
      version.kind = CommandKind::Version;
      return {version, {}};
    }
  }
  // No name or folder holds a quotation mark; one that arrives comes from
  // cmd's rule that a backslash before a closing quote keeps the quote.
  for (const Text& argument : arguments) {
    if (argument.find(u'"') != Text::npos) {
      return Error("the argument " + Quoted(argument) +
                   " holds a quotation mark: cmd's \\\" trap, where a backslash just before a "
                   "closing quote (\"C:\\My Backups\\\") keeps the quote and swallows the next "
                   "arguments; leave out that last backslash");
    }
  }
  // The command is the first word that is neither a flag nor a flag's value.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const Text word = AsciiLowered(arguments[i]);
    if (word == u"--user" || word == u"--backup-dir" || word == u"--once") {
      ++i;
    } else if (!IsFlag(arguments[i])) {
      if (word == u"restore") return ParseRestoreCommandLine(arguments);
      if (word == HelpCommand) return {Command{}, {}};
      break;
    }
  }
  Command command;
  bool haveCommand = false;
  bool anyOption = false;
  bool backupFolderGiven = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const Text& argument = arguments[i];
    const Text word = AsciiLowered(argument);
    if (IsFlag(argument)) {
      if (word == u"--json") {
        command.json = true;
      } else if (word == u"--exit-code") {
        command.exitCode = true;
      } else if (word == u"--no-backup") {
        command.backup = false;
      } else if (word == u"--backup-dir" || word.starts_with(u"--backup-dir=")) {
        const bool inline_ = word.starts_with(u"--backup-dir=");
        if (!inline_ && i + 1 == arguments.size()) return Error("--backup-dir needs a folder");
        command.backupFolder =
            inline_ ? argument.substr(TextView(u"--backup-dir=").size()) : arguments[++i];
        if (command.backupFolder.empty()) return Error("--backup-dir needs a folder");
        backupFolderGiven = true;
      } else if (word == u"--user" || word.starts_with(u"--user=")) {
        if (const auto error = TakeUser(arguments, i, command.user)) return Error(*error);
      } else if (word == u"--all-users") {
        command.allUsers = true;
      } else if (word == u"--once" || word.starts_with(u"--once=")) {
        const bool inline_ = word.starts_with(u"--once=");
        if (!inline_ && i + 1 == arguments.size()) return Error("--once needs a tag");
        command.once = inline_ ? argument.substr(TextView(u"--once=").size()) : arguments[++i];
        if (!IsOnceTag(command.once)) {
          return Error("--once " + Quoted(command.once) +
                       " is no tag: a tag is 1 to 64 letters, digits, '-', '_' or '.' (A-Z, "
                       "a-z, 0-9), and does not end in '.'");
        }
      } else {
        return Error("unknown flag " + Quoted(argument) + "; the flags are " +
                     Utf8FromText(FlagNames));
      }
      continue;
    }
    if (!haveCommand) {
      if (word == u"preview") {
        command.kind = CommandKind::Preview;
      } else if (word == u"clean") {
        command.kind = CommandKind::Clean;
      } else {
        return Error("unknown command " + Quoted(argument) + "; the commands are " +
                     Utf8FromText(CommandNames) + "; see volmarin-cli --help");
      }
      haveCommand = true;
      continue;
    }
    if (word == u"all") {
      command.options.fill(true);
    } else {
      const auto found =
          std::find_if(std::begin(CleanupOptionTable), std::end(CleanupOptionTable),
                       [&](const CleanupOptionRow& row) { return row.consoleName == word; });
      if (found == std::end(CleanupOptionTable)) {
        Text names;
        for (const CleanupOptionRow& row : CleanupOptionTable) {
          names += Text(row.consoleName) + u", ";
        }
        return Error("unknown option " + Quoted(argument) + "; the options are " +
                     Utf8FromText(names) + "all");
      }
      command.options[static_cast<std::size_t>(found - std::begin(CleanupOptionTable))] = true;
    }
    anyOption = true;
  }
  if (!haveCommand) {
    return Error("no command given: the commands are " + Utf8FromText(CommandNames) +
                 "; see volmarin-cli --help");
  }
  if (!anyOption) {
    return Error("no option given: name what to remove (or all); see volmarin-cli --help");
  }
  const bool preview = command.kind == CommandKind::Preview;
  if (preview && (!command.backup || backupFolderGiven)) {
    return Error(
        "preview changes nothing and saves no backup: --no-backup and --backup-dir "
        "belong to clean");
  }
  if (!preview && command.exitCode) return Error("--exit-code belongs to preview");
  if (!command.backup && backupFolderGiven) {
    return Error("--no-backup and --backup-dir contradict each other");
  }
  if (command.allUsers && !command.user.empty()) {
    return Error("--user and --all-users contradict each other: name one user, or all");
  }
  return {command, {}};
}

Text HelpText() {
  return u"Usage: volmarin-cli preview OPTION... [--json] [--exit-code] [ACCOUNT]\r\n"
         u"                                      [--once TAG]\r\n"
         u"       volmarin-cli clean OPTION... [--no-backup] [--backup-dir DIR] [--json]\r\n"
         u"                                    [ACCOUNT] [--once TAG]\r\n"
         u"       volmarin-cli restore FILE [--check] [--no-backup] [--backup-dir DIR]\r\n"
         u"                            [--json] [--user SID]\r\n"
         u"       volmarin-cli help | --help | -h | /h | -? | /?\r\n"
         u"       volmarin-cli --version\r\n"
         u"\r\n"
         u"Removes Ombrelith's settings from the current user's registry\r\n"
         u"(" +
         Text(ProductKeyLine) +
         u"), as Volmarin does, or\r\n"
         u"from another signed-in user's (HKEY_USERS\\SID\\...).\r\n"
         u"\r\n"
         u"Commands:\r\n"
         u"  preview  Names every key and value that clean would delete now, in the\r\n"
         u"           order clean deletes them, and each it cannot read (\"Cannot\r\n"
         u"           read: NAME\"); changes nothing. Counts go to stderr.\r\n"
         u"  clean    Saves a backup, then deletes and prints one line per deletion,\r\n"
         u"           as Volmarin's log does, each before the next deletion. Asks\r\n"
         u"           nothing: the command is the confirmation. Then it looks again\r\n"
         u"           and names on stderr what is still there or cannot be read.\r\n"
         u"  restore  Puts back a backup that clean or Volmarin saved, exactly, and\r\n"
         u"           prints one line per key and value. Creates what is missing and\r\n"
         u"           overwrites values of the same name; deletes nothing; then reads\r\n"
         u"           back each and names on stderr what is not as saved. What it\r\n"
         u"           overwrites with another type or other data is first saved in a\r\n"
         u"           backup of its own (\"" +
         Text(RestoreBackupNameStart) +
         u"...\"), which\r\n"
         u"           restore puts back in turn. With --check, lists what it would\r\n"
         u"           create, overwrite or fail, and how many values it would save,\r\n"
         u"           instead.\r\n"
         u"\r\n"
         u"Options (at least one; any order and case; run in Volmarin's order):\r\n" +
         OptionLines() +
         u"\r\n"
         u"Flags:\r\n"
         u"  --json          one JSON object per line instead of text, names exact,\r\n"
         u"                  each with the \"user\" whose settings it concerns\r\n"
         u"  --exit-code     preview: exit 1 when something would be deleted or cannot\r\n"
         u"                  be read, else 0\r\n"
         u"  --no-backup     clean: delete without saving a backup first; restore:\r\n"
         u"                  overwrite without saving what it overwrites\r\n"
         u"  --backup-dir D  clean, restore: save the backup in folder D (a relative\r\n"
         u"                  one is taken from the working folder) instead of\r\n"
         u"                  Documents\\" +
         Text(BackupFolderName) +
         u"; for another user, in D\\SID\r\n"
         u"  --once TAG      clean: each user once under TAG (1-64 letters, digits, -, _\r\n"
         u"                  or .): a user whose clean-up leaves nothing of what was\r\n"
         u"                  chosen is recorded (\"" +
         Word(RecordedAsCleanedPrefix) +
         u"\"), and left\r\n"
         u"                  alone by every later clean --once TAG (\"" +
         Word(AlreadyCleanedPrefix) +
         u"\r\n"
         u"                  SID (NAME), DATE\", exit 0). For --user and --all-users the\r\n"
         u"                  records are %ProgramData%\\" +
         Text(BackupFolderName) + u"\\" + Text(OnceFolderName) +
         u"\\TAG\\SID,\r\n"
         u"                  else in Documents\\" +
         Text(BackupFolderName) + u"\\" + Text(OnceFolderName) +
         u"\\TAG.\r\n"
         u"                  preview: exit 0 only when every user is recorded (with\r\n"
         u"                  --all-users, every user of the machine's profile list,\r\n"
         u"                  signed in or not), else 1, each named (\"" +
         Word(NotCleanedYetPrefix) +
         u"\r\n"
         u"                  SID (NAME)\"); the users signed in are previewed as ever\r\n"
         u"\r\n"
         u"ACCOUNT (for SYSTEM and other services, which have no user's registry):\r\n"
         u"  --user SID      the signed-in user of that SID (S-1-5-21-... or\r\n"
         u"                  S-1-12-1-...): HKEY_USERS\\SID; the backup goes to\r\n"
         u"                  %ProgramData%\\" +
         Text(BackupFolderName) +
         u"\\SID, which that user reads\r\n"
         u"  --all-users     every signed-in user, one after another, each user's lines\r\n"
         u"                  after a \"" +
         Text(UserPrefix) +
         u"SID (NAME)\" line; a user who is not signed\r\n"
         u"                  in is left alone and named on stderr (\"" +
         Text(NotSignedInPrefix) +
         u"SID\")\r\n"
         u"\r\n"
         u"Exit codes (over several users, the most serious: " +
         MostSeriousFirst() + u"):\r\n" + Code(NothingLeft) +
         u"  clean: none of what the options delete is there afterwards (gone, or\r\n"
         u"     never there); preview --exit-code: nothing would be deleted"
         u"\r\n" +
         Code(SomethingLeft) +
         u"  clean: some of it is still there, changed since the backup or\r\n"
         u"     cannot be read, each named on stderr, or the user named by --user\r\n"
         u"     is not signed in, or --once's record could not be written;\r\n"
         u"     preview --exit-code: something would be deleted or cannot be read;\r\n"
         u"     preview --once: a user is not recorded, or the record cannot be\r\n"
         u"     told; restore: some of the file is not as saved, each named\r\n" +
         Code(UsageError) +
         u"  usage error, or run as a service or any account that is no user's\r\n"
         u"     without --user or --all-users; nothing was opened or changed\r\n" +
         Code(BackupNotWritten) +
         u"  the backup could not be written, or another clean-up of the same\r\n"
         u"     settings held the turn (" +
         Word(BusyPrefix) +
         u"), or --once cannot tell whether the\r\n"
         u"     user was cleaned (its folder is a link or not the Administrators');\r\n"
         u"     nothing was deleted (restore: nothing was written)\r\n" +
         Code(ExceptionLine) + u"  an \"" + Text(ExceptionPrefix) +
         u"\" line, or a line of stdout or stderr could not be\r\n"
         u"     written (full disk, closed handle, a pipe nobody reads): it stopped\r\n"
         u"     there, changing nothing after it, and says so on the other stream\r\n" +
         Code(FileRefused) +
         u"  restore: the file was refused (not a whole backup of Ombrelith's\r\n"
         u"     settings), or a key on the way to Ombrelith's is a link; nothing\r\n"
         u"     was written\r\n"
         u"\r\n" +
         Word(StartedPrefix) +
         u" on stderr names whose settings are read. Restore a backup with:\r\n"
         u"volmarin-cli restore \"FILE\" (as SYSTEM: --user SID)\r\n";
}

}  // namespace volmarin::cli
