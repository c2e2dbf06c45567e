// The console program over several accounts, with the machine's accounts
// set by the test: whose hives it takes, the refusal to run as a service
// without a user named, each user's backup in that user's folder, the
// report naming each account, and the exit code over several of them.
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <optional>
#include <set>

#include "cli/Accounts.h"
#include "cli/RestoreCommand.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/SettingsTree.h"

namespace volmarin::testing {
namespace {

using cli::Command;

constexpr TextView kOwn = u"S-1-5-21-10-20-30-1000";
constexpr TextView kAlice = u"S-1-5-21-10-20-30-1001";
constexpr TextView kBob = u"S-1-12-1-40-50-60-70";
constexpr TextView kGone = u"S-1-5-21-10-20-30-1002";  // a profile, not signed in
const Text kStarted = u"Started: 2026-12-16T09:05:07+01:00, volmarin-cli 1.2.0";

// A registry that belongs to a store of the test's.
class Borrowed final : public Registry {
 public:
  explicit Borrowed(Registry& store) : store_(store) {}
  using Registry::CreateRegistryObject;
  std::unique_ptr<RegistryObject> CreateRegistryObject(KeyRights rights) override {
    return store_.CreateRegistryObject(rights);
  }
  Text RootName() override { return store_.RootName(); }
  const NameRule& Names() override { return store_.Names(); }

 private:
  Registry& store_;
};

// The machine as the test sets it: who runs the program, which hives are
// loaded, which profiles listed, each user's registry and Documents folder.
class TestAccounts final : public cli::Accounts {
 public:
  Text CallerSid() override { return caller; }
  Text NameOf(const Text& sid) override { return names.contains(sid) ? names[sid] : Text(); }
  std::vector<Text> LoadedHives() override { return hives; }
  std::vector<Text> Profiles() override { return profiles; }
  std::unique_ptr<Registry> OwnRegistry() override {
    opened.push_back(u"own");
    return std::make_unique<Borrowed>(Store(caller).registry());
  }
  FileSystem& Files() override { return files; }
  std::unique_ptr<Registry> UserRegistry(const Text& sid, Text& reason) override {
    opened.push_back(sid);
    if (unopenable.contains(sid)) {
      reason = u"it is a link";
      return nullptr;
    }
    return std::make_unique<Borrowed>(Store(sid).registry());
  }
  bool UserDocuments(const Text& sid, Registry&, Text& path, Text& reason) override {
    if (!documents.contains(sid)) {
      reason = sid + u": no Documents folder";
      return false;
    }
    path = documents[sid];
    return true;
  }

  TestStore& Store(const Text& sid) {
    auto& store = stores[sid];
    if (!store) store = MakeTestStore("memory");
    return *store;
  }
  MemoryRegistry& Memory(const Text& sid) {
    return static_cast<MemoryRegistry&>(Store(sid).registry());
  }

  Text caller = Text(kOwn);
  std::map<Text, Text> names = {{Text(kOwn), u"PC\\admin"}, {Text(kAlice), u"PC\\alice"}};
  std::vector<Text> hives = {
      u".DEFAULT",  u"S-1-5-18",
      u"S-1-5-19",  u"S-1-5-20",
      Text(kOwn),   Text(kOwn) + u"_Classes",
      Text(kAlice), Text(kAlice) + u"_Classes",
      Text(kBob),   u"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"};
  std::vector<Text> profiles = {u"S-1-5-18", u"S-1-5-19",  u"S-1-5-20",
                                Text(kOwn),  Text(kAlice), Text(kGone)};
  std::map<Text, Text> documents = {{Text(kOwn), u"C:\\Users\\admin\\Documents"},
                                    {Text(kAlice), u"C:\\Users\\alice\\Documents"},
                                    {Text(kBob), u"C:\\Users\\bob\\Documents"}};
  std::set<Text> unopenable;
  std::map<Text, std::unique_ptr<TestStore>> stores;
  std::vector<Text> opened;  // "own" or the SID, in turn
  MemoryFileSystem files;
};

Command Parsed(std::vector<Text> arguments) {
  const auto parsed = cli::ParseCommandLine(arguments);
  EXPECT_TRUE(parsed.command) << parsed.error;
  return parsed.command.value_or(Command{});
}

class ConsoleAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const TextView sid : {kOwn, kAlice, kBob}) {
      SeedCompleteSettings(machine_->Store(Text(sid)));
      if (HasFatalFailure()) return;
    }
    for (const TextView folder :
         {u"C:\\Users\\admin", u"C:\\Users\\admin\\Documents", u"C:\\Users\\alice",
          u"C:\\Users\\alice\\Documents", u"C:\\Users\\bob", u"C:\\Users\\bob\\Documents", u"D:"}) {
      machine_->files.folders.insert(Text(folder));
    }
  }

  int Run(std::vector<Text> arguments) {
    out_.Clear();
    err_.Clear();
    machine_->opened.clear();
    return cli::RunForAccounts(*machine_, Parsed(std::move(arguments)), kStarted, &file_, out_,
                               err_);
  }

  std::string Dump(TextView sid) { return machine_->Store(Text(sid)).Dump(u"Software"); }

  std::unique_ptr<TestAccounts> machine_ = std::make_unique<TestAccounts>();
  BytesSource file_{nullptr, 0};  // a restore's backup
  Captured out_;
  Captured err_;
};

TEST(ConsoleAccountChoice, TakesOnlyHivesNamedByAUsersSid) {
  for (const TextView name : {u"S-1-5-21-1111-2222-3333-1001", u"S-1-5-21-0-0-0-1000",
                              u"S-1-12-1-1-2-3-4", u"S-1-5-21-1"}) {
    EXPECT_TRUE(cli::IsUserHiveName(name)) << EscapedText(name);
  }
  for (const TextView name :
       {u".DEFAULT", u"S-1-5-18", u"S-1-5-19", u"S-1-5-20", u"S-1-5-21-1111-2222-3333-1001_Classes",
        u"S-1-5-80-1-2", u"S-1-5-21-", u"S-1-5-21-1--2", u"S-1-5-21-1-", u"S-1-12-1-", u"S-1-5-21",
        u"S-1-5-21-1\\..\\S-1-5-18", u"S-1-5-21-\u0661", u"", u"s-1-5-21-1 "}) {
    EXPECT_FALSE(cli::IsUserHiveName(name)) << EscapedText(name);
  }
}

TEST(ConsoleAccountChoice, NamesAnAccountOnOneLineWhateverItsName) {
  EXPECT_EQ(cli::AccountText(kAlice, u"PC\\alice"), Text(kAlice) + u" (PC\\alice)");
  EXPECT_EQ(cli::AccountText(kAlice, u""), Text(kAlice)) << "no name resolved";
  EXPECT_EQ(cli::AccountText(kAlice, u"PC\\a\r\nUser: S-1-5-18"),
            Text(kAlice) + u" (PC\\a\u240D\u240AUser: S-1-5-18)");
}

TEST(ConsoleAccountChoice, TheMostSeriousCodeOfSeveralAccountsWins) {
  struct Case {
    int first, second, combined;
  };
  const Case cases[] = {{0, 0, 0}, {0, 1, 1}, {1, 0, 1}, {1, 3, 3}, {3, 1, 3},
                        {3, 4, 4}, {4, 0, 4}, {0, 3, 3}, {4, 1, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(cli::MostSerious(c.first, c.second), c.combined) << c.first << " " << c.second;
  }
}

TEST(ConsoleAccountChoice, TakesTheUserToCleanFromTheCommandLine) {
  EXPECT_EQ(Parsed({u"clean", u"all", u"--user", Text(kAlice)}).user, kAlice);
  EXPECT_EQ(Parsed({u"--user=s-1-12-1-40-50-60-70", u"preview", u"sites"}).user, kBob);
  EXPECT_EQ(Parsed({u"--user", Text(kAlice), u"restore", u"b.reg"}).user, kAlice);
  EXPECT_EQ(Parsed({u"--user", Text(kAlice), u"restore", u"b.reg"}).file, u"b.reg");
  EXPECT_TRUE(Parsed({u"preview", u"--ALL-USERS", u"all"}).allUsers);
  EXPECT_EQ(Parsed({u"-?"}).kind, cli::CommandKind::Help);
  struct Refused {
    std::vector<Text> arguments;
    const char* says;
  };
  const Refused refused[] = {
      {{u"clean", u"all", u"--user"}, "--user needs a user's SID"},
      {{u"clean", u"all", u"--user="}, "--user needs a user's SID"},
      {{u"clean", u"all", u"--user", u"S-1-5-18"}, "names no user"},
      {{u"clean", u"all", u"--user", u"S-1-5-21-1-2-3-4_Classes"}, "names no user"},
      {{u"clean", u"all", u"--user", u".DEFAULT"}, "names no user"},
      {{u"clean", u"all", u"--user", Text(kAlice), u"--all-users"}, "contradict"},
      {{u"restore", u"b.reg", u"--all-users"}, "with --user SID"},
      {{u"restore", u"b.reg", u"--force"},
       "--check, --json, --no-backup, --backup-dir DIR, --user SID"},
      {{u"clean", u"all", u"--sid", Text(kAlice)}, "the flags are --json, --exit-code"},
      {{u"wipe", u"all"}, "the commands are preview, clean, restore"},
      {{u"clean", u"bars"},
       "the options are toolbar, preferences, state, sites, sites-folder, user-data, all"},
      {{}, "the commands are preview, clean, restore"},
  };
  for (const Refused& r : refused) {
    const auto parsed = cli::ParseCommandLine(r.arguments);
    ASSERT_FALSE(parsed.command) << r.says;
    EXPECT_NE(parsed.error.find(r.says), std::string::npos) << parsed.error;
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
  }
}

// Run as a service, the caller's own registry is the service's: without a
// user named, nothing is opened and one line names the two ways.
TEST_F(ConsoleAccounts, AServiceAccountWithoutAUserNamedIsRefusedAndOpensNothing) {
  for (const TextView service : {u"S-1-5-18", u"S-1-5-19", u"S-1-5-20"}) {
    machine_->caller = Text(service);
    for (const std::vector<Text>& arguments :
         {std::vector<Text>{u"preview", u"all", u"--exit-code"},
          std::vector<Text>{u"clean", u"all"}, std::vector<Text>{u"restore", u"b.reg"},
          std::vector<Text>{u"clean", u"all", u"--json", u"--no-backup"}}) {
      SCOPED_TRACE(EscapedText(service) + " " + EscapedText(arguments[0]));
      EXPECT_EQ(Run(arguments), cli::UsageError);
      EXPECT_EQ(out_.text(), u"");
      ASSERT_EQ(err_.Lines().size(), 1u) << EscapedText(err_.text());
      const Text line = err_.Lines()[0];
      EXPECT_NE(line.find(u"its registry is not a user's"), Text::npos) << EscapedText(line);
      EXPECT_NE(line.find(u"--user SID"), Text::npos);
      EXPECT_NE(line.find(u"--all-users"), Text::npos);
      EXPECT_NE(line.find(service), Text::npos);
      EXPECT_TRUE(machine_->opened.empty()) << EscapedText(machine_->opened.front());
    }
  }
  // With a user named it goes on.
  machine_->caller = u"S-1-5-18";
  EXPECT_EQ(Run({u"clean", u"sites", u"--user", Text(kAlice)}), cli::NothingLeft);
  EXPECT_FALSE(machine_->Store(Text(kAlice)).KeyExists(Base(u"Sites")));
}

TEST_F(ConsoleAccounts, AllUsersTakesEverySignedInUserAndNamesTheOthers) {
  machine_->caller = u"S-1-5-18";
  machine_->names[u"S-1-5-18"] = u"NT AUTHORITY\\SYSTEM";
  const std::string system = Dump(u"S-1-5-18");
  EXPECT_EQ(Run({u"clean", u"sites", u"--all-users"}), cli::NothingLeft)
      << EscapedText(err_.text());
  EXPECT_EQ(machine_->opened, (std::vector<Text>{Text(kOwn), Text(kAlice), Text(kBob)}))
      << "in the order listed, and never a service's, a _Classes hive or .DEFAULT";
  for (const TextView sid : {kOwn, kAlice, kBob}) {
    EXPECT_FALSE(machine_->Store(Text(sid)).KeyExists(Base(u"Sites"))) << EscapedText(sid);
    EXPECT_TRUE(machine_->Store(Text(sid)).KeyExists(Base(u"Bars"))) << EscapedText(sid);
  }
  EXPECT_EQ(Dump(u"S-1-5-18"), system);
  const std::vector<Text> err = err_.Lines();
  ASSERT_GE(err.size(), 2u);
  EXPECT_EQ(err[0], kStarted + u", every signed-in user, run as S-1-5-18 (NT AUTHORITY\\SYSTEM)");
  EXPECT_EQ(err[1], u"Not signed in: " + Text(kGone));
  EXPECT_EQ(std::vector<Text>(err.begin() + 2, err.end()),
            (std::vector<Text>{u"User: " + Text(kOwn) + u" (PC\\admin)", u"Deleted 4, failed 0.",
                               u"User: " + Text(kAlice) + u" (PC\\alice)", u"Deleted 4, failed 0.",
                               u"User: " + Text(kBob), u"Deleted 4, failed 0."}));
  // Each user's lines follow that user's line.
  const std::vector<Text> out = out_.Lines();
  ASSERT_EQ(out.size(), 3u * 6u);
  for (std::size_t user = 0; user < 3; ++user) {
    EXPECT_TRUE(out[user * 6].starts_with(u"User: ")) << EscapedText(out[user * 6]);
    EXPECT_TRUE(out[user * 6 + 1].starts_with(u"Backup: ")) << EscapedText(out[user * 6 + 1]);
    EXPECT_EQ(out[user * 6 + 5], u"Deleted: " + Base(u"Sites"));
  }
}

TEST_F(ConsoleAccounts, EachUsersBackupGoesToThatUsersOwnFolder) {
  // An administrator's own hive is among them: its registry and folder are the caller's.
  EXPECT_EQ(Run({u"clean", u"state", u"--all-users"}), cli::NothingLeft);
  EXPECT_EQ(machine_->opened, (std::vector<Text>{u"own", Text(kAlice), Text(kBob)}));
  std::set<Text> written;
  for (const auto& [path, bytes] : machine_->files.files) written.insert(path);
  const Text name = u"\\Volmarin Backups\\Ombrelith 2026-12-16 09.05.07.reg";
  EXPECT_EQ(written, (std::set<Text>{Text(MemoryFileSystem::kDocuments) + name,
                                     u"C:\\Users\\alice\\Documents" + name,
                                     u"C:\\Users\\bob\\Documents" + name}))
      << "the caller's own in its own Documents";

  // Below --backup-dir, in a folder per account.
  SetUp();
  machine_->files.files.clear();
  machine_->caller = u"S-1-5-18";
  EXPECT_EQ(Run({u"clean", u"state", u"--all-users", u"--backup-dir", u"D:\\b"}), cli::NothingLeft);
  written.clear();
  for (const auto& [path, bytes] : machine_->files.files) written.insert(path);
  const Text file = u"\\Ombrelith 2026-12-16 09.05.07.reg";
  EXPECT_EQ(written,
            (std::set<Text>{u"D:\\b\\" + Text(kOwn) + file, u"D:\\b\\" + Text(kAlice) + file,
                            u"D:\\b\\" + Text(kBob) + file}));

  // --user with the caller's own SID is the same as naming nobody.
  SetUp();
  machine_->files.files.clear();
  machine_->caller = Text(kOwn);
  machine_->hives.clear();
  EXPECT_EQ(Run({u"clean", u"state", u"--user", Text(kOwn), u"--backup-dir", u"D:\\c"}),
            cli::NothingLeft);
  EXPECT_EQ(machine_->opened, std::vector<Text>{u"own"});
  ASSERT_EQ(machine_->files.files.size(), 1u);
  EXPECT_EQ(machine_->files.files.begin()->first, u"D:\\c" + file);
  EXPECT_EQ(err_.Lines().front(), kStarted + u", user " + Text(kOwn) + u" (PC\\admin)");
}

TEST_F(ConsoleAccounts, AUserWithoutAFolderIsRefusedAndTheOthersGoOn) {
  machine_->caller = u"S-1-5-18";
  machine_->documents.erase(Text(kAlice));
  const std::string alice = Dump(kAlice);
  EXPECT_EQ(Run({u"clean", u"all", u"--all-users", u"--json"}), cli::BackupNotWritten);
  EXPECT_EQ(Dump(kAlice), alice) << "nothing of hers deleted";
  EXPECT_FALSE(machine_->Store(Text(kBob)).KeyExists(Base(u"Bars")));
  EXPECT_FALSE(machine_->Store(Text(kOwn)).KeyExists(Base(u"Bars")));
  bool refused = false;
  for (const Text& line : out_.Lines()) {
    EXPECT_TRUE(line.starts_with(u"{\"user\":\"S-1-")) << EscapedText(line);
    if (line.starts_with(u"{\"user\":\"" + Text(kAlice) + u"\",\"result\":\"backup-failed\"")) {
      refused = true;
      EXPECT_NE(line.find(u"no Documents folder"), Text::npos) << EscapedText(line);
    }
  }
  EXPECT_TRUE(refused);
}

// Over several users, the exit code is the most serious of theirs, and
// each user's summary names that user's outcome.
TEST_F(ConsoleAccounts, TheExitCodeOverSeveralUsersIsTheMostSeriousOfTheirs) {
  struct Case {
    const char* what;
    std::function<void(TestAccounts&)> arrange;
    int code;
  };
  const std::vector<Case> cases = {
      {"all gone", [](TestAccounts&) {}, cli::NothingLeft},
      {"one key left for bob",
       [](TestAccounts& m) { m.Memory(Text(kBob)).DenyDeletion(Base(u"Bars\\Tools")); },
       cli::SomethingLeft},
      {"alice's hive a link, bob's key left",
       [](TestAccounts& m) {
         m.unopenable.insert(Text(kAlice));
         m.Memory(Text(kBob)).DenyDeletion(Base(u"Bars\\Tools"));
       },
       cli::SomethingLeft},
      {"no folder for alice, a key left for bob",
       [](TestAccounts& m) {
         m.documents.erase(Text(kAlice));
         m.Memory(Text(kBob)).DenyDeletion(Base(u"Bars\\Tools"));
       },
       cli::BackupNotWritten},
      {"an exception for bob, no folder for alice",
       [](TestAccounts& m) {
         m.documents.erase(Text(kAlice));
         m.Memory(Text(kBob)).SetOperationHook([](const OperationEvent& e) {
           if (e.operation == RegistryOperation::RemoveValue) throw std::bad_alloc();
         });
       },
       cli::ExceptionLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine_ = std::make_unique<TestAccounts>();
    SetUp();
    machine_->caller = u"S-1-5-18";
    machine_->hives = {Text(kAlice), Text(kBob)};
    c.arrange(*machine_);
    EXPECT_EQ(Run({u"clean", u"all", u"--all-users"}), c.code) << EscapedText(err_.text());
    // Each user's own summary: a line after that user's.
    const std::vector<Text> err = err_.Lines();
    const auto alice =
        std::find(err.begin(), err.end(), u"User: " + Text(kAlice) + u" (PC\\alice)");
    const auto bob = std::find(err.begin(), err.end(), u"User: " + Text(kBob));
    ASSERT_TRUE(alice != err.end() && bob != err.end() && alice < bob) << EscapedText(err_.text());
    EXPECT_GT(bob - alice, 1) << "alice's summary";
    EXPECT_GT(err.end() - bob, 1) << "bob's summary";
  }
}

TEST_F(ConsoleAccounts, AUserNamedWhoIsNotSignedInIsLeftAloneAndNamed) {
  machine_->caller = u"S-1-5-18";
  EXPECT_EQ(Run({u"clean", u"all", u"--user", Text(kGone)}), cli::SomethingLeft);
  EXPECT_TRUE(machine_->opened.empty());
  EXPECT_EQ(err_.Lines(),
            (std::vector<Text>{kStarted + u", user " + Text(kGone) + u", run as S-1-5-18",
                               u"Not signed in: " + Text(kGone)}));
  EXPECT_EQ(Run({u"preview", u"all", u"--user", Text(kGone), u"--json", u"--exit-code"}),
            cli::SomethingLeft);
  EXPECT_EQ(out_.Lines(),
            std::vector<Text>{u"{\"user\":\"" + Text(kGone) + u"\",\"result\":\"not-signed-in\"}"});
  EXPECT_EQ(Run({u"preview", u"all", u"--user", Text(kGone)}), cli::NothingLeft)
      << "a preview's code tells only with --exit-code";
}

TEST_F(ConsoleAccounts, EveryJsonObjectNamesItsUserAndAValuesObjectItsKey) {
  machine_->caller = u"S-1-5-18";
  machine_->hives = {Text(kAlice), Text(kBob)};
  EXPECT_EQ(Run({u"preview", u"user-data", u"state", u"--all-users", u"--json"}), cli::NothingLeft);
  const Text settings = cli::JsonString(SettingsPath);
  EXPECT_EQ(out_.Lines(),
            (std::vector<Text>{
                u"{\"user\":\"" + Text(kOwn) + u"\",\"result\":\"not-signed-in\"}",
                u"{\"user\":\"" + Text(kGone) + u"\",\"result\":\"not-signed-in\"}",
                cli::ItemJson(kAlice, u"would-delete", ItemKind::Key, Base(u"State"), {}),
                u"{\"user\":\"" + Text(kAlice) +
                    u"\",\"result\":\"would-delete\",\"kind\":\"value\",\"key\":" + settings +
                    u",\"name\":\"UserP\"}",
                cli::ItemJson(kAlice, u"would-delete", ItemKind::Value, u"UserN", SettingsPath),
                u"{\"user\":\"" + Text(kAlice) +
                    u"\",\"summary\":{\"keys\":1,\"values\":2,\"cannotRead\":0,\"options\":{"
                    u"\"state\":{\"keys\":1,\"values\":0,\"cannotRead\":0},\"user-data\":{"
                    u"\"keys\":0,\"values\":2,\"cannotRead\":0}}}}",
                cli::ItemJson(kBob, u"would-delete", ItemKind::Key, Base(u"State"), {}),
                cli::ItemJson(kBob, u"would-delete", ItemKind::Value, u"UserP", SettingsPath),
                cli::ItemJson(kBob, u"would-delete", ItemKind::Value, u"UserN", SettingsPath),
                u"{\"user\":\"" + Text(kBob) +
                    u"\",\"summary\":{\"keys\":1,\"values\":2,\"cannotRead\":0,\"options\":{"
                    u"\"state\":{\"keys\":1,\"values\":0,\"cannotRead\":0},\"user-data\":{"
                    u"\"keys\":0,\"values\":2,\"cannotRead\":0}}}}",
            }));
}

// Two values of one name in two keys: each object says which key it is in.
TEST_F(ConsoleAccounts, ARestoresValueObjectsNameTheirKeys) {
  ASSERT_TRUE(machine_->Store(Text(kOwn)).SetValue(Base(u"State"), u"Visible", DwordValue(0)));
  ASSERT_EQ(Run({u"clean", u"toolbar", u"state"}), cli::NothingLeft) << EscapedText(err_.text());
  ASSERT_EQ(machine_->files.files.size(), 1u);
  const std::vector<std::uint8_t> backup = machine_->files.files.begin()->second;
  BytesSource source(backup.data(), backup.size());
  out_.Clear();
  err_.Clear();
  EXPECT_EQ(cli::RunForAccounts(*machine_, Parsed({u"restore", u"b.reg", u"--json"}), kStarted,
                                &source, out_, err_),
            cli::NothingLeft)
      << EscapedText(err_.text());
  std::vector<Text> visible;
  for (const Text& line : out_.Lines()) {
    if (line.find(u"\"name\":\"Visible\"") != Text::npos) visible.push_back(line);
  }
  EXPECT_EQ(visible,
            (std::vector<Text>{
                cli::ItemJson(kOwn, u"restored", ItemKind::Value, u"Visible", Base(u"Bars\\Tools")),
                cli::ItemJson(kOwn, u"restored", ItemKind::Value, u"Visible", Base(u"State"))}));
}

// The backup a restore reads is the caller's file system's: a file that is
// only there restores, and one that cannot be opened or read is refused
// with why, and nothing is written.
TEST_F(ConsoleAccounts, ARestoreReadsItsBackupThroughTheFileSystem) {
  const std::string whole = Dump(kOwn);
  ASSERT_EQ(Run({u"clean", u"all"}), cli::NothingLeft) << EscapedText(err_.text());
  ASSERT_EQ(machine_->files.files.size(), 1u);
  const std::string cleaned = Dump(kOwn);
  ASSERT_NE(cleaned, whole);
  const Text saved = u"Volmarin Backups\\Ombrelith 2026-12-16 09.05.07.reg";  // in Documents
  const auto restore = [&](const Text& file) {
    out_.Clear();
    err_.Clear();
    return cli::RunCommand(*machine_, Parsed({u"restore", file}), kStarted, out_, err_);
  };
  struct Refused {
    Text file;
    std::optional<FileOperation> failing;
    Text says;  // the last line on standard error
  };
  const Refused refused[] = {
      {u"Volmarin Backups\\other.reg", std::nullopt,
       u"volmarin-cli: \"Volmarin Backups\\other.reg\" cannot be read (the file cannot be found)"},
      {saved, FileOperation::Open,
       u"volmarin-cli: \"" + saved + u"\" cannot be read (the disk is full)"},
      {saved, FileOperation::Read,
       u"Nothing was restored: \"" + saved +
           u"\" is refused, line 1: the file cannot be read: the disk is full."},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(EscapedText(r.says));
    machine_->files.beforeOperation = [&](FileOperation operation) {
      return operation != r.failing;
    };
    EXPECT_EQ(restore(r.file), cli::FileRefused);
    EXPECT_EQ(out_.text(), u"");
    ASSERT_FALSE(err_.Lines().empty());
    EXPECT_EQ(err_.Lines().back(), r.says);
    EXPECT_EQ(Dump(kOwn), cleaned);
  }
  machine_->files.beforeOperation = nullptr;
  EXPECT_EQ(restore(saved), cli::NothingLeft) << EscapedText(err_.text());
  EXPECT_EQ(Dump(kOwn), whole);
}

TEST(ConsoleUserFolders, ExpandsAUsersDocumentsFolderFromItsOwnHiveAndProfile) {
  const Text folders = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\";
  const auto machine = [](TextView name) -> std::optional<Text> {
    if (name == u"SystemDrive") return Text(u"C:");
    return std::nullopt;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<Text, Text>> values;  // key below the hive's root, value "Personal" etc.
    Text profile;
    Text path;  // empty: refused
  };
  const Text shell = folders + u"Shell Folders";
  const Text user = folders + u"User Shell Folders";
  const Case cases[] = {
      {"the user's shell folder",
       {{user, u"%USERPROFILE%\\Documents"}},
       u"C:\\Users\\alice",
       u"C:\\Users\\alice\\Documents"},
      {"redirected",
       {{user, u"\\\\srv\\home\\alice\\Docs"}, {shell, u"C:\\old"}},
       u"C:\\Users\\a",
       u"\\\\srv\\home\\alice\\Docs"},
      {"the older value alone", {{shell, u"E:\\alice docs"}}, u"C:\\Users\\a", u"E:\\alice docs"},
      {"neither: the system's default",
       {},
       u"%SystemDrive%\\Users\\alice",
       u"C:\\Users\\alice\\Documents"},
      {"the user's own variable",
       {{user, u"%OneDrive%\\Documents"}, {u"Environment", u"D:\\od"}},
       u"C:\\Users\\a",
       u"D:\\od\\Documents"},
      {"a variable nobody gives", {{user, u"%HOMESHARE%\\Documents"}}, u"C:\\Users\\a", u""},
      {"a profile path that cannot be expanded", {}, u"%NOPE%\\alice", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryRegistry hive;
    for (const auto& [key, data] : c.values) {
      ASSERT_TRUE(hive.CreateKey(key));
      const Text name = key == u"Environment" ? Text(u"OneDrive") : Text(u"Personal");
      std::vector<std::uint8_t> bytes = Utf16LeBytes(data);
      bytes.insert(bytes.end(), {0, 0});
      ASSERT_TRUE(hive.SetValue(key, name, {key == user ? 2u : 1u, bytes}));
    }
    Text path;
    Text reason;
    const bool found = cli::StoredDocumentsFolder(hive, c.profile, machine, path, reason);
    EXPECT_EQ(found, !c.path.empty()) << EscapedText(reason);
    if (found) {
      EXPECT_EQ(path, c.path);
    } else {
      EXPECT_NE(reason.find(u"cannot be expanded"), Text::npos) << EscapedText(reason);
    }
  }
}

// A link on the way to the folders is not followed: the default is taken.
TEST(ConsoleUserFolders, ALinkOnTheWayToTheShellFoldersIsNotFollowed) {
  MemoryRegistry hive;
  const Text elsewhere = u"Elsewhere\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  ASSERT_TRUE(hive.CreateKey(elsewhere));
  std::vector<std::uint8_t> bytes = Utf16LeBytes(u"C:\\Windows\\System32");
  bytes.insert(bytes.end(), {0, 0});
  ASSERT_TRUE(hive.SetValue(elsewhere, u"Personal", {1, bytes}));
  ASSERT_TRUE(hive.CreateKey(u"Software"));
  ASSERT_TRUE(hive.CreateLink(u"Software\\Microsoft", u"Elsewhere"));
  Text path;
  Text reason;
  ASSERT_TRUE(cli::StoredDocumentsFolder(
      hive, u"C:\\Users\\a", [](TextView) { return std::optional<Text>(); }, path, reason));
  EXPECT_EQ(path, u"C:\\Users\\a\\Documents");
}

}  // namespace
}  // namespace volmarin::testing
