// The console program over several accounts, with the machine's accounts
// set by the test: whose hives it takes, the refusal to run as a service
// without a user named, each user's backup in that user's folder, the
// report naming each account, and the exit code over several of them.
#include <gtest/gtest.h>

#include <limits>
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

// The user SIDs come in the two forms that IsUserHiveName accepts: S-1-5-21- for three of them and
// S-1-12-1- for kBob, so the tests over several users exercise both. kOwn, kAlice and kGone differ
// only in the last number, so a comparison that stopped at the common beginning would mix them up.
constexpr TextView kOwn = u"S-1-5-21-10-20-30-1000";
constexpr TextView kAlice = u"S-1-5-21-10-20-30-1001";
constexpr TextView kBob = u"S-1-12-1-40-50-60-70";
constexpr TextView kGone = u"S-1-5-21-10-20-30-1002";  // a profile, not signed in
// RunForAccounts receives this text, and the first line on standard error begins with it. The
// expected backup names and records carry the same moment, as 09.05.07 in a file name and as
// 09:05:07 in a record, so a change here has to be weighed against those strings too.
const Text kStarted = u"Started: 2026-12-16T09:05:07+01:00, volmarin-cli 1.1.0";

// A registry that belongs to a store of the test's; a busy one's deletion
// turn is held by another clean-up all along.
class Borrowed final : public Registry {
 public:
  // The program takes ownership of a Registry and destroys it when it is done with the user. This
  // wrapper is what gets destroyed; the store behind it stays in TestAccounts, so a test can still
  // look at the keys after the run. The store must outlive the wrapper.
  explicit Borrowed(Registry& store, bool busy = false) : store_(store), busy_(busy) {}
  using Registry::CreateRegistryObject;
  std::unique_ptr<RegistryObject> CreateRegistryObject(KeyRights rights) override {
    return store_.CreateRegistryObject(rights);
  }
  Text RootName() override { return store_.RootName(); }
  const NameRule& Names() override { return store_.Names(); }
  NameLimits Limits() override { return store_.Limits(); }
  // Does not pass the request on to the store. A busy registry calls waiting once, at once, and
  // returns a turn whose Held() is false; a free one returns a held turn without calling waiting.
  // Neither blocks, so the tests of a held turn end without real waiting.
  std::unique_ptr<DeletionTurn> TakeDeletionTurn(const std::function<void()>& waiting) override {
    if (busy_) waiting();
    return std::make_unique<Turn>(!busy_);
  }

 private:
  class Turn final : public DeletionTurn {
   public:
    explicit Turn(bool held) : held_(held) {}
    bool Held() const override { return held_; }

   private:
    bool held_;
  };

  // Not owned: a reference into TestAccounts::stores, valid only as long as the machine that made
  // this wrapper.
  Registry& store_;
  bool busy_;
};

// The machine as the test sets it: who runs the program, which hives are
// loaded, which profiles listed, each user's registry and Documents folder.
class TestAccounts final : public cli::Accounts {
 public:
  Text CallerSid() override { return caller; }
  // Asks contains first because operator[] on the map would insert an empty name for each SID
  // looked up. An empty result stands for a name that cannot be resolved, and the account is then
  // shown by its SID alone.
  Text NameOf(const Text& sid) override { return names.contains(sid) ? names[sid] : Text(); }
  std::vector<Text> LoadedHives() override { return hives; }
  std::vector<Text> Profiles() override { return profiles; }
  // Logs the word "own" instead of the SID, so that a test can tell this route from UserRegistry
  // even when both would lead to the same store.
  std::unique_ptr<Registry> OwnRegistry() override {
    opened.push_back(u"own");
    return std::make_unique<Borrowed>(Store(caller).registry(), busy.contains(caller));
  }
  FileSystem& Files() override { return files; }
  // The attempt is logged before the refusal is decided, so an unopenable hive also appears in
  // opened. A test that expects opened to be empty therefore proves that the program did not even
  // try. On refusal the reason is filled in and the result is null.
  std::unique_ptr<Registry> UserRegistry(const Text& sid, Text& reason) override {
    opened.push_back(sid);
    if (unopenable.contains(sid)) {
      reason = u"it is a link";
      return nullptr;
    }
    return std::make_unique<Borrowed>(Store(sid).registry(), busy.contains(sid));
  }
  // Makes the store on first use: operator[] inserts a null pointer, which is then filled. Asking
  // for a SID that was not seeded, such as kGone or a service, thus gives an empty store, not a
  // failure. The reference stays good while the map grows, because the map holds pointers.
  TestStore& Store(const Text& sid) {
    auto& store = stores[sid];
    if (!store) store = MakeTestStore("memory");
    return *store;
  }
  // The static_cast is unchecked. It holds only because Store makes each store with "memory";
  // another kind there would make this cast undefined behaviour. Tests come here for what the
  // Registry interface lacks: denying a deletion and hooking an operation.
  MemoryRegistry& Memory(const Text& sid) {
    return static_cast<MemoryRegistry&>(Store(sid).registry());
  }

  // The default caller is a user whose own hive is in the list below, so a plain command goes
  // through OwnRegistry. Tests of service runs overwrite it before calling Run.
  Text caller = Text(kOwn);
  // kBob has no entry on purpose: his lines show the bare SID, while the other two show the SID
  // and the name in parentheses.
  std::map<Text, Text> names = {{Text(kOwn), u"PC\\admin"}, {Text(kAlice), u"PC\\alice"}};
  // The order matters, since tests expect the users to be opened in the order listed here. The
  // service hives, .DEFAULT and the _Classes hives stand between the users' so that a run over all
  // users has something to pass over.
  std::vector<Text> hives = {
      u".DEFAULT",  u"S-1-5-18",
      u"S-1-5-19",  u"S-1-5-20",
      Text(kOwn),   Text(kOwn) + u"_Classes",
      Text(kAlice), Text(kAlice) + u"_Classes",
      Text(kBob),   u"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"};
  // This list and hives differ in both directions. kGone has a profile but no loaded hive and is
  // reported as not signed in; kBob has a loaded hive but no profile here, and is still cleaned.
  std::vector<Text> profiles = {u"S-1-5-18", u"S-1-5-19",  u"S-1-5-20",
                                Text(kOwn),  Text(kAlice), Text(kGone)};
  std::set<Text> unopenable;
  std::set<Text> busy;  // another clean-up holds their turn
  // Keyed by SID and alive as long as the machine, so what one run deletes is still gone for the
  // next run in the same test. A test that wants the settings back seeds the store again or makes
  // a new machine.
  std::map<Text, std::unique_ptr<TestStore>> stores;
  std::vector<Text> opened;  // "own" or the SID, in turn
  MemoryFileSystem files;
};

// Uses EXPECT because a function that returns a value cannot use gtest's ASSERT. When the
// arguments are refused, the failure is recorded with the parser's error and an empty Command is
// returned, so the test goes on without reading a missing value.
Command Parsed(std::vector<Text> arguments) {
  const auto parsed = cli::ParseCommandLine(arguments);
  EXPECT_TRUE(parsed.command) << parsed.error;
  return parsed.command.value_or(Command{});
}

// Holds one machine and the two captured outputs. A test arranges the machine, calls Run, then
// compares the exit code, the lines on each output, the registries opened, the stores and the
// files. Several tests replace machine_ halfway, so references into the old one must not be used
// after that.
class ConsoleAccounts : public ::testing::Test {
 protected:
  // gtest calls this before each test, and tests call it by hand after replacing machine_, because
  // a new machine has empty stores. The check after each seeding is needed since a fatal assertion
  // leaves only the function it is in; without it the loop would go on over a half-seeded store.
  void SetUp() override {
    for (const TextView sid : {kOwn, kAlice, kBob}) {
      SeedCompleteSettings(machine_->Store(Text(sid)));
      if (HasFatalFailure()) return;
    }
    // Bob's Documents exist here, so a backup wrongly sent there would find its folder. D: is
    // present as the root for the --backup-dir tests.
    for (const TextView folder :
         {u"C:\\Users\\admin", u"C:\\Users\\admin\\Documents", u"C:\\Users\\alice",
          u"C:\\Users\\alice\\Documents", u"C:\\Users\\bob", u"C:\\Users\\bob\\Documents", u"D:"}) {
      machine_->files.folders.insert(Text(folder));
    }
  }

  // Clears the outputs and the list of opened registries, but neither the stores nor the files, so
  // runs in one test build on each other. The backup source handed over is empty; a test in which
  // a restore must really read a backup calls RunForAccounts itself with its own source.
  int Run(std::vector<Text> arguments) {
    out_.Clear();
    err_.Clear();
    machine_->opened.clear();
    return cli::RunForAccounts(*machine_, Parsed(std::move(arguments)), kStarted, &file_, out_,
                               err_);
  }

  // A text of the whole tree below Software. Taken before and after a run, two equal dumps show
  // that nothing was deleted or changed. It reads the store directly, so it leaves no entry in
  // opened.
  std::string Dump(TextView sid) { return machine_->Store(Text(sid)).Dump(u"Software"); }

  // A new machine, seeded afresh, on which SYSTEM runs the program with
  // `hives` signed in.
  void NewMachineRunBySystem(std::vector<Text> hives) {
    // The settings are put back by SetUp, and only then are the caller and the hives set. The
    // profiles keep their default, so with only kAlice signed in a run over all users also reports
    // kOwn and kGone as not signed in, unless the test changes that list.
    machine_ = std::make_unique<TestAccounts>();
    SetUp();
    machine_->caller = u"S-1-5-18";
    machine_->hives = std::move(hives);
  }

  // Made with the fixture itself, because SetUp already needs a machine to seed.
  std::unique_ptr<TestAccounts> machine_ = std::make_unique<TestAccounts>();
  BytesSource file_{nullptr, 0};  // a restore's backup
  Captured out_;
  Captured err_;
};

TEST(ConsoleAccountChoice, TakesOnlyHivesNamedByAUsersSid) {
  // The last name, with a single number after the prefix, shows that the count of numbers is not
  // part of the rule.
  for (const TextView name : {u"S-1-5-21-1111-2222-3333-1001", u"S-1-5-21-0-0-0-1000",
                              u"S-1-12-1-1-2-3-4", u"S-1-5-21-1"}) {
    EXPECT_TRUE(cli::IsUserHiveName(name)) << EscapedText(name);
  }
  // Near misses of the accepted form: the prefix with nothing after it, an empty number between
  // two dashes, a dash or a space at the end, and a backslash, which would make the name a path
  // instead of one hive. U+0661 is a digit in Unicode but not one of 0 to 9.
  for (const TextView name :
       {u".DEFAULT", u"S-1-5-18", u"S-1-5-19", u"S-1-5-20", u"S-1-5-21-1111-2222-3333-1001_Classes",
        u"S-1-5-80-1-2", u"S-1-5-21-", u"S-1-5-21-1--2", u"S-1-5-21-1-", u"S-1-12-1-", u"S-1-5-21",
        u"S-1-5-21-1\\..\\S-1-5-18", u"S-1-5-21-\u0661", u"", u"s-1-5-21-1 "}) {
    EXPECT_FALSE(cli::IsUserHiveName(name)) << EscapedText(name);
  }
}

// The report gives each account a line of its own, so a line break inside a name would let the
// rest of the name pass for another account's line. The last check has CR and LF shown as the
// visible signs U+240D and U+240A, which keeps "User: S-1-5-18" inside the same line.
TEST(ConsoleAccountChoice, NamesAnAccountOnOneLineWhateverItsName) {
  EXPECT_EQ(cli::AccountText(kAlice, u"PC\\alice"), Text(kAlice) + u" (PC\\alice)");
  EXPECT_EQ(cli::AccountText(kAlice, u""), Text(kAlice)) << "no name resolved";
  EXPECT_EQ(cli::AccountText(kAlice, u"PC\\a\r\nUser: S-1-5-18"),
            Text(kAlice) + u" (PC\\a\u240D\u240AUser: S-1-5-18)");
}

// In each pair listed the larger number wins, whichever account came first: 1 then 3 gives 3, and
// so does 3 then 1. Testing both orders matters because the codes are combined as the accounts are
// gone through.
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

// The accepted lines vary the place of the flag, before or after the command, its form, with a
// space or an equals sign, and its letter case. The SID is taken in lower case too and comes out
// equal to kBob, so later comparisons with hive names need not care how it was typed.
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
  // Each entry gives a fragment that the error must contain, not the whole message, so wording
  // around it can change. The lists of commands, flags and options are spelled out here, which
  // means that adding one to the program requires a change here as well.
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
    // Stops at the first command line wrongly accepted, since an accepted one has no error worth
    // examining below.
    ASSERT_FALSE(parsed.command) << r.says;
    EXPECT_NE(parsed.error.find(r.says), std::string::npos) << parsed.error;
    // The error is to be shown as one line, so a line break in it counts as a failure.
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
  }
}

// Run as any account that is not a user's, the caller's own registry is no
// user's: without a user named, nothing is opened and one line names the
// two ways. The rule is --user's own, so no kind of service slips past it.
TEST_F(ConsoleAccounts, AServiceAccountWithoutAUserNamedIsRefusedAndOpensNothing) {
  for (const TextView service : {
           u"S-1-5-18", u"S-1-5-19", u"S-1-5-20",                              // SYSTEM, services
           u"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // NT SERVICE\...
           u"S-1-5-82-3006700770-424185619-1745488364-794895919-4004696415",   // an app pool
           u"S-1-5-90-0-1",                                                    // Window Manager
           u"S-1-5-96-0-0",                                                    // a driver host
           u"S-1-5-83-1-1-2-3-4",                                              // a virtual machine
           u"S-1-5-21-1-2-3-4_Classes",                                        // no SID at all
           u"",  // the system cannot tell
       }) {
    machine_->caller = Text(service);
    // One set of arguments for each command, plus a clean-up with --json. The refusal has to come
    // before the command is carried out and before the output form matters: standard output stays
    // empty even where JSON was asked for.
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
      EXPECT_NE(line.find(cli::AccountText(service, {})), Text::npos);
      // The text after the macro is evaluated only when the check fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(machine_->opened.empty()) << EscapedText(machine_->opened.front());
    }
  }
  // With a user named it goes on.
  machine_->caller = u"S-1-5-18";
  // The caller is still SYSTEM; only the added --user makes the difference between this run and
  // those refused above.
  EXPECT_EQ(Run({u"clean", u"sites", u"--user", Text(kAlice)}), cli::NothingLeft);
  EXPECT_FALSE(machine_->Store(Text(kAlice)).KeyExists(Base(u"Sites")));
}

TEST_F(ConsoleAccounts, AllUsersTakesEverySignedInUserAndNamesTheOthers) {
  machine_->caller = u"S-1-5-18";
  machine_->names[u"S-1-5-18"] = u"NT AUTHORITY\\SYSTEM";
  // This first look creates an empty store for SYSTEM. Comparing it again after the run shows that
  // nothing was put into the caller's own registry either.
  const std::string system = Dump(u"S-1-5-18");
  EXPECT_EQ(Run({u"clean", u"sites", u"--all-users"}), cli::NothingLeft)
      << EscapedText(err_.text());
  // "own" does not appear, because SYSTEM is the caller and kOwn is here a user like the others,
  // reached by SID.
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
  // Of the four profiles without a user's run, only kGone is named: the three service profiles
  // fail the same rule that keeps their hives out.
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

// The files below `folder`, by full path.
std::set<Text> FilesBelow(const MemoryFileSystem& files, const Text& folder) {
  // The backslash is added before comparing so that the folder has to match as a whole: a file in
  // "Volmarin Backups2" is not below "Volmarin Backups".
  std::set<Text> below;
  for (const auto& [path, bytes] : files.files) {
    if (path.starts_with(folder + u"\\")) below.insert(path);
  }
  return below;
}

// Gives the paths only. Folders and links are kept in other sets of the memory file system, so a
// test that cares about them, or about a file's bytes, has to look there itself.
std::set<Text> AllFiles(const MemoryFileSystem& files) {
  std::set<Text> all;
  for (const auto& [path, bytes] : files.files) all.insert(path);
  return all;
}

TEST_F(ConsoleAccounts, AnotherUsersBackupGoesToTheAdministratorsFolderForThatUser) {
  // Her own hive names bob's Documents as hers: nothing of it is taken.
  const Text shellFolders =
      u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  // A registry string as Windows stores it: UTF-16 in little-endian order with a two-byte zero at
  // the end. The type 1 given with it below is REG_SZ.
  std::vector<std::uint8_t> bobs = Utf16LeBytes(u"C:\\Users\\bob\\Documents");
  bobs.insert(bobs.end(), {0, 0});
  ASSERT_TRUE(machine_->Store(Text(kAlice)).CreateKey(shellFolders));
  ASSERT_TRUE(machine_->Store(Text(kAlice)).SetValue(shellFolders, u"Personal", {1, bobs}));
  // An administrator's own hive is among them: its registry and folder are the caller's.
  EXPECT_EQ(Run({u"clean", u"state", u"--all-users"}), cli::NothingLeft)
      << EscapedText(err_.text());
  // kOwn is both the caller and one of the loaded hives. It is taken once, through OwnRegistry,
  // and not a second time by its SID.
  EXPECT_EQ(machine_->opened, (std::vector<Text>{u"own", Text(kAlice), Text(kBob)}));
  const Text shared = u"C:\\ProgramData\\Volmarin Backups";
  const Text name = u"\\Ombrelith 2026-12-16 09.05.07.reg";
  // The caller's backup lies directly in its own Volmarin Backups, while each other user gets a
  // folder named by SID below ProgramData. Without that folder the two would collide, since all
  // three files have the same name.
  const std::set<Text> expected = {
      Text(MemoryFileSystem::kDocuments) + u"\\Volmarin Backups" + name,
      shared + u"\\" + Text(kAlice) + name, shared + u"\\" + Text(kBob) + name};
  EXPECT_EQ(AllFiles(machine_->files), expected) << "the caller's own in its own Documents";
  // Each folder made with its own access list: the user's reads it, and only that user.
  EXPECT_EQ(machine_->files.guardedReaders,
            (std::map<Text, Text>{{shared, u""},
                                  {shared + u"\\" + Text(kAlice), Text(kAlice)},
                                  {shared + u"\\" + Text(kBob), Text(kBob)}}));
  // Collects the path from each backup line by cutting off the prefix. Comparing it with the files
  // really present catches a report that names a place where the file is not.
  std::set<Text> named;
  for (const Text& line : out_.Lines()) {
    if (line.starts_with(BackupPrefix)) named.insert(line.substr(BackupPrefix.size()));
  }
  EXPECT_EQ(named, expected) << "each line names where the file is";

  // Below --backup-dir, in a folder per account, made the same way.
  machine_ = std::make_unique<TestAccounts>();
  SetUp();
  machine_->caller = u"S-1-5-18";
  // With SYSTEM as the caller, kOwn too gets a folder named by its SID. D:\b itself is absent from
  // the guarded folders below: the access list belongs to the folders made per account, not to the
  // directory the administrator chose.
  EXPECT_EQ(Run({u"clean", u"state", u"--all-users", u"--backup-dir", u"D:\\b"}), cli::NothingLeft);
  const Text file = u"\\Ombrelith 2026-12-16 09.05.07.reg";
  EXPECT_EQ(AllFiles(machine_->files),
            (std::set<Text>{u"D:\\b\\" + Text(kOwn) + file, u"D:\\b\\" + Text(kAlice) + file,
                            u"D:\\b\\" + Text(kBob) + file}));
  EXPECT_EQ(machine_->files.guardedReaders,
            (std::map<Text, Text>{{u"D:\\b\\" + Text(kOwn), Text(kOwn)},
                                  {u"D:\\b\\" + Text(kAlice), Text(kAlice)},
                                  {u"D:\\b\\" + Text(kBob), Text(kBob)}}));

  // --user with the caller's own SID is the same as naming nobody.
  machine_ = std::make_unique<TestAccounts>();
  SetUp();
  machine_->caller = Text(kOwn);
  // Shows that a caller naming itself is not looked up among the loaded hives; with the list
  // empty, the lookup would report it as not signed in.
  machine_->hives.clear();
  EXPECT_EQ(Run({u"clean", u"state", u"--user", Text(kOwn), u"--backup-dir", u"D:\\c"}),
            cli::NothingLeft);
  EXPECT_EQ(machine_->opened, std::vector<Text>{u"own"});
  // No folder named by SID here: as when nobody is named, the file goes straight into the given
  // directory.
  EXPECT_EQ(AllFiles(machine_->files), std::set<Text>{u"D:\\c" + file});
  EXPECT_TRUE(machine_->files.guardedReaders.empty()) << "the caller's own rights";
  EXPECT_EQ(err_.Lines().front(), kStarted + u", user " + Text(kOwn) + u" (PC\\admin)");
}

// A folder the administrator's run would write in that is a link, or that
// someone else made first, is refused for the user it is for: nothing of
// theirs deleted, no file of theirs anywhere, one line naming the folder
// and why, and the other users go on.
TEST_F(ConsoleAccounts, AnAdministratorsFolderThatIsALinkOrSomeoneElsesIsRefused) {
  const Text shared = u"C:\\ProgramData\\Volmarin Backups";
  const Text hers = shared + u"\\" + Text(kAlice);
  struct Case {
    const char* what;
    std::function<void(MemoryFileSystem&)> arrange;
    std::vector<Text> extra;  // arguments
    Text folder;              // the one her line names
    Text why;
  };
  // Each case puts one obstacle where alice's backup folder would be and gives the exact reason
  // expected. The lambdas refer to shared and hers, so those two must stay alive as long as the
  // cases.
  const std::vector<Case> cases = {
      {"her folder a link",
       [&](MemoryFileSystem& f) { f.links.insert(hers); },
       {},
       hers,
       u"it is a link"},
      {"her folder made first by her",
       [&](MemoryFileSystem& f) {
         f.folders.insert(shared);
         f.folders.insert(hers);
         f.owners[hers] = Text(kAlice);
       },
       {},
       hers,
       u"it belongs to " + Text(kAlice) + u", neither SYSTEM nor Administrators"},
      {"a file in her folder's place",
       [&](MemoryFileSystem& f) {
         f.folders.insert(shared);
         // On a map, operator[] alone creates the entry, here an empty file with the name her
         // folder would need.
         f.files[hers];
       },
       {},
       hers,
       u"a file has its name"},
      {"a made DIR\\SID that is a link",
       [&](MemoryFileSystem& f) {
         f.folders.insert(u"D:\\b");
         f.links.insert(u"D:\\b\\" + Text(kAlice));
       },
       {u"--backup-dir", u"D:\\b"},
       u"D:\\b\\" + Text(kAlice),
       u"it is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachineRunBySystem({Text(kAlice), Text(kBob)});
    c.arrange(machine_->files);
    // Taken after the arrangement, because one case puts a file there itself. Only what the run
    // adds is counted below.
    const std::set<Text> before = AllFiles(machine_->files);
    const std::string alice = Dump(kAlice);
    std::vector<Text> arguments = {u"clean", u"all", u"--all-users"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    // Bob's clean-up succeeds, yet the code is the one for a missing backup: the outcome of the
    // worse-off user is the outcome of the run.
    EXPECT_EQ(Run(arguments), cli::BackupNotWritten) << EscapedText(err_.text());
    EXPECT_EQ(Dump(kAlice), alice) << "nothing of hers deleted";
    EXPECT_FALSE(machine_->Store(Text(kBob)).KeyExists(Base(u"Bars"))) << "bob's goes on";
    // Subtracting the earlier files leaves the run's own. Exactly one may remain, and its path
    // must lead through bob's SID, which rules out a backup of alice's in some other place.
    std::set<Text> written = AllFiles(machine_->files);
    for (const Text& path : before) written.erase(path);
    ASSERT_EQ(written.size(), 1u) << "bob's backup alone";
    EXPECT_NE(written.begin()->find(Text(kBob) + u"\\Ombrelith "), Text::npos);
    const std::vector<Text> out = out_.Lines();
    const Text line = Text(BackupFailedPrefix) + u"the folder \"" + c.folder +
                      u"\" cannot be made (" + c.why + u"). Nothing was deleted.";
    EXPECT_NE(std::find(out.begin(), out.end(), line), out.end()) << EscapedText(out_.text());
  }

  // Volmarin Backups itself a link: no user's backup goes through it.
  NewMachineRunBySystem({Text(kAlice)});
  machine_->files.links.insert(shared);
  EXPECT_EQ(Run({u"clean", u"all", u"--user", Text(kAlice)}), cli::BackupNotWritten);
  // The folder named first is still hers, the one the run wanted; the reason in parentheses then
  // names the parent that stopped it. The reason is thus nested one level deeper than in the cases
  // above.
  EXPECT_EQ(out_.Lines(), std::vector<Text>{Text(BackupFailedPrefix) + u"the folder \"" + hers +
                                            u"\" cannot be made (the folder \"" + shared +
                                            u"\": it is a link). Nothing was deleted."});
  EXPECT_TRUE(machine_->files.files.empty());
}

// Another user's folder is looked for and made only once there is something
// of theirs to save; when it cannot be, that user's line names the folder it
// would be and why, and nothing of theirs is deleted.
TEST_F(ConsoleAccounts, AnotherUsersFolderIsMadeOnlyForABackupAndNamedWhenItCannotBe) {
  const Text hers = u"C:\\ProgramData\\Volmarin Backups\\" + Text(kAlice);
  NewMachineRunBySystem({Text(kAlice)});
  // With the State tree gone beforehand, a clean-up of only that option has nothing to save. The
  // run succeeds, and her folder must not appear as a side effect.
  machine_->Store(Text(kAlice)).DeleteTree(Base(u"State"));
  EXPECT_EQ(Run({u"clean", u"state", u"--user", Text(kAlice)}), cli::NothingLeft)
      << EscapedText(err_.text());
  EXPECT_TRUE(machine_->files.guardedReaders.empty());
  EXPECT_FALSE(machine_->files.folders.contains(hers));

  // Both cases fail while the place is still being worked out, before a folder can be made. The
  // line then shows the best name there is: %ProgramData% left unexpanded in one, the directory as
  // it was typed in the other.
  const struct {
    const char* what;
    FileOperation failing;
    std::vector<Text> extra;  // arguments
    Text folder;              // the one her line names
    Text why;
  } cases[] = {
      {"no ProgramData",
       FileOperation::MachineDataFolder,
       {},
       u"%ProgramData%\\Volmarin Backups\\" + Text(kAlice),
       u"the machine's ProgramData folder cannot be found: the disk is full"},
      {"--backup-dir not found",
       FileOperation::FullPath,
       {u"--backup-dir", u"E:\\b"},
       u"E:\\b\\" + Text(kAlice),
       u"the folder \"E:\\b\" cannot be found: the disk is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachineRunBySystem({Text(kAlice)});
    // Returning false makes the operation fail, and the memory file system reports this as "the
    // disk is full" whatever the operation was. That is why this reason stands in both expected
    // texts.
    machine_->files.beforeOperation = [&](FileOperation operation) {
      return operation != c.failing;
    };
    const std::string alice = Dump(kAlice);
    std::vector<Text> arguments = {u"clean", u"all", u"--user", Text(kAlice)};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(Run(arguments), cli::BackupNotWritten) << EscapedText(err_.text());
    EXPECT_EQ(Dump(kAlice), alice) << "nothing of hers deleted";
    EXPECT_TRUE(machine_->files.files.empty());
    EXPECT_EQ(out_.Lines(),
              std::vector<Text>{Text(BackupFailedPrefix) + u"the folder \"" + c.folder +
                                u"\" cannot be made (" + c.why + u"). Nothing was deleted."});
  }
}

// A restore into another user's registry saves what it overwrites where
// that user's clean-up saved, never in the caller's Documents.
TEST_F(ConsoleAccounts, ARestoreForAnotherUserSavesWhatItOverwritesInThatUsersFolder) {
  const Text hers = u"C:\\ProgramData\\Volmarin Backups\\" + Text(kAlice);
  const Text saved = hers + u"\\Ombrelith 2026-12-16 09.05.07.reg";
  NewMachineRunBySystem({Text(kAlice)});
  ASSERT_EQ(Run({u"clean", u"state", u"--user", Text(kAlice)}), cli::NothingLeft)
      << EscapedText(err_.text());
  ASSERT_EQ(AllFiles(machine_->files), std::set<Text>{saved});
  // A copy, so that the source below reads bytes which the restore's own writing of files cannot
  // touch.
  const std::vector<std::uint8_t> backup = machine_->files.files.at(saved);
  ASSERT_TRUE(machine_->Store(Text(kAlice)).CreateKey(Base(u"State")));
  // The clean-up removed State, so without this value the restore would overwrite nothing and have
  // nothing to save. The second backup is expected just because the key exists again with other
  // contents.
  ASSERT_TRUE(machine_->Store(Text(kAlice)).SetValue(Base(u"State"), u"Maximized", DwordValue(7)));
  BytesSource source(backup.data(), backup.size());
  out_.Clear();
  err_.Clear();
  // Calls the program directly, because Run would clear the outputs but hand over its empty source
  // in place of this backup.
  EXPECT_EQ(cli::RunForAccounts(*machine_, Parsed({u"restore", u"b.reg", u"--user", Text(kAlice)}),
                                kStarted, &source, out_, err_),
            cli::NothingLeft)
      << EscapedText(err_.text());
  // The words "before restore" keep this file apart from the first one: both bear the same moment
  // and would otherwise have the same name in the same folder.
  const Text overwritten = hers + u"\\Ombrelith before restore 2026-12-16 09.05.07.reg";
  EXPECT_EQ(AllFiles(machine_->files), (std::set<Text>{saved, overwritten}));
  const std::vector<Text> out = out_.Lines();
  EXPECT_NE(std::find(out.begin(), out.end(), Text(BackupPrefix) + overwritten), out.end())
      << EscapedText(out_.text());
  EXPECT_EQ(machine_->files.guardedReaders.at(hers), Text(kAlice));
}

// In every mode the backup is made new in a folder that is no link: a name
// that exists is passed by, a folder that is a link is refused, and a
// leftover in it is not touched.
TEST_F(ConsoleAccounts, ABackupIsMadeNewAndNeverThroughALink) {
  const Text own = Text(MemoryFileSystem::kDocuments) + u"\\Volmarin Backups";
  // Refers into the current machine and is dead once machine_ is replaced further down; from there
  // on the code goes through machine_ again.
  MemoryFileSystem& files = machine_->files;
  files.folders.insert(own);
  // Another process's file of the first name, and a link of the second.
  const Text taken = own + u"\\" + Text(TemporaryFilePrefix) + u"1.tmp";
  // The first two temporary names are made unusable in different ways, one by a file in use and
  // one by a link. The backup must go on to a name after them and still end up under its final
  // name.
  files.files[taken] = {1, 2, 3};
  files.openFiles.insert(taken);
  files.links.insert(own + u"\\" + Text(TemporaryFilePrefix) + u"2.tmp");
  EXPECT_EQ(Run({u"clean", u"state"}), cli::NothingLeft) << EscapedText(err_.text());
  EXPECT_EQ(files.files.at(taken), (std::vector<std::uint8_t>{1, 2, 3}));
  // Besides the other process's file only the finished backup is there, so the temporary file did
  // not stay behind. The link does not show, since links are not among the files.
  EXPECT_EQ(FilesBelow(files, own),
            (std::set<Text>{taken, own + u"\\Ombrelith 2026-12-16 09.05.07.reg"}));

  // The caller's own Volmarin Backups a link: refused, and what is behind it stays.
  machine_ = std::make_unique<TestAccounts>();
  SetUp();
  machine_->files.folders.insert(own);
  machine_->files.links.insert(own);
  const Text leftover = own + u"\\" + Text(TemporaryFilePrefix) + u"9.tmp";
  // An empty file with a temporary file's name, lying behind the link. A run that tidied up
  // leftovers before looking at the folder would remove it.
  machine_->files.files[leftover];
  const std::string before = Dump(kOwn);
  EXPECT_EQ(Run({u"clean", u"all"}), cli::BackupNotWritten);
  EXPECT_EQ(Dump(kOwn), before);
  EXPECT_EQ(AllFiles(machine_->files), std::set<Text>{leftover});
  EXPECT_EQ(out_.Lines(), std::vector<Text>{Text(BackupFailedPrefix) + u"the folder \"" + own +
                                            u"\" cannot be made (it is a link). Nothing was "
                                            u"deleted."});
}

// A clean-up that cannot have its turn says that it waits, then deletes
// nothing, says so in one line, and ends with 3 for that user while the
// others go on.
TEST_F(ConsoleAccounts, AUserWhoseTurnIsHeldIsLeftAloneAndTheOthersGoOn) {
  machine_->caller = u"S-1-5-18";
  machine_->hives = {Text(kAlice), Text(kBob)};
  machine_->busy.insert(Text(kAlice));
  const std::string alice = Dump(kAlice);
  const Text busy = Text(BusyPrefix) + Text(BusyMessage);
  const Text waiting = Text(WaitingPrefix) + Text(WaitingMessage);
  for (const bool backup : {true, false}) {
    SCOPED_TRACE(backup ? "with a backup" : "without");
    // Bob is cleaned in the first round, so he needs his settings again for the second to prove
    // anything. Alice needs none, as her store must not have changed.
    SeedCompleteSettings(machine_->Store(Text(kBob)));
    std::vector<Text> arguments = {u"clean", u"all", u"--all-users"};
    if (!backup) arguments.push_back(u"--no-backup");
    // The code for a turn not obtained is the same as for a backup not written: in both cases the
    // user was left with nothing deleted.
    EXPECT_EQ(Run(arguments), cli::BackupNotWritten) << EscapedText(err_.text());
    EXPECT_EQ(Dump(kAlice), alice);
    EXPECT_FALSE(machine_->Store(Text(kBob)).KeyExists(Base(u"Bars")));
    const std::vector<Text> out = out_.Lines();
    const auto hers = std::find(out.begin(), out.end(), u"User: " + Text(kAlice) + u" (PC\\alice)");
    ASSERT_NE(hers, out.end()) << EscapedText(out_.text());
    // Her lines are the user, the backup if one is made, the waiting and the refusal. Hence four
    // lines with a backup and three without, and the last two move from places 2 and 3 to places 1
    // and 2. The length is checked first so that the lines read below exist.
    ASSERT_GE(out.end() - hers, backup ? 4 : 3) << EscapedText(out_.text());
    EXPECT_EQ(*(hers + (backup ? 2 : 1)), waiting);
    EXPECT_EQ(*(hers + (backup ? 3 : 2)), busy);
    const std::vector<Text> err = err_.Lines();
    // Standard error carries the same line exactly once, even though bob's summary follows.
    EXPECT_EQ(std::count(err.begin(), err.end(), busy), 1);
  }
  EXPECT_EQ(Run({u"clean", u"all", u"--user", Text(kAlice), u"--json"}), cli::BackupNotWritten);
  EXPECT_NE(
      out_.text().find(u"{\"user\":\"" + Text(kAlice) +
                       u"\",\"result\":\"waiting\",\"message\":\"" + Text(WaitingMessage) + u"\"}"),
      Text::npos)
      << EscapedText(out_.text());
  EXPECT_NE(out_.text().find(u"{\"user\":\"" + Text(kAlice) +
                             u"\",\"result\":\"busy\",\"message\":\"" + Text(BusyMessage) + u"\"}"),
            Text::npos)
      << EscapedText(out_.text());
  EXPECT_EQ(Dump(kAlice), alice);
}

// Over several users, the exit code is the most serious of theirs, and
// each user's summary names that user's outcome.
TEST_F(ConsoleAccounts, TheExitCodeOverSeveralUsersIsTheMostSeriousOfTheirs) {
  struct Case {
    const char* what;
    std::function<void(TestAccounts&)> arrange;
    int code;
  };
  // The cases climb from no trouble to an exception. From the third on, both users have trouble,
  // so the code shows which one wins: a missing backup over a key left behind, and an exception
  // over a missing backup.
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
      {"alice's folder a link, a key left for bob",
       [](TestAccounts& m) {
         m.files.links.insert(u"C:\\ProgramData\\Volmarin Backups\\" + Text(kAlice));
         m.Memory(Text(kBob)).DenyDeletion(Base(u"Bars\\Tools"));
       },
       cli::BackupNotWritten},
      {"an exception for bob, alice's folder a link",
       [](TestAccounts& m) {
         m.files.links.insert(u"C:\\ProgramData\\Volmarin Backups\\" + Text(kAlice));
         // Throws out of the registry in the middle of bob's deletions, at the first value to be
         // removed. The run must turn this into an exit code and a summary for bob instead of
         // letting it end the program.
         m.Memory(Text(kBob)).SetOperationHook([](const OperationEvent& e) {
           if (e.operation == RegistryOperation::RemoveValue) throw std::bad_alloc();
         });
       },
       cli::ExceptionLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachineRunBySystem({Text(kAlice), Text(kBob)});
    c.arrange(*machine_);
    EXPECT_EQ(Run({u"clean", u"all", u"--all-users"}), c.code) << EscapedText(err_.text());
    // Each user's own summary: a line after that user's.
    const std::vector<Text> err = err_.Lines();
    const auto alice =
        std::find(err.begin(), err.end(), u"User: " + Text(kAlice) + u" (PC\\alice)");
    const auto bob = std::find(err.begin(), err.end(), u"User: " + Text(kBob));
    // Checked before the subtractions below, which mean something only if both lines were found
    // and alice's comes first.
    ASSERT_TRUE(alice != err.end() && bob != err.end() && alice < bob) << EscapedText(err_.text());
    // A distance above 1 means that at least one line stands between the two users' lines, so
    // alice has a summary even when her hive could not be opened.
    EXPECT_GT(bob - alice, 1) << "alice's summary";
    EXPECT_GT(err.end() - bob, 1) << "bob's summary";
  }
}

TEST_F(ConsoleAccounts, AUserNamedWhoIsNotSignedInIsLeftAloneAndNamed) {
  machine_->caller = u"S-1-5-18";
  EXPECT_EQ(Run({u"clean", u"all", u"--user", Text(kGone)}), cli::SomethingLeft);
  // That she is not signed in is found from the list of hives, before any attempt to open her
  // registry.
  EXPECT_TRUE(machine_->opened.empty());
  EXPECT_EQ(err_.Lines(),
            (std::vector<Text>{kStarted + u", user " + Text(kGone) + u", run as S-1-5-18",
                               u"Not signed in: " + Text(kGone)}));
  EXPECT_EQ(Run({u"preview", u"all", u"--user", Text(kGone)}), cli::NothingLeft)
      << "a preview's code tells only with --exit-code";
  // With --json, each command's own summary last, as for a user reached.
  const Text gone = u"{\"user\":\"" + Text(kGone) + u"\",";
  // The counts of one option when nothing was read. The unreached user counts as one under
  // cannotRead for the whole summary, while each option stays at zero.
  const Text none = u"{\"keys\":0,\"values\":0,\"cannotRead\":0}";
  struct Case {
    std::vector<Text> arguments;
    int code;
    Text summary;
  };
  // Each command keeps its own form of summary even when the user was not reached. The restores
  // expect the code for something left, not the one for a refused file, so the user's absence is
  // decided before the backup's contents matter.
  const Case cases[] = {
      {{u"preview", u"all", u"--exit-code"},
       cli::SomethingLeft,
       u"\"summary\":{\"keys\":0,\"values\":0,\"cannotRead\":1,\"options\":{\"toolbar\":" + none +
           u",\"preferences\":" + none + u",\"state\":" + none + u",\"sites\":" + none +
           u",\"sites-folder\":" + none + u",\"user-data\":" + none + u"}}}"},
      {{u"preview", u"sites"},
       cli::NothingLeft,
       u"\"summary\":{\"keys\":0,\"values\":0,\"cannotRead\":1,\"options\":{\"sites\":" + none +
           u"}}}"},
      {{u"clean", u"all"},
       cli::SomethingLeft,
       u"\"summary\":{\"deleted\":0,\"failed\":0,\"missing\":0,\"stillThere\":0,\"cannotRead\":1,"
       u"\"exitCode\":1}}"},
      {{u"restore", u"b.reg"},
       cli::SomethingLeft,
       u"\"summary\":{\"restored\":0,\"failed\":0,\"notAsSaved\":0,\"exitCode\":1}}"},
      {{u"restore", u"b.reg", u"--check"},
       cli::SomethingLeft,
       u"\"summary\":{\"create\":0,\"overwrite\":0,\"fail\":0,\"backupValues\":0}}"},
  };
  // Copies the case, because the flags common to all are appended to its arguments and the table
  // is const.
  for (Case c : cases) {
    SCOPED_TRACE(EscapedText(c.arguments[0]));
    c.arguments.insert(c.arguments.end(), {u"--user", Text(kGone), u"--json"});
    EXPECT_EQ(Run(c.arguments), c.code);
    EXPECT_EQ(out_.Lines(),
              (std::vector<Text>{gone + u"\"result\":\"not-signed-in\"}", gone + c.summary}));
  }
}

TEST_F(ConsoleAccounts, AUserWhoseHiveCannotBeOpenedHasASummaryToo) {
  machine_->caller = u"S-1-5-18";
  machine_->unopenable.insert(Text(kAlice));
  EXPECT_EQ(Run({u"clean", u"state", u"--user", Text(kAlice), u"--json"}), cli::SomethingLeft);
  // The hive as a whole is reported as one unreadable key, named by its full path under
  // HKEY_USERS, and the 1 under cannotRead in the summary counts that key.
  EXPECT_EQ(
      out_.Lines(),
      (std::vector<Text>{
          cli::ItemJson(kAlice, u"cannot-read", ItemKind::Key, u"HKEY_USERS\\" + Text(kAlice), {}),
          u"{\"user\":\"" + Text(kAlice) +
              u"\",\"summary\":{\"deleted\":0,\"failed\":0,\"missing\":0,\"stillThere\":0,"
              u"\"cannotRead\":1,\"exitCode\":1}}"}));
}

// A line that cannot be written stops the run before the next change,
// and before the next user: standard error lost at its first line opens
// nobody's registry, and its loss is told on standard output.
TEST_F(ConsoleAccounts, ALostLineStopsTheRunBeforeTheNextUser) {
  machine_->caller = u"S-1-5-18";
  const std::string alice = Dump(kAlice);
  const std::string bob = Dump(kBob);
  out_.Clear();
  err_.Clear();
  // The first user's "User:" line, backup line and four deletions, then
  // the second user's "User:" line; the pipe is gone at that user's backup.
  out_.LoseFrom(7, u"The pipe is being closed");
  int code = cli::RunForAccounts(*machine_, Parsed({u"clean", u"sites", u"--all-users"}), kStarted,
                                 &file_, out_, err_);
  // The loss is settled here, after the run: the code becomes the one for an exception, and the
  // message goes to the output that still works. The last argument chooses its form, a plain line
  // for false and a JSON object for true.
  EXPECT_EQ(cli::EndOfRun(code, out_, err_, false), cli::ExceptionLine);
  // Alice's registry was opened before the loss was met, bob's was not. Standard output took seven
  // lines, numbered 0 to 6, and the line numbered 7 was alice's backup.
  EXPECT_EQ(machine_->opened, (std::vector<Text>{Text(kOwn), Text(kAlice)}));
  EXPECT_FALSE(machine_->Store(Text(kOwn)).KeyExists(Base(u"Sites")));
  EXPECT_EQ(Dump(kAlice), alice) << "its backup's line was lost";
  EXPECT_EQ(Dump(kBob), bob);
  ASSERT_FALSE(err_.Lines().empty());
  EXPECT_EQ(err_.Lines().back(),
            u"volmarin-cli: standard output cannot be written (The pipe is being closed); "
            u"stopped before the next change.");

  machine_->opened.clear();
  // Lifts the limit set above by moving it out of reach, so that standard output can carry the
  // message about the other output this time.
  out_.LoseFrom(std::numeric_limits<std::size_t>::max(), {});
  out_.Clear();
  err_.Clear();
  err_.LoseFrom(0, u"The handle is invalid");
  code = cli::RunForAccounts(*machine_, Parsed({u"clean", u"all", u"--all-users", u"--json"}),
                             kStarted, &file_, out_, err_);
  EXPECT_EQ(cli::EndOfRun(code, out_, err_, true), cli::ExceptionLine);
  EXPECT_TRUE(machine_->opened.empty());
  EXPECT_EQ(Dump(kAlice), alice);
  EXPECT_EQ(out_.Lines().back(),
            u"{\"result\":\"output-lost\",\"message\":\"standard error cannot be written (The "
            u"handle is invalid); stopped before the next change\"}");
}

TEST_F(ConsoleAccounts, EveryJsonObjectNamesItsUserAndAValuesObjectItsKey) {
  machine_->caller = u"S-1-5-18";
  machine_->hives = {Text(kAlice), Text(kBob)};
  // The options are typed as user-data, then state, but the summaries list state first: the order
  // is the program's own. The code is 0 although two users were not reached, since a preview
  // reports that in its code only when asked.
  EXPECT_EQ(Run({u"preview", u"user-data", u"state", u"--all-users", u"--json"}), cli::NothingLeft);
  const Text settings = cli::JsonString(SettingsPath);
  const Text unreached =
      u"\"summary\":{\"keys\":0,\"values\":0,\"cannotRead\":1,\"options\":{\"state\":{\"keys\":0,"
      u"\"values\":0,\"cannotRead\":0},\"user-data\":{\"keys\":0,\"values\":0,\"cannotRead\":0}}}}";
  // The users not signed in come first, in the order of the profile list, with two objects each.
  // One value object of alice's is written out in full, which pins the exact text; the others are
  // built with ItemJson and so would follow a change in it.
  EXPECT_EQ(out_.Lines(),
            (std::vector<Text>{
                u"{\"user\":\"" + Text(kOwn) + u"\",\"result\":\"not-signed-in\"}",
                u"{\"user\":\"" + Text(kOwn) + u"\"," + unreached,
                u"{\"user\":\"" + Text(kGone) + u"\",\"result\":\"not-signed-in\"}",
                u"{\"user\":\"" + Text(kGone) + u"\"," + unreached,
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
  // Gives State a value with a name that Bars\Tools also uses, so that two restored objects are
  // alike except for their key.
  ASSERT_TRUE(machine_->Store(Text(kOwn)).SetValue(Base(u"State"), u"Visible", DwordValue(0)));
  ASSERT_EQ(Run({u"clean", u"toolbar", u"state"}), cli::NothingLeft) << EscapedText(err_.text());
  // Both options share one backup, so a single restore brings back both values.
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
  // Goes through RunCommand, which gets no source but finds the backup itself by way of the
  // machine's Files(). The other restore tests hand a source to RunForAccounts and so skip that
  // step.
  const auto restore = [&](const Text& file) {
    out_.Clear();
    err_.Clear();
    return cli::RunCommand(*machine_, Parsed({u"restore", file}), kStarted, out_, err_);
  };
  struct Refused {
    Text file;
    // The operation to fail; empty for the case where the file simply does not exist.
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
    // Compares an operation with an optional. An empty optional is unequal to each operation, so
    // in the case without a failure they all pass.
    machine_->files.beforeOperation = [&](FileOperation operation) {
      return operation != r.failing;
    };
    EXPECT_EQ(restore(r.file), cli::FileRefused);
    EXPECT_EQ(out_.text(), u"");
    ASSERT_FALSE(err_.Lines().empty());
    EXPECT_EQ(err_.Lines().back(), r.says);
    EXPECT_EQ(Dump(kOwn), cleaned);
  }
  // Takes the hook away before the good restore. It also refers to the loop's variable, which no
  // longer exists here.
  machine_->files.beforeOperation = nullptr;
  EXPECT_EQ(restore(saved), cli::NothingLeft) << EscapedText(err_.text());
  // The full circle: after everything was deleted and restored, the tree reads exactly as it did
  // at the start.
  EXPECT_EQ(Dump(kOwn), whole);
}

}  // namespace
}  // namespace volmarin::testing

namespace volmarin::testing {
namespace {

// The administrator's records lie below this folder, in one folder per tag and one file per user,
// named by the SID.
const Text kDone = u"C:\\ProgramData\\Volmarin Backups\\Done";

// Returns an empty string both for a missing record and for an empty one. That suits the tests,
// which either look for words in the record or ask whether there is none worth the name.
std::string RecordOf(const MemoryFileSystem& files, const Text& path) {
  const auto found = files.files.find(path);
  return found == files.files.end() ? std::string()
                                    : std::string(found->second.begin(), found->second.end());
}

TEST(ConsoleOnceTag, TakesOnlyAShortWordThatNamesOneFolder) {
  // The limits from the inside: one character, 64 characters, and a dot at the start. The refused
  // list below has 65 characters and a dot at the end; Windows drops a trailing dot from a name,
  // so "a." would lead to the same folder as "a".
  for (const Text& tag : {Text(u"T"), Text(u"ombrelith-2026.12_b"), Text(64, u'x'), Text(u".a")}) {
    EXPECT_EQ(Parsed({u"clean", u"all", u"--once", tag}).once, tag) << EscapedText(tag);
  }
  EXPECT_EQ(Parsed({u"--once=v2", u"preview", u"all", u"--all-users"}).once, u"v2");
  for (const Text& tag :
       {Text(), Text(u"."), Text(u".."), Text(u"a."), Text(65, u'x'), Text(u"a\\b"), Text(u"a/b"),
        Text(u"a b"), Text(u"caf\u00e9"), Text(u"..\\..\\x"), Text(u"a:b")}) {
    const auto parsed = cli::ParseCommandLine({u"clean", u"all", u"--once", tag});
    EXPECT_FALSE(parsed.command) << EscapedText(tag);
    EXPECT_NE(parsed.error.find("is no tag"), std::string::npos) << parsed.error;
  }
  // A flag with nothing after it has its own message, unlike the empty tag above, which is judged
  // as a tag and refused as one.
  const auto missing = cli::ParseCommandLine({u"clean", u"all", u"--once"});
  EXPECT_EQ(missing.error, "--once needs a tag");
  EXPECT_FALSE(cli::ParseCommandLine({u"restore", u"b.reg", u"--once", u"T"}).command)
      << "a restore is not cleaned once";
}

// Each user cleaned once under a tag: recorded in the administrator's folder,
// then left alone, so what the user set since survives.
TEST_F(ConsoleAccounts, AUserRecordedUnderATagIsLeftAloneAfterwards) {
  NewMachineRunBySystem({Text(kAlice), Text(kBob)});
  // The options stand in another order here than in the expected record, which reads "toolbar
  // sites": the record uses the program's order, not the one typed.
  const std::vector<Text> clean = {u"clean", u"sites", u"toolbar", u"--all-users", u"--once", u"T"};
  EXPECT_EQ(Run(clean), cli::NothingLeft) << EscapedText(err_.text());
  EXPECT_FALSE(machine_->Store(Text(kAlice)).KeyExists(Base(u"Sites")));
  const Text hers = kDone + u"\\T\\" + Text(kAlice);
  const std::string record = RecordOf(machine_->files, hers);
  EXPECT_NE(record.find("Cleaned: 2026-12-16 09:05:07\r\n"), std::string::npos) << record;
  EXPECT_NE(record.find("Options: toolbar sites\r\n"), std::string::npos) << record;
  EXPECT_FALSE(RecordOf(machine_->files, kDone + u"\\T\\" + Text(kBob)).empty());
  EXPECT_TRUE(RecordOf(machine_->files, kDone + u"\\T\\" + Text(kGone)).empty())
      << "nobody cleaned her";
  // The list of guarded folders has an entry for each level down to the tag, so the folders
  // leading to the record are made with the same care as the one holding it.
  for (const Text& folder : {Text(u"C:\\ProgramData\\Volmarin Backups"), kDone, kDone + u"\\T"}) {
    EXPECT_EQ(machine_->files.guardedReaders.count(folder), 1u) << EscapedText(folder);
  }

  // Her settings made again; the second run deletes nothing of anyone's.
  SeedCompleteSettings(machine_->Store(Text(kAlice)));
  // Alice has her settings back while bob is still clean. An unchanged dump of hers is thus the
  // real proof that the second run passed her by.
  const std::string alice = Dump(kAlice);
  const std::string bob = Dump(kBob);
  const std::set<Text> before = AllFiles(machine_->files);
  EXPECT_EQ(Run(clean), cli::NothingLeft) << EscapedText(err_.text());
  EXPECT_EQ(Dump(kAlice), alice);
  EXPECT_EQ(Dump(kBob), bob);
  EXPECT_EQ(AllFiles(machine_->files), before) << "no backup, no record";
  const std::vector<Text> err = err_.Lines();
  EXPECT_NE(std::find(err.begin(), err.end(),
                      u"Already cleaned: " + Text(kAlice) + u" (PC\\alice), 2026-12-16 09:05:07"),
            err.end())
      << EscapedText(err_.text());
  // The record is looked up before the hive, so a recorded user costs no access to the registry at
  // all.
  EXPECT_EQ(machine_->opened, std::vector<Text>{}) << "no recorded user's hive opened";
  std::vector<Text> json = clean;
  json.push_back(u"--json");
  EXPECT_EQ(Run(json), cli::NothingLeft);
  EXPECT_NE(out_.text().find(u"{\"user\":\"" + Text(kAlice) +
                             u"\",\"result\":\"already-cleaned\",\"tag\":\"T\",\"date\":"
                             u"\"2026-12-16 09:05:07\"}\r\n"),
            Text::npos)
      << EscapedText(out_.text());

  // Another tag is another campaign; the caller's own run keeps its record
  // in its own folder.
  machine_->caller = Text(kAlice);
  // Alice is now the caller and runs it for herself, under a new tag. The record under T does not
  // hold her back, and the new one goes below her Documents, not below ProgramData.
  EXPECT_EQ(Run({u"clean", u"all", u"--once", u"U"}), cli::NothingLeft) << EscapedText(err_.text());
  EXPECT_FALSE(machine_->Store(Text(kAlice)).KeyExists(Base(u"Bars")));
  const Text own =
      Text(MemoryFileSystem::kDocuments) + u"\\Volmarin Backups\\Done\\U\\" + Text(kAlice);
  EXPECT_NE(RecordOf(machine_->files, own).find("Cleaned: "), std::string::npos);
  // The same check for the caller's own record: with the settings made again, the next run under U
  // has to leave them there.
  SeedCompleteSettings(machine_->Store(Text(kAlice)));
  EXPECT_EQ(Run({u"clean", u"all", u"--once", u"U"}), cli::NothingLeft);
  EXPECT_TRUE(machine_->Store(Text(kAlice)).KeyExists(Base(u"Bars")));
}

// Done means every user in the profile list is recorded, signed in or not;
// a preview changes nothing, not even a folder.
TEST_F(ConsoleAccounts, APreviewOnceIsDoneOnlyWhenEveryProfileIsRecorded) {
  NewMachineRunBySystem({Text(kAlice)});
  // S-1-5-18 is in the list to show that a service needs no record: the preview further down
  // reports everything as done without one.
  machine_->profiles = {u"S-1-5-18", Text(kAlice), Text(kGone)};
  const std::vector<Text> preview = {u"preview", u"all", u"--all-users", u"--once", u"T"};
  // A preview only looks for the record's folders. Comparing the set of folders catches one that
  // makes them on the way.
  const std::set<Text> folders = machine_->files.folders;
  EXPECT_EQ(Run(preview), cli::SomethingLeft);
  EXPECT_EQ(machine_->files.folders, folders);
  for (const TextView sid : {kAlice, kGone}) {
    EXPECT_NE(err_.text().find(u"Not cleaned yet: " + Text(sid)), Text::npos)
        << EscapedText(err_.text());
  }
  EXPECT_NE(out_.text().find(u"Ombrelith"), Text::npos) << "hers previewed as ever";
  EXPECT_EQ(Run({u"clean", u"all", u"--all-users", u"--once", u"T"}), cli::NothingLeft);
  // The clean-up before this ended with 0 because it handled each user signed in, yet the preview
  // still says something is left: it counts the profiles. With --once its code tells this without
  // --exit-code.
  EXPECT_EQ(Run(preview), cli::SomethingLeft) << "she was not signed in";
  EXPECT_EQ(err_.text().find(u"Not cleaned yet: " + Text(kAlice)), Text::npos);
  EXPECT_NE(err_.text().find(u"Not cleaned yet: " + Text(kGone)), Text::npos);
  EXPECT_NE(err_.text().find(u"Already cleaned: " + Text(kAlice)), Text::npos);
  // Signs kGone in. Her store was not seeded, so there is nothing to delete, but the clean-up
  // still records her, and that is what lets the next preview end with 0.
  machine_->hives.push_back(Text(kGone));
  EXPECT_EQ(Run({u"clean", u"all", u"--all-users", u"--once", u"T"}), cli::NothingLeft);
  EXPECT_EQ(Run(preview), cli::NothingLeft) << EscapedText(err_.text());
  EXPECT_EQ(Run({u"preview", u"all", u"--all-users", u"--once", u"other"}), cli::SomethingLeft);
}

// The record's folders are the administrator's: one that is a link or a
// user's own tells nothing, so nobody is cleaned or counted as done.
TEST_F(ConsoleAccounts, ARecordFolderThatIsALinkOrSomeoneElsesIsRefused) {
  const Text shared = u"C:\\ProgramData\\Volmarin Backups";
  struct Case {
    const char* what;
    std::function<void(MemoryFileSystem&)> arrange;
  };
  // Each case spoils one folder on the way to the record. In the last one a record for alice is
  // even there, but the folder belongs to her, so it must not count as proof that she was cleaned.
  const std::vector<Case> cases = {
      {"the tag's folder a link",
       [&](MemoryFileSystem& f) {
         f.folders.insert({shared, kDone});
         f.links.insert(kDone + u"\\T");
       }},
      {"Done made first by her",
       [&](MemoryFileSystem& f) {
         f.folders.insert({shared, kDone});
         f.owners[kDone] = Text(kAlice);
       }},
      {"the tag's folder made first by her, with her record in it",
       [&](MemoryFileSystem& f) {
         f.folders.insert({shared, kDone, kDone + u"\\T"});
         f.owners[kDone + u"\\T"] = Text(kAlice);
         f.files[kDone + u"\\T\\" + Text(kAlice)];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewMachineRunBySystem({Text(kAlice)});
    // With alice as the only profile, the preview's code at the end depends on her alone.
    machine_->profiles = {Text(kAlice)};
    c.arrange(machine_->files);
    const std::string alice = Dump(kAlice);
    // Without a usable record the run cannot know whether she was cleaned, so it deletes nothing
    // and ends as if the backup had failed. The preview below treats the same doubt as not done.
    EXPECT_EQ(Run({u"clean", u"all", u"--all-users", u"--once", u"T"}), cli::BackupNotWritten);
    EXPECT_EQ(Dump(kAlice), alice);
    EXPECT_NE(err_.text().find(u"Cannot tell whether " + Text(kAlice) +
                               u" (PC\\alice) was "
                               u"cleaned under T: the folder \""),
              Text::npos)
        << EscapedText(err_.text());
    EXPECT_EQ(Run({u"preview", u"all", u"--all-users", u"--once", u"T"}), cli::SomethingLeft);
  }
}

// A record that cannot be written is no record: the run says so, and the
// next one cleans the user again.
TEST_F(ConsoleAccounts, ARecordThatCannotBeWrittenIsNotClaimed) {
  // The steps of writing one file, from making it to giving it its final name. Failing each in
  // turn shows that a record broken off at any of them does not pass for a finished one.
  for (const FileOperation failing : {FileOperation::CreateFile, FileOperation::Write,
                                      FileOperation::Close, FileOperation::Rename}) {
    SCOPED_TRACE(static_cast<int>(failing));
    NewMachineRunBySystem({Text(kAlice)});
    // The backup's operations pass, up to its rename; the record's fail.
    int renames = 0;
    // The backup and the record are written by the same kinds of operation, so the hook has to
    // tell them apart by order. The first rename ends the backup; what comes after it belongs to
    // the record.
    machine_->files.beforeOperation = [&](FileOperation operation) {
      if (operation == FileOperation::Rename) ++renames;
      // The counter has already been raised when a rename is judged. The backup's rename therefore
      // sees 1 and passes, and the record's sees 2 and fails. For the other operations, 0 means
      // still the backup and 1 means the record.
      const bool record = failing == FileOperation::Rename ? renames > 1 : renames > 0;
      return operation != failing || !record;
    };
    EXPECT_EQ(Run({u"clean", u"all", u"--user", Text(kAlice), u"--once", u"T"}),
              cli::SomethingLeft);
    EXPECT_FALSE(machine_->Store(Text(kAlice)).KeyExists(Base(u"Bars")));
    EXPECT_NE(err_.text().find(u"Not recorded as cleaned: " + Text(kAlice)), Text::npos)
        << EscapedText(err_.text());
    // Looks for any path containing the records' folder, so a temporary file left there by the
    // failed attempt would be found as well.
    for (const Text& path : AllFiles(machine_->files)) {
      EXPECT_EQ(path.find(kDone), Text::npos) << "nothing half written: " << EscapedText(path);
    }
    // Lets the second attempt write its record, and drops the hook before the counter it refers to
    // goes out of scope.
    machine_->files.beforeOperation = nullptr;
    SeedCompleteSettings(machine_->Store(Text(kAlice)));
    EXPECT_EQ(Run({u"clean", u"all", u"--user", Text(kAlice), u"--once", u"T"}), cli::NothingLeft);
    EXPECT_FALSE(machine_->Store(Text(kAlice)).KeyExists(Base(u"Bars"))) << "cleaned again";
  }
}

}  // namespace
}  // namespace volmarin::testing
