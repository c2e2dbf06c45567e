// The console program's commands over the in-memory registry: what its
// command line accepts, what preview names, what clean prints, the exit
// codes and the JSON it writes.
#include <gtest/gtest.h>

#include <new>

#include "cli/Commands.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/SettingsTree.h"

namespace volmarin::testing {
namespace {

using cli::Command;
using cli::CommandKind;

class Captured final : public cli::OutputStream {
 public:
  void Write(TextView text) override { text_ += text; }
  std::vector<Text> Lines() const {
    std::vector<Text> lines;
    for (std::size_t start = 0; start < text_.size();) {
      const std::size_t end = text_.find(u"\r\n", start);
      lines.push_back(text_.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }
  const Text& text() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  Text text_;
};

Command Parsed(std::vector<Text> arguments) {
  const auto parsed = cli::ParseCommandLine(arguments);
  EXPECT_TRUE(parsed.command) << parsed.error;
  return parsed.command.value_or(Command{});
}

TEST(ConsoleCommandLine, TakesCommandsOptionsAndFlagsInAnyOrderAndCase) {
  Command command = Parsed({u"CLEAN", u"user-data", u"--JSON", u"Toolbar", u"--backup-dir",
                            u"C:\\Some Dir\\\u8A2D\u5B9A"});
  EXPECT_EQ(command.kind, CommandKind::Clean);
  EXPECT_EQ(command.options, (std::array<bool, 6>{true, false, false, false, false, true}));
  EXPECT_TRUE(command.json);
  EXPECT_TRUE(command.backup);
  EXPECT_EQ(command.backupFolder, u"C:\\Some Dir\\\u8A2D\u5B9A");

  command = Parsed({u"preview", u"all", u"--exit-code", u"sites"});
  EXPECT_EQ(command.kind, CommandKind::Preview);
  EXPECT_EQ(command.options, (std::array<bool, 6>{true, true, true, true, true, true}));
  EXPECT_TRUE(command.exitCode);

  EXPECT_FALSE(Parsed({u"clean", u"sites-folder", u"--no-backup"}).backup);
  EXPECT_EQ(Parsed({u"clean", u"--backup-dir=D:\\b", u"state"}).backupFolder, u"D:\\b");
  EXPECT_EQ(Parsed({u"clean", u"bogus", u"--help"}).kind, CommandKind::Help);
  EXPECT_EQ(Parsed({u"/?"}).kind, CommandKind::Help);
  EXPECT_EQ(Parsed({u"--version"}).kind, CommandKind::Version);
}

TEST(ConsoleCommandLine, RefusesWhatItCannotTakeWithOneLine) {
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
  };
  for (const auto& arguments : refused) {
    const auto parsed = cli::ParseCommandLine(arguments);
    EXPECT_FALSE(parsed.command) << arguments.size();
    EXPECT_FALSE(parsed.error.empty());
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
  }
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
  EXPECT_EQ(cli::EventJson({ResultKind::Failed, ItemKind::Key, u"K"}),
            u"{\"result\":\"failed\",\"kind\":\"key\",\"name\":\"K\"}");
  EXPECT_EQ(cli::EventJson({ResultKind::Backup, ItemKind::None, u"C:\\b.reg"}),
            u"{\"result\":\"backup\",\"path\":\"C:\\\\b.reg\"}");
}

class ConsoleCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = MakeTestStore("memory");
    SeedCompleteSettings(*store_);
    if (HasFatalFailure()) return;
    const Text nul(1, u'\0');
    ASSERT_TRUE(store_->CreateKey(Base(u"Sites\\lone\xD800\\k") + nul + u"1"));
    ASSERT_TRUE(store_->SetValue(Text(SettingsPath), u"x\r\ny", DwordValue(1)));
  }

  int Preview(std::vector<Text> arguments) {
    arguments.insert(arguments.begin(), u"preview");
    out_.Clear();
    err_.Clear();
    return cli::RunPreview(store_->registry(), Parsed(arguments), out_, err_);
  }
  int Clean(std::vector<Text> arguments) {
    arguments.insert(arguments.begin(), u"clean");
    out_.Clear();
    err_.Clear();
    return cli::RunClean(store_->registry(), files_, Parsed(arguments), out_, err_);
  }

  std::unique_ptr<TestStore> store_;
  MemoryFileSystem files_;
  Captured out_;
  Captured err_;
};

TEST_F(ConsoleCommands, PreviewNamesExactlyWhatCleanThenDeletesAndChangesNothing) {
  const std::string before = store_->Dump(u"Software");
  EXPECT_EQ(Preview({u"all", u"--exit-code"}), cli::SomethingLeft);
  EXPECT_EQ(store_->Dump(u"Software"), before);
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
  ASSERT_EQ(Clean({u"sites", u"--no-backup", u"--json"}), cli::NothingLeft);
  const std::vector<Text> lines = out_.Lines();
  const Text nul(1, u'\0');
  EXPECT_EQ(
      lines,
      (std::vector<Text>{
          cli::EventJson({ResultKind::Deleted, ItemKind::Key, Base(u"Sites\\Alpha\\Folders")}),
          cli::EventJson({ResultKind::Deleted, ItemKind::Key, Base(u"Sites\\Alpha")}),
          cli::EventJson({ResultKind::Deleted, ItemKind::Key, Base(u"Sites\\beta")}),
          cli::EventJson(
              {ResultKind::Deleted, ItemKind::Key, Base(u"Sites\\lone\xD800\\k") + nul + u"1"}),
          cli::EventJson({ResultKind::Deleted, ItemKind::Key, Base(u"Sites\\lone\xD800")}),
          cli::EventJson({ResultKind::Deleted, ItemKind::Key, Base(u"Sites")}),
          u"{\"summary\":{\"deleted\":6,\"failed\":0,\"stillThere\":0,\"exitCode\":0}}",
      }));
  EXPECT_NE(lines[3].find(u"lone\\ud800\\\\k\\u00001"), Text::npos) << EscapedText(lines[3]);
}

TEST_F(ConsoleCommands, ExitCodesSayWhatIsLeft) {
  // Missing or gone: nothing named is left.
  store_->DeleteTree(Base(u"State"));
  EXPECT_EQ(Clean({u"state"}), cli::NothingLeft);
  EXPECT_EQ(out_.Lines(), std::vector<Text>{u"Failed: " + Base(u"State")});

  // A key that cannot go, and is still there.
  auto& memory = static_cast<MemoryRegistry&>(store_->registry());
  ASSERT_TRUE(memory.DenyDeletion(Base(u"Bars\\Tools")));
  EXPECT_EQ(Clean({u"toolbar"}), cli::SomethingLeft);
  EXPECT_EQ(err_.text(), u"Deleted 2, failed 2 (2 still there).\r\n");

  // A backup that cannot be written: nothing deleted.
  const std::string before = store_->Dump(u"Software");
  files_.readOnlyParents.insert(Text(MemoryFileSystem::kDocuments) + u"\\Volmarin Backups");
  EXPECT_EQ(Clean({u"sites", u"--json"}), cli::BackupNotWritten);
  EXPECT_EQ(store_->Dump(u"Software"), before);
  EXPECT_TRUE(out_.Lines().front().starts_with(u"{\"result\":\"backup-failed\",\"message\":"));
  EXPECT_EQ(err_.text(), u"Nothing was deleted: the backup could not be written.\r\n");

  // An exception line.
  memory.SetOperationHook([](const OperationEvent& e) {
    if (e.operation == RegistryOperation::RemoveValue) throw std::bad_alloc();
  });
  EXPECT_EQ(Clean({u"user-data", u"--no-backup"}), cli::ExceptionLine);
  EXPECT_EQ(out_.Lines(), std::vector<Text>{u"Exception: std::bad_alloc"});
}

}  // namespace
}  // namespace volmarin::testing
