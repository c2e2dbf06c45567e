// The console program's restore over every store, the real registry
// included: files made to steer a write elsewhere, links on the way to the
// product's key and inside it, --check against what the restore then does,
// and the exit code from what the registry holds afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cleanup/ProductKey.h"
#include "cleanup/RegFile.h"
#include "cli/CommandLine.h"
#include "cli/RestoreCommand.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/CraftedBackup.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/SettingsTree.h"
#include "tests/support/StoreTest.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace volmarin::testing {
namespace {

// Whose registry the commands read, as their JSON names it.
constexpr TextView kUser = u"S-1-5-21-7-8-9-1001";
// The key a steered write or a followed link would land in. It sits under Software beside the
// vendor's key, so Everything() covers it and any change to it shows in a before-and-after
// comparison.
const Text kVictim = u"Software\\Victim";
// Tests append the rest of a key's name and the closing bracket, as in kKeyLine + u"Bars]".
const Text kKeyLine(ProductKeyLineStart);

// The two counts are stated by the caller, not derived from the lines, so they must be kept in
// step when a line is added or removed. A link record counts as a key.
std::vector<std::uint8_t> Backup(const std::vector<Text>& lines, int keys, int values) {
  return CraftedBackup(lines, keys, values);
}

struct Outcome {
  // Stays -1 when the arguments do not parse and no restore was run.
  int code = -1;
  std::vector<Text> out;
  std::vector<Text> err;
};

// The console program's restore of `file` with these arguments.
Outcome RestoreOf(Registry& registry, MemoryFileSystem& files,
                  const std::vector<std::uint8_t>& file, const std::vector<Text>& arguments) {
  // EXPECT does not end the function, and ASSERT cannot be used in one that returns a value, so
  // the early return is what keeps the missing command from being dereferenced.
  const auto parsed = cli::ParseCommandLine(arguments);
  EXPECT_TRUE(parsed.command) << parsed.error;
  Outcome run;
  if (!parsed.command) return run;
  Captured out;
  Captured err;
  run.code = cli::RunRestore(registry, files, file, *parsed.command, out, err, kUser);
  run.out = out.Lines();
  run.err = err.Lines();
  return run;
}

class RestoreWalk : public VendorStoreTest {
 protected:
  // The victim tree is deleted before it is built, because a real registry can still hold what an
  // interrupted run left. Its Ombrelith\Bars mirrors the product's own layout, so a link from the
  // vendor's key to the victim would lead to a key that exists.
  void SetUp() override {
    VendorStoreTest::SetUp();
    store().DeleteTree(kVictim);
    ASSERT_TRUE(store().CreateKey(kVictim + u"\\Ombrelith\\Bars"));
    ASSERT_TRUE(store().SetValue(kVictim, u"Owner", StringValue(u"theirs")));
    ASSERT_TRUE(store().CreateKey(Base(u"Sites")));
  }
  // Reverse order of SetUp: the victim goes while the base fixture's store is still set up.
  void TearDown() override {
    store().DeleteTree(kVictim);
    VendorStoreTest::TearDown();
  }

  Text Hive() { return registry().RootName(); }

  // Without check the restore makes its own backup by default, into files_. Several calls in one
  // test share that file system and the same registry, so each call sees what the earlier ones
  // left.
  Outcome Restore(const std::vector<std::uint8_t>& file, bool check = false) {
    std::vector<Text> arguments{u"restore", u"backup.reg"};
    if (check) arguments.push_back(u"--check");
    return RestoreOf(registry(), files_, file, arguments);
  }

  // The first argument selects the command: "preview" runs the preview, anything else runs the
  // clean. The arguments have to be ones that parse, since the command is dereferenced either way.
  Outcome Command(std::vector<Text> arguments) {
    const auto parsed = cli::ParseCommandLine(arguments);
    EXPECT_TRUE(parsed.command);
    Captured out;
    Captured err;
    Outcome run;
    run.code = arguments[0] == u"preview"
                   ? cli::RunPreview(registry(), *parsed.command, out, err, kUser)
                   : cli::RunClean(registry(), files_, *parsed.command, out, err, kUser);
    run.out = out.Lines();
    run.err = err.Lines();
    return run;
  }

  // Everything a write could reach from the user's own key.
  std::string Everything() { return store().Dump(u"Software"); }

  // Receives the backups that restore and clean write, so an empty files_.files shows that neither
  // saved anything.
  MemoryFileSystem files_;
};

#ifdef _WIN32
// Asks Windows directly, because the .DEFAULT user's keys lie outside the tree that Everything()
// dumps. Any failure to open the key counts as not holding it.
bool DefaultUsersKeyHolds(const wchar_t* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_USERS, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}
#endif

TEST_P(RestoreWalk, AFileThatWouldSteerAWriteIsRefusedWithNothingWritten) {
  const Text hive = Hive();
  ASSERT_FALSE(hive.empty());
  // Taken once before the loop, so every file and both modes are compared with the same starting
  // state, and a change made by one case cannot become the baseline of the next.
  const std::string before = Everything();
  for (const SteeringFile& c : SteeringFiles(hive)) {
    SCOPED_TRACE(c.name);
    // The check goes first, and both modes must refuse alike: same code, nothing on out, one line
    // on err giving the reason.
    for (const bool check : {true, false}) {
      const Outcome run = Restore(c.bytes, check);
      EXPECT_EQ(run.code, cli::FileRefused);
      EXPECT_TRUE(run.out.empty());
      ASSERT_EQ(run.err.size(), 1u);
      EXPECT_NE(Utf8FromText(run.err[0]).find(c.reason), std::string::npos)
          << Utf8FromText(run.err[0]);
      EXPECT_EQ(Everything(), before);
#ifdef _WIN32
      // These look at the machine itself, whichever store the test is running on.
      EXPECT_FALSE(DefaultUsersKeyHolds(L".DEFAULT\\Software\\pwn"));
      EXPECT_FALSE(DefaultUsersKeyHolds(L".DEFAULT\\Software\\Victim"));
#endif
    }
  }
}

TEST_P(RestoreWalk, NothingIsWrittenOrDeletedThroughALinkOnTheWayToTheProductsKey) {
  // Nothing in this file is a link, so a refusal can only come from what the registry holds on the
  // way to the product's key.
  const std::vector<std::uint8_t> ordinary =
      Backup({kKeyLine + u"Bars]", u"\"Visible\"=dword:00000001", kKeyLine + u"Bars\\Tools]",
              kKeyLine + u"Settings]", u"\"UserP\"=\"x\""},
             3, 2);
  struct Case {
    const char* name;
    Text link;
    Text target;
  } cases[] = {
      {"the vendor's key", u"Software\\Kavrent Apps", kVictim},
      {"the product's own key", u"Software\\Kavrent Apps\\Ombrelith", kVictim + u"\\Ombrelith"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's link or tree, so the path is free for this one.
    store().DeleteTree(kVendor);
    // A link below the vendor's key needs that key as its parent. When the link is the vendor's
    // key itself, creating the key first would occupy the link's place.
    if (c.link != kVendor) {
      ASSERT_TRUE(store().CreateKey(kVendor));
    }
    ASSERT_TRUE(store().CreateLink(c.link, c.target));
    // Dumped after the link is made, so the link itself has to survive the refused restore, the
    // preview and the clean as well.
    const std::string before = Everything();
    const Text named = u"\"" + c.link + u"\" is a symbolic link";
    for (const bool check : {true, false}) {
      const Outcome run = Restore(ordinary, check);
      EXPECT_EQ(run.code, cli::FileRefused);
      EXPECT_TRUE(run.out.empty());
      ASSERT_EQ(run.err.size(), 1u);
      EXPECT_NE(run.err[0].find(named), Text::npos) << Utf8FromText(run.err[0]);
      EXPECT_EQ(Everything(), before);
    }
    // The preview prints this line first, on out; the clean prints it on err after the lines of
    // the three items it could not read.
    const Text cannotRead = u"Cannot read: " + c.link + u" (" + Text(ProductKey::LinkReason) + u")";
    Outcome preview = Command({u"preview", u"toolbar", u"user-data", u"--exit-code"});
    EXPECT_EQ(preview.out, (std::vector<Text>{cannotRead, u"Cannot read: " + Base(u"Bars"),
                                              u"Cannot read: UserP", u"Cannot read: UserN"}));
    EXPECT_EQ(preview.code, cli::SomethingLeft);
    const Outcome clean = Command({u"clean", u"toolbar", u"user-data"});
    EXPECT_EQ(clean.out,
              (std::vector<Text>{u"Failed: " + Base(u"Bars"), u"Failed: UserP", u"Failed: UserN"}));
    EXPECT_EQ(clean.code, cli::SomethingLeft);
    // The three failures are Bars, UserP and UserN. The link is a fourth thing that cannot be
    // read, but not an item to delete, hence failed 3 against 4 unread.
    EXPECT_EQ(clean.err, (std::vector<Text>{u"Cannot read: " + Base(u"Bars"), u"Cannot read: UserP",
                                            u"Cannot read: UserN", cannotRead,
                                            u"Deleted 0, failed 3; 4 cannot be read."}));
    EXPECT_TRUE(files_.files.empty()) << "a backup of what lies through the link";
    EXPECT_EQ(Everything(), before);
  }
}

TEST_P(RestoreWalk, CheckListsTheRestoresLinesOneForOneWithLinksInside) {
  // In the registry: "Bars" a link elsewhere, where the file has a tree;
  // "State\\Inner" an ordinary key where the file has a link; "Sites\\Here"
  // there already; the rest missing.
  ASSERT_TRUE(store().CreateLink(Base(u"Bars"), kVictim));
  // Creating Inner also creates State, which is why State is later listed as overwritten rather
  // than created.
  ASSERT_TRUE(store().CreateKey(Base(u"State\\Inner")));
  ASSERT_TRUE(store().CreateKey(Base(u"Sites\\Here")));
  // The file gives Kept as 8, so the 7 here is a value the restore really replaces.
  ASSERT_TRUE(store().SetValue(Base(u"Sites\\Here"), u"Kept", DwordValue(7)));
  const Text hive = Hive();
  // The stated counts are five key lines plus two link records, making 7, and the four values
  // Visible, Owner, Kept and New. Their sum, 11, is also the number of lines the check prints.
  const std::vector<std::uint8_t> file = Backup(
      {kKeyLine + u"Bars]", u"\"Visible\"=dword:00000001", kKeyLine + u"Bars\\Tools]",
       u"\"Owner\"=\"ours\"", kKeyLine + u"State]", LinkRecord(0, u"Inner", hive + u"\\" + kVictim),
       LinkRecord(1, u"Out", hive + u"\\" + kVictim), kKeyLine + u"Sites\\Here]",
       u"\"Kept\"=dword:00000008", u"\"New\"=dword:00000009", kKeyLine + u"Sites\\New]"},
      7, 4);
  const std::string victim = store().Dump(kVictim);
  // The check has to come before the restore: afterwards Sites\New would exist and no longer be
  // listed as created. Its code is NothingLeft even though five of its lines say "Would fail".
  const Outcome check = Restore(file, true);
  EXPECT_EQ(check.code, cli::NothingLeft);
  const Outcome restore = Restore(file);
  std::vector<Text> expected;
  // Turns each check line into the line the restore should print: "Would create: X" and "Would
  // overwrite: X" both become "Restored: X", and "Would fail: X" becomes "Failed: X". A check line
  // with none of these prefixes adds nothing, so the size comparison below then fails.
  for (const Text& line : check.out) {
    for (const auto& [would, did] :
         {std::pair<TextView, TextView>{u"Would create: ", u"Restored: "},
          {u"Would overwrite: ", u"Restored: "},
          {u"Would fail: ", u"Failed: "}}) {
      if (line.starts_with(would)) expected.push_back(Text(did) + line.substr(would.size()));
    }
  }
  // The file first, then what it overwrites ("Kept") is saved.
  ASSERT_EQ(restore.out.size(), expected.size() + 2);
  EXPECT_EQ(restore.out[0],
            Text(RestoringPrefix) + files_.Join(Text(MemoryFileSystem::kDocuments), u"backup.reg"));
  EXPECT_TRUE(restore.out[1].starts_with(BackupPrefix)) << EscapedText(restore.out[1]);
  EXPECT_EQ(std::vector<Text>(restore.out.begin() + 2, restore.out.end()), expected);
  const auto in = [](TextView key) { return u" (in " + Base(key) + u")"; };
  // The lines keep the file's order. Everything at or below the linked Bars fails, and so does
  // State\Inner, where an ordinary key stands in the way of a link. That makes five failures and
  // six others, the numbers in the restore's last line.
  EXPECT_EQ(check.out, (std::vector<Text>{
                           u"Would fail: " + Base(u"Bars"),
                           u"Would fail: Visible" + in(u"Bars"),
                           u"Would fail: " + Base(u"Bars\\Tools"),
                           u"Would fail: Owner" + in(u"Bars\\Tools"),
                           u"Would overwrite: " + Base(u"State"),
                           u"Would fail: " + Base(u"State\\Inner"),
                           u"Would create: " + Base(u"State\\Out"),
                           u"Would overwrite: " + Base(u"Sites\\Here"),
                           u"Would overwrite: Kept" + in(u"Sites\\Here"),
                           u"Would create: New" + in(u"Sites\\Here"),
                           u"Would create: " + Base(u"Sites\\New"),
                       }));
  EXPECT_EQ(store().Dump(kVictim), victim) << "written through a link";
  // What could not be written is not as the file says.
  EXPECT_EQ(restore.code, cli::SomethingLeft);
  // The read-back names a value alone, without the "(in ...)" that the out lines carry.
  EXPECT_EQ(restore.err,
            (std::vector<Text>{u"Not as saved: " + Base(u"Bars"), u"Not as saved: Visible",
                               u"Not as saved: " + Base(u"Bars\\Tools"), u"Not as saved: Owner",
                               u"Not as saved: " + Base(u"State\\Inner"),
                               u"Restored 6, failed 5; 5 not as saved."}));
  // Once the links are out of the way, the same file restores whole.
  store().DeleteTree(Base(u"Bars"));
  store().DeleteTree(Base(u"State\\Inner"));
  const Outcome again = Restore(file);
  EXPECT_EQ(again.code, cli::NothingLeft) << Utf8FromText(again.err.front());
  // Eleven is the 7 keys and 4 values of the file, including the six entries the first restore had
  // already put in place.
  EXPECT_EQ(again.err, std::vector<Text>{u"Restored 11, failed 0."});
}

TEST_P(RestoreWalk, TheExitCodeComesFromTheRegistryAfterwards) {
  ASSERT_TRUE(store().CreateKey(Base(u"bars")));
  // Key names match whatever their casing, so the file's "Bars" finds the existing "bars" instead
  // of creating a second key. The restore then counts no failure, yet the read-back sees a name
  // that differs.
  const std::vector<std::uint8_t> file = Backup({kKeyLine + u"Bars]", u"\"Visible\"=dword:00000001",
                                                 kKeyLine + u"Sites\\a]", u"\"v\"=hex(0):01,02"},
                                                2, 2);
  Outcome run = Restore(file);
  // The key is the file's, but keeps the casing it had.
  EXPECT_EQ(run.code, cli::SomethingLeft);
  EXPECT_EQ(run.err, (std::vector<Text>{u"Not as saved: " + Base(u"Bars"),
                                        u"Restored 4, failed 0; 1 not as saved."}));
  // With the old key gone the restore creates it under the file's casing, and the same file now
  // reads back as saved.
  store().DeleteTree(Base(u"bars"));
  run = Restore(file);
  EXPECT_EQ(run.code, cli::NothingLeft);
  EXPECT_EQ(run.err, std::vector<Text>{u"Restored 4, failed 0."});
}

// Runs each RestoreWalk test once for every available store. The RestoreReadBack tests below are
// not parameterized, because they use MemoryRegistry directly, two of them for its operation hook.
INSTANTIATE_TEST_SUITE_P(Stores, RestoreWalk, ::testing::ValuesIn(AvailableStoreNames()),
                         StoreName);

// Another program changing a value right after the restore wrote it.
TEST(RestoreReadBack, AValueChangedRightAfterItWasWrittenIsNamed) {
  MemoryRegistry store;
  const Text sites = Base(u"Sites");
  bool written = false;
  // The write of v only raises a flag; the next operation of another kind or on another value then
  // sets v to 9. The delay puts the change after the restore's own write of 1, which would
  // otherwise replace it. Clearing the flag first makes it one change for each write.
  store.SetOperationHook([&](const OperationEvent& e) {
    if (e.operation == RegistryOperation::WriteValue && e.valueName == u"v") {
      written = true;
    } else if (written) {
      written = false;
      store.SetValue(sites, u"v", {4, {9, 0, 0, 0}});
    }
  });
  ASSERT_TRUE(store.CreateKey(sites));
  MemoryFileSystem files;
  const Outcome run = RestoreOf(
      store, files,
      Backup({kKeyLine + u"Sites]", u"\"v\"=dword:00000001", u"\"w\"=dword:00000002"}, 1, 2),
      {u"restore", u"b.reg"});
  EXPECT_EQ(run.code, cli::SomethingLeft);
  // The file's line first; each value's names its key.
  EXPECT_EQ(run.out,
            (std::vector<Text>{u"Restoring: " + Text(MemoryFileSystem::kDocuments) + u"\\b.reg",
                               u"Restored: " + sites, u"Restored: v (in " + sites + u")",
                               u"Restored: w (in " + sites + u")"}));
  // One key and two values give 3 restored. No write failed, so only the read-back can reveal the
  // change to v.
  EXPECT_EQ(run.err,
            (std::vector<Text>{u"Not as saved: v", u"Restored 3, failed 0; 1 not as saved."}));
}

// A value its backup's walk found as the file gives it is not written; the
// read-back still names it when another program changes it before the
// restore's writes begin.
TEST(RestoreReadBack, AValueAlreadyAsSavedIsNotWrittenButReadBack) {
  const Text sites = Base(u"Sites");
  for (const bool changedMeanwhile : {false, true}) {
    SCOPED_TRACE(changedMeanwhile ? "changed meanwhile" : "left alone");
    MemoryRegistry store;
    ASSERT_TRUE(store.CreateKey(sites));
    // The same type and bytes as the file's dword:00000001, so there is nothing to write for v.
    // The 5 in w differs from the file's 2 and must be written.
    ASSERT_TRUE(store.SetValue(sites, u"v", {4, {1, 0, 0, 0}}));
    ASSERT_TRUE(store.SetValue(sites, u"w", {4, {5, 0, 0, 0}}));
    std::vector<Text> writes;
    store.SetOperationHook([&](const OperationEvent& e) {
      if (e.operation != RegistryOperation::WriteValue) return;
      // Runs at the first write seen, which is that of w, after the backup's walk has already
      // found v as saved. The test on writes.empty() comes before the push, so the change is made
      // only once.
      if (changedMeanwhile && writes.empty()) store.SetValue(sites, u"v", {4, {9, 0, 0, 0}});
      writes.push_back(e.valueName);
    });
    MemoryFileSystem files;
    // With its own backup, as by default: the walk that saves finds v as saved.
    const auto parsed = cli::ParseCommandLine({u"restore", u"b.reg"});
    // This parse only confirms that a backup is on by default; RestoreOf parses the same arguments
    // again for the run.
    ASSERT_TRUE(parsed.command && parsed.command->backup);
    const Outcome run = RestoreOf(
        store, files,
        Backup({kKeyLine + u"Sites]", u"\"v\"=dword:00000001", u"\"w\"=dword:00000002"}, 1, 2),
        {u"restore", u"b.reg"});
    // Holds in both runs: even when v has been changed to 9, the restore does not go back and
    // write it, it only reports it.
    EXPECT_EQ(writes, std::vector<Text>{u"w"});
    EXPECT_EQ(store.GetValue(sites, u"w"), (RegistryValue{4, {2, 0, 0, 0}}));
    if (changedMeanwhile) {
      EXPECT_EQ(run.code, cli::SomethingLeft);
      EXPECT_EQ(run.err,
                (std::vector<Text>{u"Not as saved: v", u"Restored 3, failed 0; 1 not as saved."}));
    } else {
      EXPECT_EQ(run.code, cli::NothingLeft);
      // v counts among the 3 restored although it was never written.
      EXPECT_EQ(run.err, std::vector<Text>{u"Restored 3, failed 0."});
    }
  }
}

// A file that changes between its readings (which the program's own file
// source prevents by sharing it only with readers): the walk stops at the
// change with a line saying so.
TEST(RestoreReadBack, AFileThatChangesBetweenItsReadingsEndsTheRestoreWithALineSayingSo) {
  const Text sites = Base(u"Sites");
  const auto first = CraftedBackup({kKeyLine + u"Sites]", u"\"v\"=dword:00000001"}, 1, 1);
  auto second = CraftedBackup({kKeyLine + u"Sites]", u"\"v\"=dword:00000001"}, 1, 1);
  second.resize(second.size() - 8);  // cut short
  // Serves the whole file at the first Rewind and the shortened one at every later Rewind. Read
  // needs a Rewind before it, since bytes_ is null until then. The two vectors are held by
  // reference and must outlive the object.
  class Changing final : public BackupSource {
   public:
    Changing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
        : a_(a), b_(b) {}
    bool Rewind(Text& reason) override {
      bytes_ = std::make_unique<BytesSource>(readings_ == 0 ? a_.data() : b_.data(),
                                             readings_ == 0 ? a_.size() : b_.size());
      ++readings_;
      return bytes_->Rewind(reason);
    }
    bool Read(std::uint8_t* into, std::size_t size, std::size_t& got, Text& reason) override {
      return bytes_->Read(into, size, got, reason);
    }

   private:
    const std::vector<std::uint8_t>& a_;
    const std::vector<std::uint8_t>& b_;
    std::unique_ptr<BytesSource> bytes_;
    // Counted per object, which is why each of the two runs below gets its own: reusing the first
    // would start the second run on the shortened bytes.
    int readings_ = 0;
  } file(first, second), saved(first, second);
  MemoryRegistry store;
  ASSERT_TRUE(store.CreateKey(sites));
  MemoryFileSystem files;
  // The restore's own reading, without a backup's before it.
  const auto parsed = cli::ParseCommandLine({u"restore", u"b.reg", u"--no-backup"});
  ASSERT_TRUE(parsed.command);
  Captured out;
  Captured err;
  // Here the change is met after the restore has begun its output, so the message is the last line
  // on out. With a backup it is met earlier, and the run ends as a refusal on err with out empty.
  EXPECT_EQ(cli::RunRestore(store, files, file, *parsed.command, out, err, kUser),
            cli::ExceptionLine);
  ASSERT_FALSE(out.Lines().empty());
  EXPECT_NE(out.Lines().back().find(u"the file changed while it was read"), Text::npos)
      << Utf8FromText(out.Lines().back());
  // The reading for the backup of what it overwrites meets it first, and
  // nothing is written.
  store.DeleteValue(sites, u"v");
  // Taken after v is deleted, so that a restore writing v again would show up as a difference.
  const std::string before = store.Dump();
  const auto withBackup = cli::ParseCommandLine({u"restore", u"b.reg"});
  ASSERT_TRUE(withBackup.command);
  Captured savedOut;
  Captured savedErr;
  EXPECT_EQ(cli::RunRestore(store, files, saved, *withBackup.command, savedOut, savedErr, kUser),
            cli::FileRefused);
  EXPECT_TRUE(savedOut.Lines().empty());
  ASSERT_FALSE(savedErr.Lines().empty());
  EXPECT_NE(savedErr.Lines().back().find(u"the file changed while it was read"), Text::npos)
      << Utf8FromText(savedErr.Lines().back());
  EXPECT_EQ(store.Dump(), before);
  // Covers both runs: the first was told to make no backup, and the second leaves none behind when
  // the reading for it fails.
  EXPECT_TRUE(files.files.empty());
}

}  // namespace
}  // namespace volmarin::testing
