#include "cli/CommandLine.h"

#include <algorithm>

#include "cleanup/ResultLog.h"
#include "cli/RestoreCommand.h"

namespace volmarin::cli {
namespace {

char16_t LowerAscii(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

Text Lower(TextView text) {
  Text lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), LowerAscii);
  return lower;
}

bool IsFlag(TextView argument) { return argument.starts_with(u"-") || argument == u"/?"; }

ParsedCommandLine Error(const std::string& message) { return {std::nullopt, message}; }

// An argument in a message: its control characters as pictures, so that the
// message stays one line and no argument can forge another.
std::string Quoted(TextView text) { return "\"" + Utf8FromText(VisibleText(text)) + "\""; }

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<Text>& arguments) {
  for (const Text& argument : arguments) {
    const Text flag = Lower(argument);
    if (flag == u"--help" || flag == u"-h" || flag == u"/?") return {Command{}, {}};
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
  const auto first = std::find_if(arguments.begin(), arguments.end(),
                                  [](const Text& argument) { return !IsFlag(argument); });
  if (first != arguments.end() && Lower(*first) == u"restore") {
    return ParseRestoreCommandLine(arguments);
  }
  Command command;
  bool haveCommand = false;
  bool anyOption = false;
  bool backupFolderGiven = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const Text& argument = arguments[i];
    const Text word = Lower(argument);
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
      } else {
        return Error("unknown flag " + Quoted(argument) + "; see volmarin-cli --help");
      }
      continue;
    }
    if (!haveCommand) {
      if (word == u"preview") {
        command.kind = CommandKind::Preview;
      } else if (word == u"clean") {
        command.kind = CommandKind::Clean;
      } else {
        return Error("unknown command " + Quoted(argument) + "; see volmarin-cli --help");
      }
      haveCommand = true;
      continue;
    }
    if (word == u"all") {
      command.options.fill(true);
    } else {
      const auto found = std::find(OptionNames.begin(), OptionNames.end(), TextView(word));
      if (found == OptionNames.end()) {
        return Error("unknown option " + Quoted(argument) + "; see volmarin-cli --help");
      }
      command.options[static_cast<std::size_t>(found - OptionNames.begin())] = true;
    }
    anyOption = true;
  }
  if (!haveCommand) return Error("no command given; see volmarin-cli --help");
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
  return {command, {}};
}

Text HelpText() {
  return u"Usage: volmarin-cli preview OPTION... [--json] [--exit-code]\r\n"
         u"       volmarin-cli clean OPTION... [--no-backup] [--backup-dir DIR] [--json]\r\n"
         u"       volmarin-cli restore FILE [--check] [--no-backup] [--backup-dir DIR]\r\n"
         u"                            [--json]\r\n"
         u"       volmarin-cli --help | --version\r\n"
         u"\r\n"
         u"Removes Ombrelith's settings from the current user's registry\r\n"
         u"(HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith), as Volmarin does.\r\n"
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
         u"           backup of its own (\"Ombrelith before restore ...\"), which\r\n"
         u"           restore puts back in turn. With --check, lists what it would\r\n"
         u"           create, overwrite or fail, and how many values it would save,\r\n"
         u"           instead.\r\n"
         u"\r\n"
         u"Options (at least one; any order and case; run in Volmarin's order):\r\n"
         u"  toolbar       the key Bars with everything below it     (Toolbar setup)\r\n"
         u"  preferences   the values of Settings not named User... or MainLogDir...\r\n"
         u"  state         the key State with everything below it    (Window State)\r\n"
         u"  sites         the key Sites with everything below it    (Sites setup)\r\n"
         u"  sites-folder  the value MainLogDir of Settings          (Sites folder)\r\n"
         u"  user-data     the values UserP and UserN of Settings    (User data)\r\n"
         u"  all           all six\r\n"
         u"\r\n"
         u"Flags:\r\n"
         u"  --json          one JSON object per line instead of text, names exact\r\n"
         u"  --exit-code     preview: exit 1 when something would be deleted or cannot\r\n"
         u"                  be read, else 0\r\n"
         u"  --no-backup     clean: delete without saving a backup first; restore:\r\n"
         u"                  overwrite without saving what it overwrites\r\n"
         u"  --backup-dir D  clean, restore: save the backup in folder D (a relative\r\n"
         u"                  one is taken from the working folder) instead of\r\n"
         u"                  Documents\\Volmarin Backups\r\n"
         u"\r\n"
         u"Exit codes:\r\n"
         u"  0  clean: none of what the options delete is there afterwards (gone, or\r\n"
         u"     never there); preview --exit-code: nothing would be deleted\r\n"
         u"  1  clean: some of it is still there, changed since the backup or\r\n"
         u"     cannot be read, each named on stderr; preview --exit-code:\r\n"
         u"     something would be deleted or cannot be read; restore: some of the\r\n"
         u"     file is not as saved, each named\r\n"
         u"  2  usage error; nothing was opened or changed\r\n"
         u"  3  the backup could not be written; nothing was deleted (restore:\r\n"
         u"     nothing was written)\r\n"
         u"  4  an \"Exception: \" line\r\n"
         u"  5  restore: the file was refused (not a whole backup of Ombrelith's\r\n"
         u"     settings), or a key on the way to Ombrelith's is a link; nothing\r\n"
         u"     was written\r\n"
         u"\r\n"
         u"It cleans the settings of the user it runs as: run it in that user's\r\n"
         u"context, not as SYSTEM. Restore a backup with: volmarin-cli restore \"FILE\"\r\n";
}

}  // namespace volmarin::cli
