/*
 * Turns the program's arguments into a Command or a one-line refusal, and writes the help text.
 * One table of flags, kFlags, drives the parsing, the lists in the refusals and the flag sections
 * of the help. ParseCommandLine first looks for the flags that are commands of their own, then for
 * stray quotation marks, then for the command word; restore goes to a parser of its own, while
 * preview and clean share the rest. Both parsers take a flag with TakeFlag, check that the command
 * accepts it, let Apply write it into the Command, and test for contradictions once all arguments
 * are read. Nothing here opens the registry or a file, and the tables are constant, so no state
 * passes from one call to the next.
 */
#include "cli/CommandLine.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "cleanup/ResultLog.h"
#include "cli/ConsoleWords.h"

namespace volmarin::cli {
namespace {

// A line's prefix as the help names it, without the space after its colon.
constexpr TextView Word(TextView prefix) { return prefix.substr(0, prefix.size() - 1); }

constexpr unsigned kEveryCommand = TakenByPreview | TakenByClean | TakenByRestore;
// The parsers test takenBy with &, so this mask of two bits (1 | 2 = 3) lets through a flag that
// only one of the two commands takes. ParseCommandLine has to sort out such a flag once the
// command is known.
constexpr unsigned kPreviewOrClean = TakenByPreview | TakenByClean;
constexpr unsigned kCleanOrRestore = TakenByClean | TakenByRestore;
// Spelled lowers the argument but not the table, so these and the names in kFlags must be written
// in lower case to match at all.
constexpr TextView kHelpSpellings[] = {u"-h", u"/h", u"-?", u"/?"};

// What the help says of each flag it lists, in pieces; a line ends at '\n'.
constexpr TextView kJsonHelp[] = {
    u"one JSON object per line instead of text, names exact,\n"
    u"each with the \"user\" whose settings it concerns"};
constexpr TextView kExitCodeHelp[] = {
    u"preview: exit 1 when something would be deleted or cannot\n"
    u"be read, else 0"};
constexpr TextView kNoBackupHelp[] = {
    u"clean: delete without saving a backup first; restore:\n"
    u"overwrite without saving what it overwrites"};
// FlagLines writes the pieces one straight after another. A shared constant can so stand in the
// middle of a line, and any space or line end around it has to be part of the neighbouring pieces.
constexpr TextView kBackupDirHelp[] = {
    u"clean, restore: save the backup in folder D (a relative\n"
    u"one is taken from the working folder) instead of\n"
    u"Documents\\",
    BackupFolderName, u"; for another user, in D\\SID"};
constexpr TextView kUserHelp[] = {
    u"the signed-in user of that SID (S-1-5-21-... or\n"
    u"S-1-12-1-...): HKEY_USERS\\SID; the backup goes to\n"
    u"%ProgramData%\\",
    BackupFolderName, u"\\SID, which that user reads"};
constexpr TextView kAllUsersHelp[] = {
    u"every signed-in user, one after another, each user's lines\n"
    u"after a \"",
    UserPrefix,
    u"SID (NAME)\" line; a user who is not signed\n"
    u"in is left alone and named on stderr (\"",
    NotSignedInPrefix, u"SID\")"};
constexpr TextView kOnceHelp[] = {
    u"clean: each user once under TAG (1-64 letters, digits, -, _\n"
    u"or .): a user whose clean-up leaves nothing of what was\n"
    u"chosen is recorded (\"",
    Word(RecordedAsCleanedPrefix),
    u"\"), and left\n"
    u"alone by every later clean --once TAG (\"",
    Word(AlreadyCleanedPrefix),
    u"\n"
    u"SID (NAME), DATE\", exit 0). For --user and --all-users the\n"
    u"records are %ProgramData%\\",
    BackupFolderName,
    u"\\",
    OnceFolderName,
    u"\\TAG\\SID,\n"
    u"else in Documents\\",
    BackupFolderName,
    u"\\",
    OnceFolderName,
    u"\\TAG.\n"
    u"preview: exit 0 only when every user is recorded (with\n"
    u"--all-users, every user of the machine's profile list,\n"
    u"signed in or not), else 1, each named (\"",
    Word(NotCleanedYetPrefix),
    u"\n"
    u"SID (NAME)\"); the users signed in are previewed as ever"};

// In the order of Flag.
constexpr FlagRow kFlags[] = {
    // The flag, its argument, other spellings, who takes it, where and what the help says.
    {Flag::Check, u"--check", {}, {}, TakenByRestore, FlagHelp::None, {}},
    {Flag::Json, u"--json", {}, {}, kEveryCommand, FlagHelp::Flags, kJsonHelp},
    {Flag::ExitCode, u"--exit-code", {}, {}, TakenByPreview, FlagHelp::Flags, kExitCodeHelp},
    {Flag::NoBackup, u"--no-backup", {}, {}, kCleanOrRestore, FlagHelp::Flags, kNoBackupHelp},
    {Flag::BackupDir,
     u"--backup-dir",
     u"DIR",
     {},
     kCleanOrRestore,
     FlagHelp::Flags,
     kBackupDirHelp},
    {Flag::User, u"--user", u"SID", {}, kEveryCommand, FlagHelp::Account, kUserHelp},
    {Flag::AllUsers, u"--all-users", {}, {}, kPreviewOrClean, FlagHelp::Account, kAllUsersHelp},
    {Flag::Once, u"--once", u"TAG", {}, kPreviewOrClean, FlagHelp::Flags, kOnceHelp},
    {Flag::Help, u"--help", {}, kHelpSpellings, 0, FlagHelp::None, {}},
    {Flag::Version, u"--version", {}, {}, 0, FlagHelp::None, {}},
};

// Checks while compiling that row i describes the flag whose value is i, which Row relies on when
// it indexes the table. It walks the rows, not the enumerators, so a new Flag needs its row at the
// matching place in the table.
constexpr bool InTheOrderOfFlag() {
  for (std::size_t i = 0; i < std::size(kFlags); ++i) {
    if (kFlags[i].flag != static_cast<Flag>(i)) return false;
  }
  return true;
}
static_assert(InTheOrderOfFlag());

// An index rather than a search; the assertion above keeps the row and the flag in step.
const FlagRow& Row(Flag flag) { return kFlags[static_cast<std::size_t>(flag)]; }

// The flag an argument spells, any case, as a whole.
const FlagRow* Spelled(TextView argument) {
  // Only the copy used for comparing is lowered. An argument that carries its value, such as
  // "--user=S-1-5-21-7", equals no name and is found by TakeFlag instead.
  const Text word = AsciiLowered(argument);
  for (const FlagRow& row : kFlags) {
    if (word == row.name || std::find(row.otherSpellings.begin(), row.otherSpellings.end(), word) !=
                                row.otherSpellings.end()) {
      return &row;
    }
  }
  return nullptr;
}

// A leading dash is enough, even when no flag has the name, so that a mistyped "--jsno" is refused
// as a flag and not taken for a command or an option. Spelled adds the spellings that begin with a
// slash, "/h" and "/?".
bool IsFlag(TextView argument) { return argument.starts_with(u"-") || Spelled(argument); }

// A flag as the arguments give it.
struct GivenFlag {
  const FlagRow* row = nullptr;  // null: no flag has its name
  bool hasValue = false;         // false: the argument it takes is missing
  Text value;
};

// The flag at `i` with the argument it takes: the next one (moving `i` past
// it), or what follows its '='.
GivenFlag TakeFlag(const std::vector<Text>& arguments, std::size_t& i) {
  if (const FlagRow* row = Spelled(arguments[i])) {
    // A flag that takes no argument and one that stands last without its argument give the same
    // result here; Apply tells them apart by the flag. `i` stays where it is.
    if (row->argument.empty() || i + 1 == arguments.size()) return {row, false, {}};
    // The next argument is the value whatever it begins with. Moving `i` here keeps the caller's
    // loop from reading the value again as a word.
    return {row, true, arguments[++i]};
  }
  // Lowered to compare the name only; the value is cut from the argument as given, so its case
  // survives. "--BACKUP-DIR=C:\Temp" matches a name of 12 characters, and the value starts at 13:
  // "C:\Temp".
  const Text word = AsciiLowered(arguments[i]);
  for (const FlagRow& row : kFlags) {
    // A flag without an argument does not match, so "--json=1" ends as an unknown flag. "--once="
    // does match and gives a value that is present but empty.
    if (!row.argument.empty() && word.starts_with(row.name) &&
        word.substr(row.name.size()).starts_with(u"=")) {
      return {&row, true, arguments[i].substr(row.name.size() + 1)};
    }
  }
  return {};
}

// A flag as the help and the refusals name it, with its argument.
Text Named(const FlagRow& row) {
  return Text(row.name) + (row.argument.empty() ? Text() : u" " + Text(row.argument));
}

// What the commands of `takers` take, as a refusal lists it; with
// `commandsToo`, the flags that are commands of their own as well.
std::string FlagNames(unsigned takers, bool commandsToo) {
  Text names;
  for (const FlagRow& row : kFlags) {
    // The flags that are commands of their own have no taker bits and fail the mask test whatever
    // `takers` is, so commandsToo has to admit them separately.
    if ((row.takenBy & takers) == 0 && !(commandsToo && row.takenBy == 0)) continue;
    if (!names.empty()) names += u", ";
    names += Named(row);
    // The help flag becomes "--help (or -h, /h, -?, /?)": the first spelling opens the bracket,
    // the others follow a comma, and the bracket is closed only if there was a spelling to open
    // it.
    for (std::size_t i = 0; i < row.otherSpellings.size(); ++i) {
      names += (i == 0 ? Text(u" (or ") : Text(u", ")) + Text(row.otherSpellings[i]);
    }
    if (!row.otherSpellings.empty()) names += u')';
  }
  return Utf8FromText(names);
}

ParsedCommandLine Error(const std::string& message) { return {std::nullopt, message}; }

// An argument in a message: its control characters as pictures, so that the
// message stays one line and no argument can forge another.
std::string Quoted(TextView text) { return "\"" + Utf8FromText(VisibleText(text)) + "\""; }

// What a flag does to the command, the same for every command that takes
// it; an error when its argument is missing or is none it takes. A missing
// folder is for each parser to refuse.
std::optional<std::string> Apply(const GivenFlag& given, Command& command) {
  // given.row must not be null; both parsers refuse an unknown flag before they call this. A flag
  // given twice is applied twice, so the later value replaces the earlier one.
  switch (given.row->flag) {
    case Flag::Check:
      command.check = true;
      break;
    case Flag::Json:
      command.json = true;
      break;
    case Flag::ExitCode:
      command.exitCode = true;
      break;
    case Flag::NoBackup:
      command.backup = false;
      break;
    case Flag::BackupDir:
      if (given.hasValue) command.backupFolder = given.value;
      break;
    case Flag::User:
      // When the argument is missing the value is empty too, so the one test below covers "--user"
      // at the end and "--user=" alike.
      command.user = given.value;
      if (command.user.empty()) return "--user needs a user's SID (S-1-5-21-... or S-1-12-1-...)";
      // IsUserHiveName compares its prefixes exactly, so a SID typed as "s-1-5-21-7" is given its
      // capital before the test, and is kept in that form.
      if (command.user.front() == u's') command.user.front() = u'S';
      if (!IsUserHiveName(command.user)) {
        return "--user " + Quoted(command.user) +
               " names no user: it takes a user's SID (S-1-5-21-... or S-1-12-1-...), as "
               "HKEY_USERS names the user's hive";
      }
      break;
    case Flag::AllUsers:
      command.allUsers = true;
      break;
    case Flag::Once:
      // Only a missing argument is caught here; the empty tag of "--once=" is refused by IsOnceTag
      // below.
      if (!given.hasValue) return "--once needs a tag";
      command.once = given.value;
      if (!IsOnceTag(command.once)) {
        return "--once " + Quoted(command.once) +
               " is no tag: a tag is 1 to 64 letters, digits, '-', '_' or '.' (A-Z, a-z, 0-9), "
               "and does not end in '.'";
      }
      break;
    case Flag::Help:
    case Flag::Version:
      break;  // each a command of its own, taken before any other
  }
  return std::nullopt;
}

// "restore FILE [--json] [--check] [--no-backup] [--backup-dir DIR] [--user SID]".
ParsedCommandLine ParseRestoreCommandLine(const std::vector<Text>& arguments) {
  // All arguments are read again from the start, so flags written before the word "restore" count
  // as well. The caller has already found that word to be the first that is neither a flag nor a
  // flag's value.
  Command command;
  command.kind = CommandKind::Restore;
  bool haveWord = false;
  bool haveFile = false;
  bool folderGiven = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // The reference stays on the flag while TakeFlag moves `i` on to its value, so a refusal below
    // quotes the flag and not the value.
    const Text& argument = arguments[i];
    // A dash alone decides here, because the spellings with a slash belong to the help and were
    // taken by ParseCommandLine. A backup whose name begins with a dash therefore needs a path
    // before it, such as ".\-old".
    if (argument.starts_with(u"-")) {
      const GivenFlag given = TakeFlag(arguments, i);
      // Tested before the general refusal, which would also catch this flag since restore's bit is
      // not set for it, but would not tell the user to name one account.
      if (given.row && given.row->flag == Flag::AllUsers) {
        return Error(
            "a backup is one user's: restore it into that user's registry with --user SID, "
            "not --all-users");
      }
      if (!given.row || (given.row->takenBy & TakenByRestore) == 0) {
        return Error("restore takes only " + FlagNames(TakenByRestore, false) + ", not " +
                     Quoted(argument) + "; see volmarin-cli --help");
      }
      if (const auto error = Apply(given, command)) return Error(*error);
      // Remembered apart from the folder itself, since a flag without a folder leaves backupFolder
      // empty, just as no flag does.
      folderGiven = folderGiven || given.row->flag == Flag::BackupDir;
    } else if (!haveWord) {
      haveWord = true;  // the command's own name
    } else if (!haveFile) {
      command.file = argument;
      haveFile = true;
    } else {
      return Error("restore takes one file; see volmarin-cli --help");
    }
  }
  // An argument of "" fills the file's place in the loop above and is refused here together with a
  // missing one.
  if (!haveFile || command.file.empty()) return Error("restore needs the backup file's name");
  if (folderGiven && command.backupFolder.empty()) return Error("--backup-dir needs a folder");
  if (!command.backup && folderGiven) {
    return Error("--no-backup and --backup-dir contradict each other");
  }
  return {command, {}};
}

// Names joined as a sentence lists them: "a", "a and b", "a, b and c".
Text Listed(std::span<const TextView> names, TextView suffix, TextView last) {
  Text listed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name is joined by `last`, the ones between by a comma; a single name gets neither.
    // With the suffix "..." and " or ", the names A, B and C give "A..., B... or C...".
    if (i > 0) listed += i + 1 == names.size() ? Text(last) : Text(u", ");
    listed += Text(names[i]) + Text(suffix);
  }
  return listed;
}

// What an option removes, in the help's words.
Text Removes(const CleanupOptionRow& row) {
  // Three kinds of option are told apart: one that removes a whole key, one that removes all
  // values but those with certain prefixes, and, as the remaining case, one that lists its values
  // by name.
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
  // No console name may be longer than this. The padding is an unsigned subtraction, which for a
  // longer word would wrap round to an enormous count of spaces.
  constexpr std::size_t kWordWidth = 14;
  constexpr std::size_t kRemovesWidth = 42;
  const auto line = [](TextView word, const Text& removes) {
    return u"  " + Text(word) + Text(kWordWidth - word.size(), u' ') + removes;
  };
  Text lines;
  for (const CleanupOptionRow& row : CleanupOptionTable) {
    Text removes = Removes(row);
    // Strictly less, so that at least one space stays before the bracket. A description of 42
    // characters or more goes without the window's name and does not push it out of its column.
    if (removes.size() < kRemovesWidth) {
      removes += Text(kRemovesWidth - removes.size(), u' ') + u"(" + Text(row.itemText) + u")";
    }
    lines += line(row.consoleName, removes) + u"\r\n";
  }
  // The word for n stands at index n - 1, so six options would read "all six". The assertion stops
  // the build when the options outgrow the list, before the index below could run past its end.
  constexpr TextView kCounts[] = {u"one",   u"two",   u"three", u"four", u"five",   u"six",
                                  u"seven", u"eight", u"nine",  u"ten",  u"eleven", u"twelve"};
  static_assert(CleanupOptionCount <= static_cast<int>(std::size(kCounts)));
  lines += line(u"all", u"all " + Text(kCounts[CleanupOptionCount - 1])) + u"\r\n";
  return lines;
}

// An exit code as the help lists it, indented.
Text Code(ExitCode code) { return u"  " + Text(1, static_cast<char16_t>(u'0' + code)); }

// The codes that a run over several users picks from: "4, 3, 1, 0".
Text MostSeriousFirst() {
  Text codes;
  // SeverityOrder is read from its end, because the help lists first the code that wins over the
  // others.
  for (auto code = SeverityOrder.rbegin(); code != SeverityOrder.rend(); ++code) {
    if (!codes.empty()) codes += u", ";
    codes += static_cast<char16_t>(u'0' + *code);
  }
  return codes;
}

// Flags as a usage line gives them: "[--json] [--user SID]".
Text Optional(std::initializer_list<Flag> flags) {
  Text shown;
  for (const Flag flag : flags) {
    if (!shown.empty()) shown += u' ';
    shown += u"[" + Named(Row(flag)) + u"]";
  }
  return shown;
}

// "help | --help | -h | /h | -? | /?": the command's word, then each spelling of the flag.
Text Spellings(TextView command, const FlagRow& row) {
  Text shown = Text(command) + u" | " + Text(row.name);
  for (const TextView spelling : row.otherSpellings) shown += u" | " + Text(spelling);
  return shown;
}

// The help's lines for the flags it describes in `part`: each flag in a
// column of its own, its description beside it. A flag too wide for the
// column shows its argument by its initial, as its description names it.
Text FlagLines(FlagHelp part) {
  constexpr std::size_t kColumn = 14;
  // Two spaces before the flag, the column of 14 and two after it make 18, so a continued line
  // starts exactly under the first line of the description.
  const Text indent(2 + kColumn + 2, u' ');
  Text lines;
  for (const FlagRow& row : kFlags) {
    if (row.help != part) continue;
    Text shown = Named(row);
    // "--backup-dir DIR" has 16 characters and is cut to "--backup-dir D", which fills the 14
    // exactly. The padding below is an unsigned subtraction, so a flag with a longer name needs a
    // wider column.
    if (shown.size() > kColumn) shown = Text(row.name) + u" " + Text(row.argument.substr(0, 1));
    lines += u"  " + shown + Text(kColumn - shown.size() + 2, u' ');
    for (const TextView piece : row.describe) {
      for (const char16_t unit : piece) {
        // The tables mark a line's end by '\n' alone; the carriage return and the indent are added
        // here, so the descriptions need not know the width of the column.
        if (unit == u'\n') {
          lines += u"\r\n" + indent;
        } else {
          lines += unit;
        }
      }
    }
    lines += u"\r\n";
  }
  return lines;
}

}  // namespace

// The span points into the constant table, so it stays valid for the whole run.
std::span<const FlagRow> FlagTable() { return kFlags; }

bool IsUserHiveName(TextView name) {
  TextView rest;
  if (name.starts_with(u"S-1-5-21-")) {
    // Both prefixes are 9 characters long, and what is left must be the numbers after the last
    // dash. Their letter case counts, which is why Apply corrects a small s first.
    rest = name.substr(9);
  } else if (name.starts_with(u"S-1-12-1-")) {
    rest = name.substr(9);
  } else {
    return false;
  }
  // Numbers between single dashes, one at least.
  bool digit = false;
  // `digit` says whether the last character was a digit. In "10-20" the dash clears it and the 2
  // sets it again, so the name passes; in "10--20" the second dash finds it cleared and fails. A
  // trailing dash or an empty rest leaves it false at the end, and the underscore of "_Classes"
  // fails at once.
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
  // The empty tag has to be refused first: back() needs a character, and all_of below is true for
  // an empty range. The test of the last character also refuses "." and "..", as both end in a
  // dot.
  if (tag.empty() || tag.size() > kLongestTag || tag.back() == u'.') return false;
  return std::all_of(tag.begin(), tag.end(), [](char16_t unit) {
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
           (unit >= u'0' && unit <= u'9') || unit == u'-' || unit == u'_' || unit == u'.';
  });
}

ParsedCommandLine ParseCommandLine(const std::vector<Text>& arguments) {
  for (const Text& argument : arguments) {
    // Each argument is looked at, even one that would be another flag's value, and before any
    // other check, so the help can be had from an otherwise faulty line. When both help and
    // version are asked for, the one that comes first wins.
    const FlagRow* row = Spelled(argument);
    // A Command as constructed has the kind Help, so nothing needs to be set.
    if (row && row->flag == Flag::Help) return {Command{}, {}};
    if (row && row->flag == Flag::Version) {
      Command version;
      version.kind = CommandKind::Version;
      return {version, {}};
    }
  }
  // No name or folder holds a quotation mark; one that arrives comes from
  // cmd's rule that a backslash before a closing quote keeps the quote.
  for (const Text& argument : arguments) {
    // Checked before the command is looked for, because the swallowed arguments would otherwise
    // cause a misleading refusal. In clean --backup-dir "C:\My Backups\" all, the folder arrives
    // as C:\My Backups" all, and the option would seem to be missing.
    if (argument.find(u'"') != Text::npos) {
      return Error("the argument " + Quoted(argument) +
                   " holds a quotation mark: cmd's \\\" trap, where a backslash just before a "
                   "closing quote (\"C:\\My Backups\\\") keeps the quote and swallows the next "
                   "arguments; leave out that last backslash");
    }
  }
  // The command is the first word that is neither a flag nor a flag's value.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (IsFlag(arguments[i])) {
      // Called only to move `i` past the flag's value; without it, "--user S-1-5-21-7 restore
      // FILE" would take the SID for the command. Faulty flags are passed over here and refused by
      // the parser that runs next.
      TakeFlag(arguments, i);
      continue;
    }
    const Text word = AsciiLowered(arguments[i]);
    if (word == u"restore") return ParseRestoreCommandLine(arguments);
    // "help" counts only as the first word; after another command it is read as an option and
    // refused.
    if (word == HelpCommand) return {Command{}, {}};
    break;
  }
  Command command;
  bool haveCommand = false;
  bool anyOption = false;
  bool backupFolderGiven = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const Text& argument = arguments[i];
    const Text word = AsciiLowered(argument);
    if (IsFlag(argument)) {
      const GivenFlag given = TakeFlag(arguments, i);
      // A flag that only restore takes, such as --check, is refused here as unknown. One that just
      // one of preview and clean takes gets through and is tested after the loop, since the
      // command's word may come later than the flag.
      if (!given.row || (given.row->takenBy & kPreviewOrClean) == 0) {
        return Error("unknown flag " + Quoted(argument) + "; the flags are " +
                     FlagNames(kPreviewOrClean, true));
      }
      if (const auto error = Apply(given, command)) return Error(*error);
      if (given.row->flag == Flag::BackupDir) {
        // Refused at once, so backupFolderGiven implies a folder that is not empty.
        if (!given.hasValue || given.value.empty()) return Error("--backup-dir needs a folder");
        backupFolderGiven = true;
      }
      continue;
    }
    // The first word must be the command, and each word after it is an option; flags may stand
    // anywhere between them.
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
    // Options only ever add up: naming one twice, or beside "all", changes nothing.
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
      // The position in CleanupOptionTable is the index in Command::options, so both must keep the
      // same order.
      command.options[static_cast<std::size_t>(found - std::begin(CleanupOptionTable))] = true;
    }
    anyOption = true;
  }
  // Tested before the options, so an empty command line is told of the missing command first.
  if (!haveCommand) {
    return Error("no command given: the commands are " + Utf8FromText(CommandNames) +
                 "; see volmarin-cli --help");
  }
  if (!anyOption) {
    return Error("no option given: name what to remove (or all); see volmarin-cli --help");
  }
  const bool preview = command.kind == CommandKind::Preview;
  // backup is true unless --no-backup cleared it, so false here means that the flag was given.
  if (preview && (!command.backup || backupFolderGiven)) {
    return Error(
        "preview changes nothing and saves no backup: --no-backup and --backup-dir "
        "belong to clean");
  }
  // The shared mask let --exit-code through for clean too; only now is the command known.
  if (!preview && command.exitCode) return Error("--exit-code belongs to preview");
  if (!command.backup && backupFolderGiven) {
    return Error("--no-backup and --backup-dir contradict each other");
  }
  // Apply refuses an empty SID, so a user that is not empty is the sign that --user was given.
  if (command.allUsers && !command.user.empty()) {
    return Error("--user and --all-users contradict each other: name one user, or all");
  }
  return {command, {}};
}

// The descriptions of flags and options come from their tables, so a new row shows up by itself.
// The usage lines at the top and the texts of the exit codes are chosen by hand, so a new flag has
// to be added there as well.
Text HelpText() {
  return u"Usage: volmarin-cli preview OPTION... " + Optional({Flag::Json, Flag::ExitCode}) +
         u" [ACCOUNT]\r\n"
         u"                                      " +
         Optional({Flag::Once}) +
         u"\r\n"
         u"       volmarin-cli clean OPTION... " +
         Optional({Flag::NoBackup, Flag::BackupDir, Flag::Json}) +
         u"\r\n"
         u"                                    [ACCOUNT] " +
         Optional({Flag::Once}) +
         u"\r\n"
         u"       volmarin-cli restore FILE " +
         Optional({Flag::Check, Flag::NoBackup, Flag::BackupDir}) +
         u"\r\n"
         u"                            " +
         Optional({Flag::Json, Flag::User}) +
         u"\r\n"
         u"       volmarin-cli " +
         Spellings(HelpCommand, Row(Flag::Help)) +
         u"\r\n"
         u"       volmarin-cli " +
         Text(Row(Flag::Version).name) +
         u"\r\n"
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
         u"Flags:\r\n" +
         FlagLines(FlagHelp::Flags) +
         u"\r\n"
         u"ACCOUNT (for SYSTEM and other services, which have no user's registry):\r\n" +
         FlagLines(FlagHelp::Account) +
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
         Text(Word(BusyPrefix)) +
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
         Text(Word(StartedPrefix)) +
         u" on stderr names whose settings are read. Restore a backup with:\r\n"
         u"volmarin-cli restore \"FILE\" (as SYSTEM: --user SID)\r\n";
}

}  // namespace volmarin::cli
