// The console program's commands over the in-memory registry: what its
// command line accepts, what preview names, what clean prints, the exit
// codes and the JSON it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <new>
#include <utility>

#include "cleanup/Backup.h"
#include "cli/Commands.h"
#include "cli/RestoreCommand.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/CheckLines.h"
#include "tests/support/CraftedBackup.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/SettingsTree.h"

namespace volmarin::testing {
namespace {

using cli::Command;
using cli::CommandKind;

// The account the fixture's registry belongs to, as its JSON names it.
constexpr TextView kUser = u"S-1-5-21-7-8-9-1001";
// The path of Settings as an owned Text, handed to the JSON helpers as the key that holds a value.
// A key's own line leaves it out, since its name is already its full path.
const Text kSettings(SettingsPath);

// For lines that must be accepted. A refusal is recorded as a failure with the parser's own
// message, and a default Command comes back, so the calling test goes on without reading an empty
// optional. Tests that expect a refusal call ParseCommandLine themselves.
Command Parsed(std::vector<Text> arguments) {
  const auto parsed = cli::ParseCommandLine(arguments);
  EXPECT_TRUE(parsed.command) << parsed.error;
  return parsed.command.value_or(Command{});
}

// Flags, options and the command may be mixed in one line; the parser sorts them by what they are,
// and only the argument after --backup-dir is taken as it stands.
TEST(ConsoleCommandLine, TakesCommandsOptionsAndFlagsInAnyOrderAndCase) {
  Command command = Parsed({u"CLEAN", u"user-data", u"--JSON", u"Toolbar", u"--backup-dir",
                            u"C:\\Some Dir\\\u8A2D\u5B9A"});
  EXPECT_EQ(command.kind, CommandKind::Clean);
  // The slots follow the options' own order, not the order typed: user-data comes first on the
  // line but sets slot 5, and Toolbar sets slot 0.
  EXPECT_EQ(command.options, (std::array<bool, 6>{true, false, false, false, false, true}));
  EXPECT_TRUE(command.json);
  // Naming a folder leaves the backup on. The folder keeps its case, its blank and its characters
  // outside ASCII, although the words around it are matched without regard to case.
  EXPECT_TRUE(command.backup);
  EXPECT_EQ(command.backupFolder, u"C:\\Some Dir\\\u8A2D\u5B9A");

  // "all" sets the six slots by itself, so naming sites beside it is a harmless repetition, not a
  // contradiction.
  command = Parsed({u"preview", u"all", u"--exit-code", u"sites"});
  EXPECT_EQ(command.kind, CommandKind::Preview);
  EXPECT_EQ(command.options, (std::array<bool, 6>{true, true, true, true, true, true}));
  EXPECT_TRUE(command.exitCode);

  EXPECT_FALSE(Parsed({u"clean", u"sites-folder", u"--no-backup"}).backup);
  EXPECT_EQ(Parsed({u"clean", u"--backup-dir=D:\\b", u"state"}).backupFolder, u"D:\\b");
  // Asking for help wins over a mistake earlier on the line: "bogus" alone would be refused as an
  // option, yet with --help behind it the command becomes Help.
  EXPECT_EQ(Parsed({u"clean", u"bogus", u"--help"}).kind, CommandKind::Help);
  EXPECT_EQ(Parsed({u"/?"}).kind, CommandKind::Help);
  EXPECT_EQ(Parsed({u"--version"}).kind, CommandKind::Version);

  // For restore, the first plain word is the file. The flag's name is matched in any case while
  // its argument stays C:\B, as typed.
  command = Parsed({u"restore", u"f.reg", u"--Backup-Dir", u"C:\\B"});
  EXPECT_EQ(command.kind, CommandKind::Restore);
  EXPECT_EQ(command.file, u"f.reg");
  EXPECT_TRUE(command.backup);
  EXPECT_EQ(command.backupFolder, u"C:\\B");
  EXPECT_EQ(Parsed({u"restore", u"--backup-dir=D:\\b", u"f.reg"}).backupFolder, u"D:\\b");
  EXPECT_FALSE(Parsed({u"restore", u"f.reg", u"--no-backup", u"--check"}).backup);
}

// As a Windows console tool's user would try them: each flag the help and
// the refusals name, in any case and anywhere, and the word as the command.
TEST(ConsoleCommandLine, ShowsTheHelpForEachUsualSpellingAndListsThem) {
  // Each inner list is one whole command line. The later ones hold a complete command as well,
  // such as "clean all /h", and must still end as Help, so that nobody who asks for help starts a
  // deletion.
  const std::vector<std::vector<Text>> asked = {
      {u"--help"},
      {u"-h"},
      {u"/h"},
      {u"-?"},
      {u"/?"},
      {u"--HELP"},
      {u"/H"},
      {u"-H"},
      {u"help"},
      {u"Help"},
      {u"help", u"clean"},
      {u"clean", u"all", u"/h"},
      {u"--json", u"help"},
      {u"restore", u"f.reg", u"-h"},
  };
  for (const std::vector<Text>& arguments : asked) {
    EXPECT_EQ(Parsed(arguments).kind, CommandKind::Help) << EscapedText(arguments.back());
  }
  const Text help = cli::HelpText();
  // Both usage lines are looked for as one piece with their line ends, so a spelling dropped,
  // moved or added fails here even if the parser still takes it.
  EXPECT_NE(help.find(u"       volmarin-cli help | --help | -h | /h | -? | /?\r\n"
                      u"       volmarin-cli --version\r\n"),
            Text::npos)
      << EscapedText(help);
  // A word that merely begins with "help" is not a request for help. It stands where the command
  // belongs, so the refusal lists the commands, not the flags.
  const auto unknown = cli::ParseCommandLine({u"helpme"});
  ASSERT_FALSE(unknown.command);
  EXPECT_EQ(unknown.error,
            "unknown command \"helpme\"; the commands are preview, clean, restore, help; see "
            "volmarin-cli --help");
}

TEST(ConsoleCommandLine, RefusesWhatItCannotTakeWithOneLine) {
  // The lines cover no command or an unknown one, a command without an option, an unknown option
  // or flag, an argument left out or empty, flags that contradict each other and flags of another
  // command. In the last line x is used up as the backup folder, which leaves restore without a
  // file.
  const std::vector<std::vector<Text>> refused = {
      {},
      {u"delete", u"all"},
      {u"clean"},
      {u"clean", u"--json"},
      {u"clean", u"sites", u"bars"},
      {u"clean", u"sites", u"--force"},
      {u"clean", u"sites", u"--backup-dir"},
      {u"clean", u"sites", u"--backup-dir="},
      {u"clean", u"sites", u"--no-backup", u"--backup-dir", u"x"},
      {u"clean", u"sites", u"--exit-code"},
      {u"preview", u"sites", u"--no-backup"},
      {u"preview", u"sites", u"--backup-dir", u"x"},
      {u"all"},
      {u"restore", u"f.reg", u"--backup-dir"},
      {u"restore", u"f.reg", u"--backup-dir="},
      {u"restore", u"f.reg", u"--no-backup", u"--backup-dir", u"x"},
      {u"restore", u"--backup-dir", u"x"},
  };
  for (const auto& arguments : refused) {
    const auto parsed = cli::ParseCommandLine(arguments);
    // A refusal has three parts that hold together: no command to run by mistake, a message that
    // is not empty, and no line break in it, so that it can be printed as one line.
    EXPECT_FALSE(parsed.command) << arguments.size();
    EXPECT_FALSE(parsed.error.empty());
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
  }
}

TEST(ConsoleCommandLine, ShowsAnArgumentsControlCharactersAsPicturesOnOneLine) {
  // Repeated as typed, the line feed would start a second line that reads like clean's own
  // "Failed: ..." line, and the escape sequence would reach the terminal. A control character
  // becomes the picture at U+2400 plus its code, so 0x0A turns into U+240A and 0x1B into U+241B;
  // 0x7F has its own picture, U+2421.
  const auto parsed = cli::ParseCommandLine({u"clean", u"--x\nFailed: forged\r\x1B[2J\x7F"});
  ASSERT_FALSE(parsed.command);
  EXPECT_EQ(parsed.error,
            "unknown flag \"--x\u240AFailed: forged\u240D\u241B[2J\u2421\"; the flags are "
            "--json, --exit-code, --no-backup, --backup-dir DIR, --user SID, --all-users, "
            "--once TAG, --help (or -h, /h, -?, /?), --version");
}

// The flag table decides: each flag is taken, in both of its forms when it
// takes an argument, by exactly the commands it names, which refuse it by
// name otherwise, and the help describes or names every one.
TEST(ConsoleCommandLine, EachFlagIsTakenByTheCommandsItsRowNamesAlone) {
  // Supplies a fitting argument for the flags that take one and an empty Text for the rest. The
  // comparison with the row's argument further down stops the test when a new flag takes an
  // argument but has no case here.
  const auto valueFor = [](cli::Flag flag) -> Text {
    switch (flag) {
      case cli::Flag::BackupDir:
        return u"D:\\b";
      case cli::Flag::User:
        return u"S-1-5-21-1-2-3-4";
      case cli::Flag::Once:
        return u"tag";
      default:
        return {};
    }
  };
  // Pairs a command's bit with a short line which that command accepts as it is, so a refusal
  // after a flag is added can come from the flag alone.
  const struct {
    unsigned bit;
    std::vector<Text> start;
  } commands[] = {{cli::TakenByPreview, {u"preview", u"all"}},
                  {cli::TakenByClean, {u"clean", u"all"}},
                  {cli::TakenByRestore, {u"restore", u"f.reg"}}};
  const Text help = cli::HelpText();
  for (const cli::FlagRow& row : cli::FlagTable()) {
    const Text name(row.name);
    EXPECT_NE(help.find(name), Text::npos) << EscapedText(name);
    if (row.takenBy == 0) continue;  // a command of its own
    const Text value = valueFor(row.flag);
    // An empty value must mean that the flag takes no argument; otherwise the forms built next
    // would try the flag in a way it was never meant to be written.
    ASSERT_EQ(value.empty(), row.argument.empty()) << EscapedText(name);
    std::vector<std::vector<Text>> forms = {{name}};
    // A flag with an argument is tried as two words and as one, for example "--backup-dir D:\b"
    // and "--backup-dir=D:\b". Both forms must get the same answer from a command.
    if (!value.empty()) forms = {{name, value}, {name + u"=" + value}};
    for (const auto& command : commands) {
      for (const std::vector<Text>& form : forms) {
        std::vector<Text> arguments = command.start;
        arguments.insert(arguments.end(), form.begin(), form.end());
        const auto parsed = cli::ParseCommandLine(arguments);
        // takenBy is a set of bits, one for a command, so a flag shared by clean and restore has
        // both bits and is expected to fail with preview alone.
        const bool taken = (row.takenBy & command.bit) != 0;
        EXPECT_EQ(parsed.command.has_value(), taken)
            << EscapedText(command.start[0] + u" " + form[0]) << ": " << parsed.error;
        // A refusal has to contain the flag's name, which shows that the line failed over this
        // flag and not over something else in it.
        if (!taken) {
          EXPECT_NE(parsed.error.find(Utf8FromText(name)), std::string::npos) << parsed.error;
        }
      }
    }
  }
}

// Windows argument splitting reads a backslash before a quote as a literal quote. A quoted folder
// ending in a backslash therefore never closes: the quote and the following --json become part of
// the folder's argument. A Windows path cannot hold a quote, so one in an argument is a reliable
// sign of this.
TEST(ConsoleCommandLine, NamesCmdsQuoteTrapForAnArgumentHoldingAQuote) {
  // What cmd hands over for: --backup-dir "C:\My Backups\" --json
  for (const std::vector<Text>& arguments :
       {std::vector<Text>{u"clean", u"all", u"--backup-dir", u"C:\\My Backups\" --json"},
        std::vector<Text>{u"clean", u"all", u"--backup-dir=C:\\b\""},
        std::vector<Text>{u"preview", u"\"all\""}}) {
    const auto parsed = cli::ParseCommandLine(arguments);
    ASSERT_FALSE(parsed.command) << EscapedText(arguments.back());
    // The text looked for is a backslash, a quote and the word trap. The argument itself must
    // appear too, so the user sees what the program was really handed.
    EXPECT_NE(parsed.error.find("\\\" trap"), std::string::npos) << parsed.error;
    EXPECT_NE(parsed.error.find(Utf8FromText(arguments.back())), std::string::npos) << parsed.error;
  }
}

TEST(ConsoleCommandLine, TakesEachOptionByItsOwnWordAlone) {
  // The order matters: word i is expected to set slot i and no other. "sites" and "sites-folder"
  // share their beginning, so a match by prefix would show up here as the wrong slot.
  const std::vector<Text> words = {u"toolbar", u"preferences",  u"state",
                                   u"sites",   u"sites-folder", u"user-data"};
  // An option added to the program without its word here stops the test, instead of leaving that
  // option untried or running past the array.
  ASSERT_EQ(words.size(), std::size_t(CleanupOptionCount));
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::array<bool, CleanupOptionCount> only{};
    only[i] = true;
    EXPECT_EQ(Parsed({u"preview", words[i]}).options, only) << EscapedText(words[i]);
  }
}

TEST(ConsoleCommandLine, HelpDescribesEachOptionAndNamesItAsTheWindowDoes) {
  const Text help = cli::HelpText();
  // The section is compared as one block from its heading down to "Flags:". A line added between
  // the options, another order or a shifted column fails the test, so the help has to change
  // together with this text.
  const Text options =
      u"Options (at least one; any order and case; run in Volmarin's order):\r\n"
      u"  toolbar       the key Bars with everything below it     (Toolbar setup)\r\n"
      u"  preferences   the values of Settings not named User... or MainLogDir...\r\n"
      u"  state         the key State with everything below it    (Window State)\r\n"
      u"  sites         the key Sites with everything below it    (Sites setup)\r\n"
      u"  sites-folder  the value MainLogDir of Settings          (Sites folder)\r\n"
      u"  user-data     the values UserP and UserN of Settings    (User data)\r\n"
      u"  all           all six\r\n"
      u"\r\n"
      u"Flags:\r\n";
  EXPECT_NE(help.find(options), Text::npos) << EscapedText(help);
}

TEST(ConsoleCommandLine, StartedLineGivesTheLocalTimeWithItsOffsetAndTheVersion) {
  // Date and time fields are padded to two digits, 9:05:07 becoming 09:05:07, and 60 minutes east
  // is written +01:00.
  EXPECT_EQ(cli::StartedLine({2026, 12, 16, 9, 5, 7}, 60, u"1.1.0"),
            u"Started: 2026-12-16T09:05:07+01:00, volmarin-cli 1.1.0");
  // An offset of -570 minutes has to read -09:30. The sign is written once and the hours and
  // minutes come from the size of the offset; a plain remainder would bring a second minus into
  // the minutes.
  EXPECT_EQ(cli::StartedLine({2027, 1, 2, 23, 59, 0}, -(9 * 60 + 30), u"1.2.0-dev.0123456789"),
            u"Started: 2027-01-02T23:59:00-09:30, volmarin-cli 1.2.0-dev.0123456789");
  // No offset is written +00:00, with a plus sign and not as Z. The version is printed as given,
  // even when it is a single digit.
  EXPECT_EQ(cli::StartedLine({2026, 6, 1, 0, 0, 0}, 0, u"2"),
            u"Started: 2026-06-01T00:00:00+00:00, volmarin-cli 2");
  // 2026-12-16 09:05:07 UTC as Windows counts it: seconds since 1601.
  constexpr long long utc = 13'441'885'507LL;
  // The offset is the local time counted in seconds less the UTC count, brought to whole minutes.
  // Equal times give 0.
  EXPECT_EQ(cli::MinutesEastOfUtc({2026, 12, 16, 9, 5, 7}, utc), 0);
  // The two clocks are read one after the other, so they can differ by a second: here the gap is
  // 3601 seconds, which still has to give 60 minutes.
  EXPECT_EQ(cli::MinutesEastOfUtc({2026, 12, 16, 10, 5, 8}, utc), 60) << "read a second apart";
  // The gap is 5:44:59, or 20699 seconds. Cutting off the remainder would give 344 minutes;
  // rounding to the nearest minute gives the true 345.
  EXPECT_EQ(cli::MinutesEastOfUtc({2026, 12, 16, 14, 50, 6}, utc), 345);
  // Local time may lie on the previous date: 23:35:07 is 9 hours 30 minutes before 09:05:07 of the
  // next day, so the date must enter the sum and the result is negative.
  EXPECT_EQ(cli::MinutesEastOfUtc({2026, 12, 15, 23, 35, 7}, utc), -570) << "the day before";
  // The turn of the year and a leap day check the count of days itself; a calendar that is a day
  // out would be wrong by 1440 minutes.
  EXPECT_EQ(cli::MinutesEastOfUtc({2027, 1, 1, 0, 0, 0}, 13'443'235'200LL), 0);
  EXPECT_EQ(cli::MinutesEastOfUtc({2024, 2, 29, 12, 0, 0}, 13'353'681'600LL), 0) << "a leap day";
}

TEST(ConsoleJson, StringsKeepEveryNameExactAndValid) {
  struct Case {
    Text text;
    Text json;
  };
  const Case cases[] = {
      {u"", u"\"\""},
      {u"a\"b\\c", u"\"a\\\"b\\\\c\""},
      {Text(u"q") + u'\0' + u"\r\n\t\x7F", u"\"q\\u0000\\u000d\\u000a\\u0009\\u007f\""},
      {u"\u8A2D\u5B9A \U0001F600", u"\"\u8A2D\u5B9A \U0001F600\""},
      {u"lone\xD800 \xDC00", u"\"lone\\ud800 \\udc00\""},
      {u"\xD83D", u"\"\\ud83d\""},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::JsonString(c.text), c.json) << EscapedText(c.text);
  EXPECT_EQ(cli::EventJson(kUser, {ResultKind::Failed, ItemKind::Key, u"K"}, kSettings),
            u"{\"user\":\"S-1-5-21-7-8-9-1001\",\"result\":\"failed\",\"kind\":\"key\",\"name\":"
            u"\"K\"}");
  // A value's name says nothing of where it lies, so its line carries a "key" member with the
  // path, whose backslash is doubled like any other.
  EXPECT_EQ(cli::EventJson(kUser, {ResultKind::Deleted, ItemKind::Value, u"V"}, u"K\\S"),
            u"{\"user\":\"S-1-5-21-7-8-9-1001\",\"result\":\"deleted\",\"kind\":\"value\",\"key\":"
            u"\"K\\\\S\",\"name\":\"V\"}");
  // A backup is neither key nor value, so the line has no "kind", and its file stands under "path"
  // instead of "name".
  EXPECT_EQ(cli::EventJson(kUser, {ResultKind::Backup, ItemKind::None, u"C:\\b.reg"}, kSettings),
            u"{\"user\":\"S-1-5-21-7-8-9-1001\",\"result\":\"backup\",\"path\":\"C:\\\\b.reg\"}");
}

// Gives each test a freshly seeded registry in memory, a file system in memory and two captured
// streams. The run helpers clear the streams first, so out_ and err_ hold the last run alone,
// while registry and files carry over from one run to the next within a test.
class ConsoleCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = MakeTestStore("memory");
    SeedCompleteSettings(*store_);
    // A fatal failure inside the seeding function ends that function but not this one, so it is
    // asked for here before more is built on an incomplete tree.
    if (HasFatalFailure()) return;
    // Built by count because a literal holding just a NUL would be read as an empty string.
    const Text nul(1, u'\0');
    // Adds two keys below Sites, the first with a lone surrogate in its name and the second with a
    // NUL inside its name, which brings Sites to 6 keys. Output and deletion have to keep such
    // names whole.
    ASSERT_TRUE(store_->CreateKey(Base(u"Sites\\lone\xD800\\k") + nul + u"1"));
    // A value with a line break in its name, which counts among the Preferences. It must still
    // take one line of output, or the line counts in the tests below would not match the items.
    ASSERT_TRUE(store_->SetValue(Text(SettingsPath), u"x\r\ny", DwordValue(1)));
  }

  // Puts the command's word in front, so callers pass options and flags alone. The line goes
  // through the real parser, which ties what is accepted to what is run.
  int Preview(std::vector<Text> arguments) {
    arguments.insert(arguments.begin(), u"preview");
    out_.Clear();
    err_.Clear();
    return cli::RunPreview(store_->registry(), Parsed(arguments), out_, err_, kUser);
  }
  // Runs against files_, which is not cleared: a backup from an earlier run in the same test is
  // still there.
  int Clean(std::vector<Text> arguments) {
    arguments.insert(arguments.begin(), u"clean");
    out_.Clear();
    err_.Clear();
    return cli::RunClean(store_->registry(), files_, Parsed(arguments), out_, err_, kUser);
  }
  // The same without a backup, from the complete settings as `arrange` leaves them.
  int CleanAfresh(const std::function<void()>& arrange, std::vector<Text> arguments) {
    // The order matters: the old tree goes first, then the settings are made again, and arrange
    // comes last because it removes or protects items in them. The special names SetUp adds are
    // not put back.
    store_->DeleteTree(u"Software");
    SeedCompleteSettings(*store_);
    arrange();
    // Appended to what the caller gave, so the caller must not pass --backup-dir: the parser
    // refuses the two together.
    arguments.push_back(u"--no-backup");
    return Clean(std::move(arguments));
  }

  std::unique_ptr<TestStore> store_;
  MemoryFileSystem files_;
  Captured out_;
  Captured err_;
};

TEST_F(ConsoleCommands, PreviewNamesExactlyWhatCleanThenDeletesAndChangesNothing) {
  const std::string before = store_->Dump(u"Software");
  // --exit-code is what turns a finding into SomethingLeft; without it preview returns NothingLeft
  // even with a full tree.
  EXPECT_EQ(Preview({u"all", u"--exit-code"}), cli::SomethingLeft);
  EXPECT_EQ(store_->Dump(u"Software"), before);
  // Copied before the clean below clears the stream. Names go to standard output and the counts
  // for each option to the error stream: 4 + 4 + 1 + 6 + 1 + 2 make the 18 that clean reports as
  // deleted.
  const std::vector<Text> named = out_.Lines();
  EXPECT_EQ(err_.Lines(), (std::vector<Text>{u"Toolbar setup: 4 keys", u"Preferences: 4 values",
                                             u"Window State: 1 key", u"Sites setup: 6 keys",
                                             u"Sites folder: 1 value", u"User data: 2 values"}));

  EXPECT_EQ(Clean({u"all"}), cli::NothingLeft);
  std::vector<Text> deleted;
  const std::vector<Text> lines = out_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], u"Backup: " + Text(MemoryFileSystem::kDocuments) +
                          u"\\Volmarin Backups\\Ombrelith 2026-12-16 09.05.07.reg");
  // Starts at 1 to pass over the backup's line. With the prefix cut off, what remains must equal
  // preview's lines in content and in order.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].starts_with(DeletedPrefix)) << EscapedText(lines[i]);
    deleted.push_back(lines[i].substr(DeletedPrefix.size()));
  }
  EXPECT_EQ(named, deleted);
  EXPECT_EQ(err_.text(), u"Deleted 18, failed 0.\r\n");
  EXPECT_EQ(Preview({u"all", u"--exit-code"}), cli::NothingLeft) << "nothing is left";
  EXPECT_TRUE(out_.text().empty());
}

TEST_F(ConsoleCommands, JsonNamesEveryDeletionExactlyAndEndsWithTheSummary) {
  // Builds the expected lines with the function whose exact text is checked in the JSON test
  // above, so this test is about which items are named and in what order: a subkey always before
  // the key that holds it.
  const auto Deleted = [](const Text& key) {
    return cli::EventJson(kUser, {ResultKind::Deleted, ItemKind::Key, key}, kSettings);
  };
  ASSERT_EQ(Clean({u"sites", u"--no-backup", u"--json"}), cli::NothingLeft);
  const std::vector<Text> lines = out_.Lines();
  const Text nul(1, u'\0');
  EXPECT_EQ(lines, (std::vector<Text>{
                       Deleted(Base(u"Sites\\Alpha\\Folders")),
                       Deleted(Base(u"Sites\\Alpha")),
                       Deleted(Base(u"Sites\\beta")),
                       Deleted(Base(u"Sites\\lone\xD800\\k") + nul + u"1"),
                       Deleted(Base(u"Sites\\lone\xD800")),
                       Deleted(Base(u"Sites")),
                       u"{\"user\":\"S-1-5-21-7-8-9-1001\",\"summary\":{\"deleted\":6,\"failed\":0,"
                       u"\"missing\":0,\"stillThere\":0,\"cannotRead\":0,\"exitCode\":0}}",
                   }));
  EXPECT_NE(lines[3].find(u"lone\\ud800\\\\k\\u00001"), Text::npos) << EscapedText(lines[3]);
}

TEST_F(ConsoleCommands, ExitCodesSayWhatIsLeft) {
  // Missing or gone: nothing named is left.
  store_->DeleteTree(Base(u"State"));
  // The deletion fails because State is not there, and the line says so, yet the exit code is
  // NothingLeft: the code tells what remains, not how the attempts went.
  EXPECT_EQ(Clean({u"state"}), cli::NothingLeft);
  EXPECT_EQ(out_.Lines(), std::vector<Text>{u"Failed: " + Base(u"State")});
  EXPECT_EQ(err_.text(), u"Deleted 0, failed 1 (1 was not there).\r\n");

  // A key that cannot go, and is still there.
  auto& memory = static_cast<MemoryRegistry&>(store_->registry());
  ASSERT_TRUE(memory.DenyDeletion(Base(u"Bars\\Tools")));
  // Bars has 4 keys. Main and Layout go; Tools is refused, and Bars cannot go while it still holds
  // Tools. That makes 2 deleted and 2 failed, both still there.
  EXPECT_EQ(Clean({u"toolbar"}), cli::SomethingLeft);
  EXPECT_EQ(err_.Lines(), (std::vector<Text>{u"Still there: " + Base(u"Bars\\Tools"),
                                             u"Still there: " + Base(u"Bars"),
                                             u"Deleted 2, failed 2; 2 still there."}));

  // A backup that cannot be written: nothing deleted.
  const std::string before = store_->Dump(u"Software");
  // Refuses new files in the folder that backups go to by default, which makes the backup fail
  // before the first deletion.
  files_.readOnlyParents.insert(Text(MemoryFileSystem::kDocuments) + u"\\Volmarin Backups");
  EXPECT_EQ(Clean({u"sites", u"--json"}), cli::BackupNotWritten);
  EXPECT_EQ(store_->Dump(u"Software"), before);
  EXPECT_TRUE(out_.Lines().front().starts_with(
      u"{\"user\":\"S-1-5-21-7-8-9-1001\",\"result\":\"backup-failed\",\"message\":"));
  EXPECT_EQ(err_.text(), u"Nothing was deleted: the backup could not be written.\r\n");

  // An exception line.
  memory.SetOperationHook([](const OperationEvent& e) {
    if (e.operation == RegistryOperation::RemoveValue) throw std::bad_alloc();
  });
  // --no-backup is needed here: the backup folder still refuses files, so with a backup the run
  // would end as BackupNotWritten and never reach the hook.
  EXPECT_EQ(Clean({u"user-data", u"--no-backup"}), cli::ExceptionLine);
  EXPECT_EQ(out_.Lines(), std::vector<Text>{u"Exception: std::bad_alloc"});
}

TEST_F(ConsoleCommands, EveryLineIsFlushedBeforeTheNextDeletionIsTried) {
  auto& memory = static_cast<MemoryRegistry&>(store_->registry());
  long deletions = 0;
  // Looks at the stream at the moment a deletion reaches the registry. Lines about earlier
  // deletions must be out by then, so that a run cut short at this point leaves no deleted item
  // unreported. The five cases are the ways a key or value can be removed; another way would have
  // to be added here.
  memory.SetOperationHook([&](const OperationEvent& e) {
    switch (e.operation) {
      case RegistryOperation::RemoveKey:
      case RegistryOperation::RemoveSubkey:
      case RegistryOperation::RemoveEmptySubkey:
      case RegistryOperation::RemoveCurrentKey:
      case RegistryOperation::RemoveValue:
        ++deletions;
        EXPECT_TRUE(out_.AllFlushed()) << "before deletion " << deletions;
        break;
      default:
        break;
    }
  });
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    // The first round deletes everything, so the settings are made again; otherwise the JSON round
    // would have nothing to delete.
    SeedCompleteSettings(*store_);
    std::vector<Text> arguments = {u"all"};
    if (json) arguments.push_back(u"--json");
    EXPECT_EQ(Clean(arguments), cli::NothingLeft);
    EXPECT_TRUE(out_.AllFlushed());
  }
  // With no deletion seen, the check in the hook would never run and the test would pass without
  // testing anything.
  EXPECT_GT(deletions, 20);
}

// A restore hands on every line before its next write, whatever it writes
// (a key it makes, a value), and the rest at its end: into a place where
// the tree is gone, over itself (nothing to write), and over a value with
// other data, which its own backup saves first.
TEST_F(ConsoleCommands, EveryRestoreLineIsFlushedBeforeItsNextWrite) {
  // The clean-up produces the backup that the rounds below restore and at the same time leaves the
  // place empty for the first of them.
  ASSERT_EQ(Clean({u"all"}), cli::NothingLeft);
  const Text folder = Text(MemoryFileSystem::kDocuments) + u"\\Volmarin Backups\\";
  const std::vector<std::uint8_t> backup =
      files_.files.at(folder + u"Ombrelith 2026-12-16 09.05.07.reg");
  auto& memory = static_cast<MemoryRegistry&>(store_->registry());
  long writes = 0;
  // The same check as for deletions, this time on whatever makes a key or writes a value.
  memory.SetOperationHook([&](const OperationEvent& e) {
    switch (e.operation) {
      case RegistryOperation::CreateKey:
      case RegistryOperation::CreateSubkey:
      case RegistryOperation::CreateLinkSubkey:
      case RegistryOperation::WriteValue:
        ++writes;
        EXPECT_TRUE(out_.AllFlushed()) << "before write " << writes;
        break;
      default:
        break;
    }
  });
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    // The first two rounds have the same flag but not the same start: the first finds the tree
    // gone, the second finds what the first restored. The third changes theme beforehand, so that
    // its data differs from the file's.
    for (const bool otherData : {false, false, true}) {
      if (otherData) {
        ASSERT_TRUE(store_->SetValue(kSettings, u"theme", DwordValue(2)));
      }
      std::vector<Text> arguments = {u"restore", u"b.reg"};
      if (json) arguments.push_back(u"--json");
      out_.Clear();
      err_.Clear();
      EXPECT_EQ(cli::RunRestore(memory, files_, backup, Parsed(arguments), out_, err_, kUser),
                cli::NothingLeft)
          << EscapedText(err_.text());
      EXPECT_TRUE(out_.AllFlushed());
      // One line names the file being restored and 21 lines name its items, which makes 22. The
      // third round has one more, for its own backup.
      EXPECT_GE(out_.Lines().size(), 22u);
    }
    // Empties the place again, so the JSON rounds start from the same state as the plain ones did.
    store_->DeleteTree(u"Software");
  }
  // The hook refers to the local count, and the registry outlives this test's body, so the hook is
  // taken off before the count goes out of scope.
  memory.SetOperationHook(nullptr);
  EXPECT_GT(writes, 40);
}

// Whether the operation changes the registry.
// The keys and Settings values that went between two dumps: what a
// clean-up writes a line for.
long ItemsGone(const std::string& before, const std::string& after, std::size_t settingsBefore,
               std::size_t settingsAfter) {
  // Counts "key " only at the start of the dump or right after a line break; the same letters
  // inside a name or data are passed over. The search moves on by 4, the length of the word.
  const auto keys = [](const std::string& dump) {
    long count = 0;
    for (std::size_t at = 0; (at = dump.find("key ", at)) != std::string::npos; at += 4) {
      count += at == 0 || dump[at - 1] == '\n';
    }
    return count;
  };
  // The sizes are made signed before they are subtracted, as unsigned numbers would wrap around if
  // more values were there afterwards. Values of Settings are counted apart, because they get
  // lines of their own, while values of other keys go with their key.
  return keys(before) - keys(after) + static_cast<long>(settingsBefore) -
         static_cast<long>(settingsAfter);
}

// Sorts the operations that remove, make or write from those that look, open or close. The next
// test counts changes through this list, so an operation that writes but is missing here would go
// unnoticed.
bool Changes(RegistryOperation operation) {
  switch (operation) {
    case RegistryOperation::RemoveKey:
    case RegistryOperation::RemoveSubkey:
    case RegistryOperation::RemoveEmptySubkey:
    case RegistryOperation::RemoveCurrentKey:
    case RegistryOperation::RemoveValue:
    case RegistryOperation::CreateKey:
    case RegistryOperation::CreateSubkey:
    case RegistryOperation::CreateLinkSubkey:
    case RegistryOperation::WriteValue:
      return true;
    default:
      return false;
  }
}

// A line that cannot be written (a full disk: every line; a closed handle;
// a pipe whose reader has gone after some lines) stops clean and restore
// before their next change: exit 4, the loss named on the other stream and
// nothing else, the backup whole in its place.
TEST_F(ConsoleCommands, ALostLineStopsTheRunBeforeItsNextChange) {
  struct Case {
    const char* what;
    std::vector<Text> arguments;
    std::size_t kept;  // lines written before the loss
    TextView reason;
  };
  const Text folder = Text(MemoryFileSystem::kDocuments) + u"\\Volmarin Backups\\";
  constexpr TextView kFull = u"There is not enough space on the disk";
  constexpr TextView kClosed = u"The handle is invalid";
  constexpr TextView kPipe = u"The pipe is being closed";
  // The number is how many lines get through before the loss, chosen to place it. Freshly seeded,
  // the tree gives 4 lines for Bars, 3 for Preferences, 1 for State, 4 for Sites and 1 for
  // MainLogDir. After 13 lines without a backup, the lost one therefore belongs to the first value
  // of user-data.
  const Case cases[] = {
      {"full disk, its backup's line lost", {u"clean", u"all"}, 0, kFull},
      {"full disk, no backup", {u"clean", u"all", u"--no-backup"}, 0, kFull},
      {"closed handle", {u"clean", u"all", u"--json"}, 0, kClosed},
      {"pipe gone within a tree", {u"clean", u"all"}, 3, kPipe},
      {"pipe gone within a tree, no backup", {u"clean", u"all", u"--no-backup"}, 9, kPipe},
      {"pipe gone among the values", {u"clean", u"all", u"--no-backup"}, 13, kPipe},
      {"full disk, a restore's backup line lost", {u"restore", u"b.reg"}, 0, kFull},
      {"pipe gone in a restore", {u"restore", u"b.reg", u"--json"}, 4, kPipe},
      {"pipe gone in a restore's check", {u"restore", u"b.reg", u"--check"}, 2, kPipe},
      {"pipe gone in a preview", {u"preview", u"all"}, 3, kPipe},
  };
  auto& memory = static_cast<MemoryRegistry&>(store_->registry());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    store_->DeleteTree(u"Software");
    SeedCompleteSettings(*store_);
    // Earlier backups are dropped, so the checks at the end, which expect one file or none, see
    // what this case wrote.
    files_.files.clear();
    const Command command = Parsed(test.arguments);
    std::vector<std::uint8_t> backup;
    // A restore needs a file to read, so a clean makes one first. Its bytes are copied and the
    // file removed, so the restore's own backup is the one file left to find.
    if (command.kind == CommandKind::Restore) {
      ASSERT_EQ(Clean({u"all"}), cli::NothingLeft);
      backup = files_.files.at(folder + u"Ombrelith 2026-12-16 09.05.07.reg");
      files_.files.clear();
      // One value it overwrites, which its own backup saves first.
      ASSERT_TRUE(store_->SetValue(kSettings, u"theme", DwordValue(2)));
    }
    // A second file system receives a backup of the same tree made before the run. Its bytes are
    // what the run's own backup has to equal, even though the run was stopped.
    MemoryFileSystem reference;
    const BackupOutcome expected = BackUp(memory, FixedOptions::All(), reference, Text());
    const std::string before = store_->Dump(u"Software");
    const std::size_t settingsBefore = store_->ValueNames(kSettings).size();
    long changes = 0;
    long changesAfterTheLoss = 0;
    // Counts changes to the registry and, separately, those made when the stream already reports a
    // loss; the second count must stay 0.
    memory.SetOperationHook([&](const OperationEvent& e) {
      if (e.listed || !Changes(e.operation)) return;
      ++changes;
      changesAfterTheLoss += !out_.WhyLost().empty();
    });
    out_.Clear();
    err_.Clear();
    // Set after the preparation above, whose clean has to print in full to succeed.
    out_.LoseFrom(test.kept, Text(test.reason));
    int code = cli::NothingLeft;
    switch (command.kind) {
      case CommandKind::Preview:
        code = cli::RunPreview(memory, command, out_, err_, kUser);
        break;
      case CommandKind::Clean:
        code = cli::RunClean(memory, files_, command, out_, err_, kUser);
        break;
      default:
        code = cli::RunRestore(memory, files_, backup, command, out_, err_, kUser);
        break;
    }
    // The hook refers to this case's own counters, so it comes off before they go and before the
    // checks look at the registry.
    memory.SetOperationHook(nullptr);
    // The run's code is passed through EndOfRun, which gives ExceptionLine once output was lost,
    // even for a preview that had nothing to change.
    EXPECT_EQ(cli::EndOfRun(code, out_, err_, command.json), cli::ExceptionLine);
    // Lifts the loss again, since the next case may start with a clean that has to print.
    out_.LoseFrom(std::numeric_limits<std::size_t>::max(), {});
    EXPECT_EQ(changesAfterTheLoss, 0);
    EXPECT_EQ(out_.Lines().size(), test.kept);
    EXPECT_EQ(err_.Lines(),
              (std::vector<Text>{u"volmarin-cli: standard output cannot be written (" +
                                 Text(test.reason) + u"); stopped before the next change."}));
    // The change whose line was lost is the last: a backup's line comes
    // before any change.
    const bool backupLineLost = test.kept == 0 && command.backup;
    // Either nothing may have changed, or the change whose line was lost is the last one. For
    // clean, the items gone are the lines kept, less the backup's own line, plus the lost one: 3
    // kept with a backup gives 3 - 1 + 1 = 3, and 9 kept without one gives 9 - 0 + 1 = 10.
    if (command.kind == CommandKind::Preview || command.check || backupLineLost) {
      EXPECT_EQ(changes, 0);
      EXPECT_EQ(store_->Dump(u"Software"), before);
    } else if (command.kind == CommandKind::Clean) {
      // One item gone for each line, the lost one's included. Without a
      // backup a key is tried first and fails while it has subkeys, so the
      // attempts outnumber what went.
      EXPECT_EQ(ItemsGone(before, store_->Dump(u"Software"), settingsBefore,
                          store_->ValueNames(kSettings).size()),
                static_cast<long>(test.kept) - command.backup + 1);
    } else {
      // For a restore it is enough that writing had begun; together with no change after the loss,
      // this shows that it stopped in the middle.
      EXPECT_GT(changes, 0);
    }
    // Whole under its name, no temporary file beside it.
    EXPECT_TRUE(files_.openFiles.empty());
    // Stopping early must not cost the backup: its bytes are compared with the reference made
    // before the run.
    if (command.kind == CommandKind::Clean && command.backup) {
      ASSERT_EQ(files_.files.size(), 1u);
      EXPECT_EQ(files_.files.begin()->second, reference.files.at(expected.subject));
    } else if (command.kind == CommandKind::Restore && !command.check) {
      // The restore's own backup has no reference to compare with, so it is read back with the
      // program's reader. It holds a single value, theme, the one whose data differed from the
      // file's.
      ASSERT_EQ(files_.files.size(), 1u);
      const auto& [path, saved] = *files_.files.begin();
      EXPECT_EQ(path, folder + u"Ombrelith before restore 2026-12-16 09.05.07.reg");
      BackupContents contents;
      BackupRefusal refusal;
      EXPECT_TRUE(ReadBackup(saved.data(), saved.size(), memory.Names(), memory.RootName(),
                             contents, refusal))
          << EscapedText(refusal.Message());
      EXPECT_EQ(contents.valueCount, 1u);
    } else {
      // Preview, --check and --no-backup leave no file behind, not even after an interrupted run.
      EXPECT_TRUE(files_.files.empty());
    }
  }
}

// The exit code of clean comes from looking again at what the options
// delete, whatever the lines said.
TEST_F(ConsoleCommands, ExitCodeComesFromTheRegistryAfterwards) {
  auto& memory = static_cast<MemoryRegistry&>(store_->registry());
  const Text settings(SettingsPath);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<Text> arguments;
    int code;
    std::vector<Text> err;  // every line but the summary
  };
  // The cases separate what the lines say from what is left. Items never there fail to be deleted
  // but leave NothingLeft. A refused key keeps its parents, so Folders, Alpha and Sites are named.
  // A key made again counts although its deletion was reported. Settings that cannot be read count
  // as SomethingLeft, because the run cannot confirm that the value went.
  const std::vector<Case> cases = {
      {"gone", [] {}, {u"toolbar", u"user-data"}, cli::NothingLeft, {}},
      {"never there",
       [&] {
         store_->DeleteTree(Base(u"State"));
         memory.DeleteValue(settings, u"UserP");
       },
       {u"state", u"user-data"},
       cli::NothingLeft,
       {}},
      {"a key still there",
       [&] { memory.DenyDeletion(Base(u"Sites\\Alpha\\Folders")); },
       {u"sites"},
       cli::SomethingLeft,
       {u"Still there: " + Base(u"Sites\\Alpha\\Folders"), u"Still there: " + Base(u"Sites\\Alpha"),
        u"Still there: " + Base(u"Sites")}},
      {"a value still there",
       [&] { memory.DenyValueDeletion(settings, u"UserN"); },
       {u"user-data"},
       cli::SomethingLeft,
       {u"Still there: UserN"}},
      {"a key made again at once, after its line",
       [&] {
         // The captured flag lives inside the hook, hence mutable, and stops it once the key has
         // been made. Making Bars\x brings Bars back as well, which is why both are named as still
         // there.
         memory.SetOperationHook([&, made = false](const OperationEvent& e) mutable {
           // Made again as soon as the top key went.
           if (!made && e.operation == RegistryOperation::CloseCurrentKey &&
               !memory.KeyExists(Base(u"Bars"))) {
             made = memory.CreateKey(Base(u"Bars\\x"));
           }
         });
       },
       {u"toolbar"},
       cli::SomethingLeft,
       {u"Still there: " + Base(u"Bars\\x"), u"Still there: " + Base(u"Bars")}},
      {"cannot be looked at",
       [&] { memory.SetAllowedRights(settings, KeyRights::RemoveValues); },
       {u"sites-folder"},
       cli::SomethingLeft,
       {u"Cannot read: MainLogDir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CleanAfresh(c.arrange, c.arguments), c.code);
    std::vector<Text> err = err_.Lines();
    // Checked first because pop_back on an empty vector is undefined. The line taken off is the
    // summary, which this test leaves aside.
    ASSERT_FALSE(err.empty());
    err.pop_back();
    EXPECT_EQ(err, c.err);
    // Taken off before the next case clears the tree, or Bars\x would be made again there.
    memory.SetOperationHook({});
  }
}

// Missing is what the deletion itself found, not what a look after it finds:
// a value made again right after its deletion failed is still missing, and
// found by the look that ends the run.
TEST_F(ConsoleCommands, JsonTellsAMissingItemFromAFailedOne) {
  auto& memory = static_cast<MemoryRegistry&>(store_->registry());
  const Text settings(SettingsPath);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<Text> arguments;
    std::vector<Text> out;
    std::vector<Text> err;
  };
  // In the first case State and UserP are absent and UserN is refused. JSON counts them apart, as
  // 2 missing and 1 failed, while the plain summary counts 3 failed and adds that 2 were not
  // there.
  const Case cases[] = {
      {"missing and refused",
       [&] {
         store_->DeleteTree(Base(u"State"));
         memory.DeleteValue(settings, u"UserP");
         memory.DenyValueDeletion(settings, u"UserN");
       },
       {u"state", u"user-data"},
       {
           cli::ItemJson(kUser, u"missing", ItemKind::Key, Base(u"State"), {}),
           cli::ItemJson(kUser, u"missing", ItemKind::Value, u"UserP", kSettings),
           cli::ItemJson(kUser, u"failed", ItemKind::Value, u"UserN", kSettings),
           u"{\"user\":\"S-1-5-21-7-8-9-1001\",\"summary\":{\"deleted\":0,\"failed\":1,"
           u"\"missing\":2,\"stillThere\":1,\"cannotRead\":0,\"exitCode\":1}}",
       },
       {u"Still there: UserN", u"Deleted 0, failed 3 (2 were not there); 1 still there."}},
      {"made again after its deletion failed",
       [&] {
         memory.DeleteValue(settings, u"UserP");
         // Remembers that UserP's deletion was tried and puts the value back at the operation that
         // follows, not during the deletion. The flag is cleared before SetValue is called, so
         // operations that SetValue reports to this same hook do not set the value again.
         memory.SetOperationHook([&, tried = false](const OperationEvent& e) mutable {
           if (std::exchange(tried, false)) memory.SetValue(settings, u"UserP", {4, {1, 0, 0, 0}});
           tried = e.operation == RegistryOperation::RemoveValue && e.valueName == u"UserP";
         });
       },
       {u"user-data"},
       {
           cli::ItemJson(kUser, u"missing", ItemKind::Value, u"UserP", kSettings),
           cli::ItemJson(kUser, u"deleted", ItemKind::Value, u"UserN", kSettings),
           u"{\"user\":\"S-1-5-21-7-8-9-1001\",\"summary\":{\"deleted\":1,\"failed\":0,"
           u"\"missing\":1,\"stillThere\":1,\"cannotRead\":0,\"exitCode\":1}}",
       },
       {u"Still there: UserP", u"Deleted 1, failed 1 (1 was not there); 1 still there."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Text> arguments = c.arguments;
    arguments.push_back(u"--json");
    // Both cases leave a value behind, so the code is the same although one item failed and the
    // other was missing when tried.
    EXPECT_EQ(CleanAfresh(c.arrange, arguments), cli::SomethingLeft);
    memory.SetOperationHook({});
    EXPECT_EQ(out_.Lines(), c.out);
    EXPECT_EQ(err_.Lines(), c.err);
  }
}

TEST_F(ConsoleCommands, PreviewNamesWhatItCannotReadAndGoesOnWithEverythingElse) {
  auto& memory = static_cast<MemoryRegistry&>(store_->registry());
  // A key below the one about to be closed off. Preview cannot see it and so must not name it;
  // Layout alone stands for whatever lies beneath.
  ASSERT_TRUE(memory.CreateKey(Base(u"Bars\\Main\\Layout\\deep")));
  ASSERT_TRUE(memory.SetAllowedRights(Base(u"Bars\\Main\\Layout"), KeyRights{}));
  ASSERT_TRUE(memory.SetAllowedRights(Base(u"Bars\\Tools"), KeyRights{}));
  EXPECT_EQ(Preview({u"toolbar", u"state", u"--exit-code"}), cli::SomethingLeft);
  // Within an option the keys that can be read come first and those that cannot follow; then the
  // next option begins. Bars is still named although parts of it are closed.
  EXPECT_EQ(out_.Lines(),
            (std::vector<Text>{Base(u"Bars\\Main"), Base(u"Bars"),
                               u"Cannot read: " + Base(u"Bars\\Main\\Layout"),
                               u"Cannot read: " + Base(u"Bars\\Tools"), Base(u"State")}));
  EXPECT_EQ(err_.Lines(), (std::vector<Text>{u"Toolbar setup: 2 keys, 2 cannot be read",
                                             u"Window State: 1 key"}));
  EXPECT_EQ(Preview({u"toolbar", u"--json"}), cli::NothingLeft) << "no --exit-code";
  const std::vector<Text> json = out_.Lines();
  // Two keys, two that cannot be read and the summary make 5 lines, so index 2 is the first
  // unreadable key and index 4 the summary.
  ASSERT_EQ(json.size(), 5u);
  EXPECT_EQ(json[2],
            cli::ItemJson(kUser, u"cannot-read", ItemKind::Key, Base(u"Bars\\Main\\Layout"), {}));
  EXPECT_EQ(
      json[4],
      u"{\"user\":\"S-1-5-21-7-8-9-1001\",\"summary\":{\"keys\":2,\"values\":0,"
      u"\"cannotRead\":2,\"options\":{\"toolbar\":{\"keys\":2,\"values\":0,\"cannotRead\":2}}}}");
  // Nothing readable to delete, something unreadable: still a finding.
  store_->DeleteTree(Base(u"State"));
  // Now the top key itself is closed and State is gone, so preview has nothing to count. It must
  // still answer SomethingLeft, since it cannot tell what lies under Bars.
  ASSERT_TRUE(memory.SetAllowedRights(Base(u"Bars"), KeyRights{}));
  EXPECT_EQ(Preview({u"toolbar", u"state", u"--exit-code"}), cli::SomethingLeft);
  EXPECT_EQ(out_.Lines(), std::vector<Text>{u"Cannot read: " + Base(u"Bars")});
}

// With Settings unreadable, each value option names what it cannot know,
// in preview and after clean, and neither says all is well.
TEST_F(ConsoleCommands, AnUnreadableSettingsKeyIsNamedByEachValueOption) {
  auto& memory = static_cast<MemoryRegistry&>(store_->registry());
  const Text settings(SettingsPath);
  // Leaves Settings a right that is of no use for its values, so they can be neither read nor
  // deleted.
  ASSERT_TRUE(memory.SetAllowedRights(settings, KeyRights::RemoveKeys));
  struct Case {
    Text option;
    std::vector<Text> named;
    Text count;
  };
  // Preferences covers whatever values Settings happens to hold, so without reading it can name
  // just the key, counted once. The other options have fixed names and can say which values are in
  // doubt: one for sites-folder, two for user-data.
  const Case cases[] = {
      {u"preferences", {u"Cannot read: " + settings}, u"Preferences: 0 values, 1 cannot be read"},
      {u"sites-folder", {u"Cannot read: MainLogDir"}, u"Sites folder: 0 values, 1 cannot be read"},
      {u"user-data",
       {u"Cannot read: UserP", u"Cannot read: UserN"},
       u"User data: 0 values, 2 cannot be read"},
  };
  const std::string before = store_->Dump(u"Software");
  for (const Case& c : cases) {
    SCOPED_TRACE(EscapedText(c.option));
    EXPECT_EQ(Preview({c.option, u"--exit-code"}), cli::SomethingLeft);
    EXPECT_EQ(out_.Lines(), c.named);
    EXPECT_EQ(err_.Lines(), std::vector<Text>{c.count});
    // After clean the same lines must appear on the error stream, followed by its summary, which
    // is taken off below.
    EXPECT_EQ(Clean({c.option, u"--no-backup"}), cli::SomethingLeft);
    std::vector<Text> err = err_.Lines();
    ASSERT_FALSE(err.empty());
    err.pop_back();
    EXPECT_EQ(err, c.named);
  }
  EXPECT_EQ(store_->Dump(u"Software"), before) << "nothing could go";
}

// The rights every registry object is made with, on the way to the store.
class RightsRecorder final : public Registry {
 public:
  // Keeps a reference, so the wrapped registry has to outlive the recorder.
  explicit RightsRecorder(Registry& store) : store_(store) {}
  using Registry::CreateRegistryObject;
  // Notes the rights and passes the request on unchanged. The using line above keeps the base's
  // other overloads visible, which this override would otherwise hide.
  std::unique_ptr<RegistryObject> CreateRegistryObject(KeyRights rights) override {
    asked.push_back(rights);
    return store_.CreateRegistryObject(rights);
  }
  StringList CreateStringList() override { return store_.CreateStringList(); }
  Text RootName() override { return store_.RootName(); }
  const NameRule& Names() override { return store_.Names(); }
  NameLimits Limits() override { return store_.Limits(); }
  // Counts exact matches: an object made with Read alone is not counted under Read with
  // RemoveKeys.
  long Count(KeyRights rights) const { return std::count(asked.begin(), asked.end(), rights); }

  std::vector<KeyRights> asked;

 private:
  Registry& store_;
};

TEST_F(ConsoleCommands, PreviewReadsAloneAndCleanOpensEachKeyOnceToReadSaveAndDeleteIt) {
  RightsRecorder preview(store_->registry());
  EXPECT_EQ(cli::RunPreview(preview, Parsed({u"preview", u"all"}), out_, err_, kUser),
            cli::NothingLeft);
  // The loop below would pass over an empty list without checking anything.
  ASSERT_FALSE(preview.asked.empty());
  for (const KeyRights rights : preview.asked) {
    // Read stands as the set held and the recorded rights as those needed, so a request for more
    // than reading fails.
    EXPECT_TRUE(HasRights(KeyRights::Read, rights)) << static_cast<unsigned>(rights);
  }

  RightsRecorder clean(store_->registry());
  out_.Clear();
  EXPECT_EQ(cli::RunClean(clean, files_, Parsed({u"clean", u"all"}), out_, err_, kUser),
            cli::NothingLeft);
  // Bars, State and Sites hold 4, 1 and 6 keys; Settings is opened for its
  // values once, beside the pass's own object.
  EXPECT_EQ(clean.Count(KeyRights::Read | KeyRights::RemoveKeys), 11);
  EXPECT_EQ(clean.Count(KeyRights::Read | KeyRights::RemoveValues), 2);
}

// What the registry refuses is known before a write: --check names it with
// the reason, the restore tries nothing of it and fails it the same way,
// line for line. Below a volatile key a key is made volatile, the one kind
// the registry makes there.
TEST_F(ConsoleCommands, CheckFailsWhatTheRegistryRefusesAsTheRestoreThenDoes) {
  auto* memory = dynamic_cast<MemoryRegistry*>(&store_->registry());
  ASSERT_NE(memory, nullptr);
  const NameLimits limits = memory->Limits();
  // Names exactly at the limit and one unit above it: the first must be taken, the second refused,
  // which pins the limit from both sides.
  const Text longestKey(limits.key, u'k');
  const Text tooLongKey(limits.key + 1, u'k');
  const Text longestValue(limits.value, u'v');
  const Text tooLongValue(limits.value + 1, u'v');
  // The reason as the program words it. It follows the line of the item whose own name is too
  // long; a value that fails merely because its key does gets no reason.
  const auto because = [](std::size_t limit) {
    return u" (the name is longer than the " + TextFromUtf8(std::to_string(limit)) +
           u" units the registry takes)";
  };
  const Text keyTooLong = because(limits.key);
  const Text valueTooLong = because(limits.value);
  const Text start(ProductKeyLineStart);
  ASSERT_TRUE(store_->CreateVolatileKey(Base(u"Cache")));
  struct Case {
    const char* name;
    std::vector<Text> file;
    int keys;
    int values;
    std::vector<Text> check;
    int restoreExit;
  };
  // The cases share one registry without a reset, so they work below different keys. In the
  // second, New is made on the way to its subkey but gets no line, as the file does not name it.
  const Case cases[] = {
      {"a key's name too long below one there",
       {start + u"Bars\\" + tooLongKey + u"]", u"\"a\"=dword:00000001"},
       1,
       1,
       {u"Would fail: " + Base(u"Bars\\") + tooLongKey + keyTooLong,
        u"Would fail: a" + InKey(Base(u"Bars\\") + tooLongKey)},
       cli::SomethingLeft},
      {"a key's name too long below one the restore makes, the longest made",
       {start + u"New\\" + tooLongKey + u"]", start + u"New\\" + longestKey + u"]"},
       2,
       0,
       {u"Would fail: " + Base(u"New\\") + tooLongKey + keyTooLong,
        u"Would create: " + Base(u"New\\") + longestKey},
       cli::SomethingLeft},
      {"a value's name too long, the longest written",
       {start + u"Fresh]", u"\"" + tooLongValue + u"\"=dword:00000001",
        u"\"" + longestValue + u"\"=dword:00000002"},
       1,
       2,
       {u"Would create: " + Base(u"Fresh"),
        u"Would fail: " + tooLongValue + InKey(Base(u"Fresh")) + valueTooLong,
        u"Would create: " + longestValue + InKey(Base(u"Fresh"))},
       cli::SomethingLeft},
      {"a key below a volatile one",
       {start + u"Cache\\Inner]", u"\"x\"=dword:00000001"},
       1,
       1,
       {u"Would create: " + Base(u"Cache\\Inner"),
        u"Would create: x" + InKey(Base(u"Cache\\Inner"))},
       cli::NothingLeft},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<std::uint8_t> file = CraftedBackup(test.file, test.keys, test.values);
    // Runs the same file with and without --check, so the two outputs can be compared. --no-backup
    // keeps a backup's line out of the restore's output.
    const auto run = [&](std::vector<Text> flags) {
      flags.insert(flags.begin(), {u"restore", u"b.reg", u"--no-backup"});
      out_.Clear();
      err_.Clear();
      return cli::RunRestore(*memory, files_, file, Parsed(flags), out_, err_, kUser);
    };
    // --check returns NothingLeft even when it names items that would fail; the restore itself
    // returns SomethingLeft for them.
    EXPECT_EQ(run({u"--check"}), cli::NothingLeft);
    const std::vector<Text> check = out_.Lines();
    EXPECT_EQ(check, test.check);
    EXPECT_EQ(run({}), test.restoreExit) << Utf8FromText(err_.text());
    std::vector<Text> restore = out_.Lines();
    ASSERT_FALSE(restore.empty());
    restore.erase(restore.begin());  // the file's line
    // Turns the forecast into the lines a real restore should print, so a difference in order,
    // wording or reason between the two shows up here.
    EXPECT_EQ(restore, RestoreLinesFor(check));
  }
  // Looks at the registry itself: the refused names are absent and the longest ones are there.
  // Inner became volatile although nothing in the file asks for it.
  EXPECT_FALSE(memory->KeyExists(Base(u"Bars\\") + tooLongKey));
  EXPECT_TRUE(memory->KeyExists(Base(u"New\\") + longestKey));
  EXPECT_TRUE(memory->ValueExists(Base(u"Fresh"), longestValue));
  EXPECT_FALSE(memory->ValueExists(Base(u"Fresh"), tooLongValue));
  EXPECT_TRUE(memory->IsVolatile(Base(u"Cache\\Inner")));
  EXPECT_TRUE(memory->ValueExists(Base(u"Cache\\Inner"), u"x"));
}

// The clean-up's backup restored over values changed since: --check says
// how many a restore saves first, the restore names that backup first, and
// without it nothing is written.
TEST_F(ConsoleCommands, RestoreSavesWhatItChangesFirstAndCheckSaysHowMany) {
  ASSERT_EQ(Clean({u"all"}), cli::NothingLeft);
  const Text folder = Text(MemoryFileSystem::kDocuments) + u"\\Volmarin Backups\\";
  const std::vector<std::uint8_t> backup =
      files_.files.at(folder + u"Ombrelith 2026-12-16 09.05.07.reg");
  const auto restore = [&](std::vector<Text> flags) {
    flags.insert(flags.begin(), {u"restore", u"b.reg"});
    out_.Clear();
    err_.Clear();
    return cli::RunRestore(store_->registry(), files_, backup, Parsed(flags), out_, err_, kUser);
  };
  // The file has 21 items. The clean-up left one of them in place, which makes 20 to create and 1
  // to overwrite, and as its data is unchanged there is nothing to save.
  EXPECT_EQ(restore({u"--check"}), cli::NothingLeft);
  EXPECT_EQ(err_.text(),
            u"Would create 20, overwrite 1, with no backup, as no value it "
            u"overwrites differs; nothing was changed.\r\n");
  // First the file restored, by its full path, whether a backup follows or not.
  const Text restoring = u"Restoring: " + Text(MemoryFileSystem::kDocuments) + u"\\b.reg";
  EXPECT_EQ(restore({}), cli::NothingLeft);
  ASSERT_GE(out_.Lines().size(), 2u);
  EXPECT_EQ(out_.Lines()[0], restoring);
  EXPECT_TRUE(out_.Lines()[1].starts_with(RestoredPrefix)) << "a backup of nothing";
  // Still the one file the clean-up wrote; a restore that changes no existing data adds no backup.
  EXPECT_EQ(files_.files.size(), 1u);

  // Two values of the file get other data. The third, new, is not in the file, so a restore leaves
  // it alone and the count of values to save is 2, not 3.
  ASSERT_TRUE(store_->SetValue(Base(u"Bars\\Tools"), u"Visible", DwordValue(0)));
  ASSERT_TRUE(store_->SetValue(Text(SettingsPath), u"theme", DwordValue(2)));
  ASSERT_TRUE(store_->SetValue(Text(SettingsPath), u"new", DwordValue(2)));
  const std::string changed = store_->Dump(u"Software");
  EXPECT_EQ(restore({u"--check"}), cli::NothingLeft);
  EXPECT_EQ(err_.text(),
            u"Would create 0, overwrite 21, with a backup of the 2 values it "
            u"changes first; nothing was changed.\r\n");
  // With --no-backup the JSON reports 0 values saved, while the sentence on the error stream still
  // says that 2 values would be changed.
  EXPECT_EQ(restore({u"--check", u"--no-backup", u"--json"}), cli::NothingLeft);
  EXPECT_EQ(out_.Lines().back(),
            u"{\"user\":\"S-1-5-21-7-8-9-1001\",\"summary\":{\"create\":0,\"overwrite\":21,"
            u"\"fail\":0,\"backupValues\":0}}");
  EXPECT_EQ(err_.text(),
            u"Would create 0, overwrite 21, with no backup of the 2 values it "
            u"changes (--no-backup); nothing was changed.\r\n");
  EXPECT_EQ(store_->Dump(u"Software"), changed);

  // A folder that cannot be made: exit 3, nothing written.
  files_.readOnlyParents.insert(u"C:\\Locked");
  EXPECT_EQ(restore({u"--backup-dir", u"C:\\Locked\\b", u"--json"}), cli::BackupNotWritten);
  // The file's line comes first even when the run fails, and the summary repeats the exit code.
  // substr(11) cuts off "Restoring: ", which leaves the path.
  EXPECT_EQ(
      out_.Lines(),
      (std::vector<Text>{u"{\"user\":\"S-1-5-21-7-8-9-1001\",\"result\":\"restoring\",\"path\":" +
                             cli::JsonString(restoring.substr(11)) + u"}",
                         u"{\"user\":\"S-1-5-21-7-8-9-1001\",\"result\":\"backup-failed\","
                         u"\"message\":\"the folder "
                         u"\\\"C:\\\\Locked\\\\b\\\" cannot be made (access is denied). "
                         u"Nothing was written.\"}",
                         u"{\"user\":\"S-1-5-21-7-8-9-1001\",\"summary\":{\"restored\":0,"
                         u"\"failed\":0,\"notAsSaved\":0,"
                         u"\"exitCode\":3}}"}));
  EXPECT_EQ(err_.text(),
            u"Nothing was written: the backup of what the restore overwrites could "
            u"not be written.\r\n");
  EXPECT_EQ(store_->Dump(u"Software"), changed);

  EXPECT_EQ(restore({}), cli::NothingLeft);
  const Text saved = folder + u"Ombrelith before restore 2026-12-16 09.05.07.reg";
  // The file's line, the backup's line and the 21 items.
  ASSERT_EQ(out_.Lines().size(), 2u + 21u);
  EXPECT_EQ(out_.Lines()[0], restoring);
  EXPECT_EQ(out_.Lines()[1], u"Backup: " + saved);
  ASSERT_EQ(files_.files.count(saved), 1u);
  // The registry now equals the file, so no value differs and the second line is already a
  // restored item instead of a backup.
  EXPECT_EQ(restore({}), cli::NothingLeft) << "over itself";
  EXPECT_EQ(out_.Lines()[0], restoring);
  EXPECT_TRUE(out_.Lines()[1].starts_with(RestoredPrefix));

  // The backup the restore made holds the 2 values as they were before it. Restoring that file
  // must bring back the changed state exactly, with the value new untouched throughout.
  const std::vector<std::uint8_t> undo = files_.files.at(saved);
  out_.Clear();
  err_.Clear();
  EXPECT_EQ(cli::RunRestore(store_->registry(), files_, undo,
                            Parsed({u"restore", u"u.reg", u"--no-backup"}), out_, err_, kUser),
            cli::NothingLeft);
  EXPECT_EQ(store_->Dump(u"Software"), changed);
}

TEST_F(ConsoleCommands, PreviewAsksForNamesAndTypesAlone) {
  auto& memory = static_cast<MemoryRegistry&>(store_->registry());
  std::vector<RegistryOperation> dataReads;
  // Notes the operations that fetch a value's data. Preview prints names and counts, so it has no
  // need for data, which can be large.
  memory.SetOperationHook([&](const OperationEvent& e) {
    if (e.operation == RegistryOperation::ListValues ||
        e.operation == RegistryOperation::ReadValue) {
      dataReads.push_back(e.operation);
    }
  });
  EXPECT_EQ(Preview({u"all"}), cli::NothingLeft);
  // Shows that preview did its full work: one that looked at nothing would also have read no data.
  EXPECT_EQ(out_.Lines().size(), 18u);
  EXPECT_TRUE(dataReads.empty()) << dataReads.size() << " reads of data";
}

}  // namespace
}  // namespace volmarin::testing
