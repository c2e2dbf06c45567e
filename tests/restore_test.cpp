// Volmarin's own restore of its backups: the writer's file read back by the
// strict reader and put back into a registry in memory, exactly, with every
// fault the reader and the restore can meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>

#include "cleanup/RegFile.h"
#include "cleanup/RegFileReader.h"
#include "cleanup/Restore.h"
#include "cleanup/Snapshot.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/CleanUpWithoutBackup.h"
#include "tests/support/AllocationFaults.h"
#include "tests/support/CraftedBackup.h"
#include "tests/support/RecordingLog.h"

namespace volmarin::testing {
namespace {

const Text kProduct = u"Software\\Kavrent Apps\\Ombrelith";
const Text kOther = u"Software\\Kavrent Apps\\Other product";
// Built by count, because the literal u"\0" read as a C string ends at its first unit and would
// give an empty Text.
const Text kNul(1, u'\0');
const Text kHive = u"\\REGISTRY\\USER\\S-1-5-21-1";  // the in-memory registry's own
// The same key as kOther, written as a link target: in the absolute form that starts at the user's
// hive. The reader refuses a link whose target does not lie below that hive, so this prefix has to
// match kHive.
const Text kOtherTarget = kHive + u"\\Software\\Kavrent Apps\\Other product";

// Takes ints so that letters and hex numbers can stand side by side in one list; each is cut to
// its low eight bits.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (const int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

// Every name and size the text format cannot carry, beside what it can.
void SeedHostileTree(MemoryRegistry& store, bool deepChain = true) {
  const Text base = kProduct + u"\\";
  // The order matters: code further down picks entries by index, such as data[1] for the single
  // byte, data[3] for the seven bytes of odd size and data[7] for the whole dword. A new entry
  // belongs at the end, though even that shifts the picks made by a remainder.
  const std::vector<RegistryValue> data = {
      {1, Bytes({'a', 0, 'b', 0, 0, 0})},
      {1, Bytes({'a'})},                                       // one byte
      {1, Bytes({'a', 0, 'b', 0})},                            // unterminated
      {1, Bytes({0x82, 0xbc, 0xad, 0xae, 0x3a, 0x95, 0x78})},  // odd size
      {2, Bytes({0, 0, 'b'})},
      {7, Bytes({'a', 0, 0, 0, 0})},
      {3, std::vector<std::uint8_t>(3000, 0x5A)},
      {4, Bytes({1, 2, 3, 4})},
      {4, Bytes({1, 2})},
      {0, {}},
      {0xFFFFFFFF, Bytes({1})},
  };
  const Text valueNames[] = {u"",         u"plain", u"nul" + kNul + u"x",
                             u"cr\r\nlf", u"\"q\"", u"lone\xD800"};
  const Text keyNames[] = {
      u"Plain", u"nul" + kNul + u"k", u"line\r\nbreak", u"] [x", u"MiXeD cAsE", u".", u".."};
  for (const TextView tree : {u"Bars", u"STATE", u"Sites"}) {
    const Text top = base + Text(tree);
    ASSERT_TRUE(store.CreateKey(top));
    // Eleven values share six names, so i plus signs keep them apart: i = 0 gives the empty name,
    // i = 6 gives six plus signs alone, i = 7 gives "plain" with seven. Without them, later values
    // would overwrite earlier ones and their data would go untested.
    for (std::size_t i = 0; i < data.size(); ++i) {
      ASSERT_TRUE(
          store.SetValue(top, valueNames[i % std::size(valueNames)] + Text(i, u'+'), data[i]));
    }
    for (const Text& name : keyNames) {
      const Text key = top + u"\\" + name;
      // Creating the deepest key makes the ones above it too, and the two SetValue calls that
      // follow count on that. The key "deeper" stays without values, so an empty key is also among
      // what has to come back.
      ASSERT_TRUE(store.CreateKey(key + u"\\below\\deeper"));
      ASSERT_TRUE(store.SetValue(key, u"nul" + kNul, data[3]));
      ASSERT_TRUE(store.SetValue(key + u"\\below", u"v", data[1]));
    }
  }
  // Leads out of the product's key to its neighbour, so a clean-up or restore that followed the
  // link would change kOther, whose dump the test compares. The target itself is only created at
  // the end of this function.
  ASSERT_TRUE(store.CreateLink(base + u"Sites\\link", kOtherTarget));
  Text chain = base + u"Sites\\chain";
  // Each level adds 256 units, a backslash and 255 letters, so 150 levels make a path over 38,400
  // units long. The two-level form is for the allocation test, which reads the whole file once for
  // each allocation.
  for (int level = 0; level < (deepChain ? 150 : 2); ++level) {
    chain += u"\\" + Text(255, u'a' + level % 26);
  }
  ASSERT_TRUE(store.CreateKey(chain));
  ASSERT_TRUE(store.SetValue(chain, u"deepest", data[3]));
  ASSERT_TRUE(store.CreateKey(base + u"Settings"));
  for (const Text& name : {Text(u"Theme"), Text(u"UserP"), Text(u"MainLogDir"), u"n" + kNul}) {
    // The length of the name picks the data: "Theme" and "UserP" take data[5], "MainLogDir" takes
    // data[10] with the type 0xFFFFFFFF, and the two-unit name with the NUL takes data[2], the
    // unterminated text.
    ASSERT_TRUE(store.SetValue(base + u"Settings", name, data[name.size() % data.size()]));
  }
  // Units that Unicode's simple lower case takes to their partners, which
  // the registry keeps apart from them.
  for (const Text pair :
       {u"\u0130i", u"\u01C5\u01C6", u"\u01C8\u01C9", u"\u01CB\u01CC", u"\u01F2\u01F3",
        u"\u03F4\u03B8", u"\u1E9E\u00DF", u"\u2126\u03C9", u"\u212Ak", u"\u212B\u00E5"}) {
    // Both units of a pair become sibling keys and sibling values. A name rule that folded one
    // into the other would see a duplicate here, and the reader refuses a file with two names that
    // the registry takes for one.
    for (const char16_t unit : pair) {
      ASSERT_TRUE(store.CreateKey(base + u"Sites\\" + Text(1, unit)));
      ASSERT_TRUE(store.SetValue(base + u"Settings", Text(1, unit), data[7]));
    }
  }
  ASSERT_TRUE(store.CreateKey(kOther + u"\\Child"));
  ASSERT_TRUE(store.SetValue(kOther, u"Width", data[7]));
}

// Answers yes whatever the option's number, so that no part of the snapshot or the clean-up is
// left out because an option is off.
class AllChecked final : public OptionStates {
 public:
  bool IsChecked(int) const override { return true; }
};

// Goes from the tree to the file's bytes without a file system. It records what the store holds at
// the time of the call, so it has to run before the clean-up.
std::vector<std::uint8_t> BackupOf(MemoryRegistry& store) {
  return RegFileBytes(RegFileText(TakeSnapshot(store, AllChecked())));
}

// For files that should be accepted. A refusal is a non-fatal failure here, since a function that
// returns a value cannot use ASSERT; the caller goes on with whatever contents hold, and checks
// for itself that there are keys if it needs them.
BackupContents Read(const std::vector<std::uint8_t>& bytes) {
  BackupContents contents;
  BackupRefusal refusal;
  EXPECT_TRUE(ReadBackup(bytes.data(), bytes.size(), WineNameRule(), kHive, contents, refusal))
      << EscapedText(refusal.Message());
  return contents;
}

class Preview final : public RestorePreview {
 public:
  // Everything but Overwrite counts as missing, WouldFail included. So existing and missing
  // together give the number of items reported, and failing is a part of missing, not a third
  // group.
  void Item(ItemKind item, const Text& name, RestoreOutcome outcome, const Text&) override {
    (outcome == RestoreOutcome::Overwrite ? existing : missing) += 1;
    failing += outcome == RestoreOutcome::WouldFail;
    if (item == ItemKind::Key) keys.push_back(name);
  }
  int failing = 0;
  int existing = 0;
  int missing = 0;
  std::vector<Text> keys;
};

// Dumps the product's tree and its neighbour, takes the backup, cleans, previews, restores, and
// compares the dumps. The preview is run on both sides of the restore: first nearly all items are
// to be created, afterwards none is missing.
TEST(Restore, PutsBackEverythingTheCleanupDeletedExactlyAndNothingElse) {
  MemoryRegistry store;
  SeedHostileTree(store);
  // An ASSERT that fails in the helper only returns from the helper, so the test has to stop
  // itself rather than go on with half a tree.
  if (HasFatalFailure()) return;
  const std::string before = store.Dump(kProduct);
  const std::string other = store.Dump(kOther);
  const BackupContents contents = Read(BackupOf(store));
  ASSERT_FALSE(contents.keys.empty());

  RecordingLog pass;
  CleanUpWithoutBackup(store, pass, AllChecked());
  // Guards the comparison after the restore: had the clean-up deleted nothing, the dumps would be
  // equal without any restore.
  ASSERT_NE(store.Dump(kProduct), before);
  Preview toCreate;
  Text refusal;
  EXPECT_TRUE(CheckBackup(store, contents, toCreate, refusal));
  EXPECT_EQ(toCreate.failing, 0);
  EXPECT_EQ(toCreate.existing, 1) << "only the Settings key is left";
  // One item is expected for each key and one for each value, so this sum shows that the preview
  // neither skipped an item nor told one twice over.
  EXPECT_EQ(toCreate.missing + toCreate.existing,
            static_cast<int>(contents.keys.size() + contents.valueCount));

  RecordingLog log;
  EXPECT_TRUE(RestoreBackup(store, contents, log, refusal));
  EXPECT_EQ(store.Dump(kProduct), before);
  EXPECT_EQ(store.Dump(kOther), other);
  ASSERT_EQ(log.events.size(), contents.keys.size() + contents.valueCount);
  for (const ResultEvent& event : log.events) {
    EXPECT_EQ(event.result, ResultKind::Restored) << EscapedText(ResultLine(event));
  }
  EXPECT_EQ(log.lines.front(), u"Restored: Software\\Kavrent Apps\\Ombrelith\\Bars");
  // The name ends in a NUL, which the log's line shows as the visible symbol U+2400; the raw
  // character does not reach the line.
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), u"Restored: nul\u2400"), log.lines.end());

  Preview toOverwrite;
  EXPECT_TRUE(CheckBackup(store, contents, toOverwrite, refusal));
  EXPECT_EQ(toOverwrite.missing, 0);
  EXPECT_EQ(toOverwrite.keys.size(), contents.keys.size());
}

TEST(Restore, WritesNoLineLongerThanAKeyPathReachesAndRecordsEveryKeyOnce) {
  MemoryRegistry store;
  SeedHostileTree(store);
  if (HasFatalFailure()) return;
  // The tree with the 150-level chain is what puts this to the test: key lines that spelled out
  // its whole path would be far too long, so those keys have to be written relative to the key
  // before.
  const Text text = RegFileText(TakeSnapshot(store, AllChecked()));
  std::size_t longest = 0;
  for (std::size_t start = 0; start < text.size();) {
    // Counts on each line ending in CR LF, the last one too: end + 2 is then the start of the next
    // line, and equals text.size() after the last, which ends the loop.
    const std::size_t end = text.find(u"\r\n", start);
    longest = std::max(longest, end - start);
    start = end + 2;
  }
  EXPECT_LE(longest, MaxRegistryPathLength);
  EXPECT_TRUE(text.ends_with(u"\r\n"));
  // The final CR LF starts at size - 2, so a search from size - 3 backwards passes over it and
  // finds the break before the last line; that line begins two units further on.
  const std::size_t last = text.rfind(u"\r\n", text.size() - 3);
  EXPECT_TRUE(TextView(text).substr(last + 2).starts_with(u";@volmarin end "));
}

// A backup as the writer makes it, with one line replaced or added; `line`
// numbers the line replaced.
std::vector<std::uint8_t> Edited(const Text& line, const Text& replacement,
                                 std::size_t* number = nullptr) {
  // The smallest tree with both kinds of value: "v" fits an ordinary value line, while the name
  // with a NUL needs a record. Its two keys, Sites and a, and its two values are the counts in the
  // end record.
  MemoryRegistry store;
  store.CreateKey(kProduct + u"\\Sites\\a");
  store.SetValue(kProduct + u"\\Sites\\a", u"v", {4, Bytes({1, 0, 0, 0})});
  store.SetValue(kProduct + u"\\Sites\\a", u"n" + kNul, {4, Bytes({1, 0, 0, 0})});
  Text text = RegFileText(TakeSnapshot(store, AllChecked()));
  const std::size_t at = text.find(line);
  // Only the first place where the line occurs is edited. If it occurs nowhere, the replace below
  // throws std::out_of_range, so a case cannot pass on an unedited file.
  EXPECT_NE(at, Text::npos) << EscapedText(line);
  // Lines are numbered from 1: with four line feeds before the match, the line is the fifth.
  if (number)
    *number = 1 + static_cast<std::size_t>(std::count(
                      text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), u'\n'));
  // The counts in the end record stay as the writer made them. A case that adds a line is
  // therefore refused at the end at the latest, and has to name its own line and reason to show
  // that it was caught there.
  text.replace(at, line.size(), replacement);
  return RegFileBytes(text);
}

// Each case is one damaged file with the line and a piece of the reason the refusal must give. The
// line numbers come from the writer's real output, so a change in its header lines does not upset
// them.
TEST(Restore, RefusesAFileItCannotReadWholeNamingTheLineAndWhy) {
  const Text key = u"[HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith\\Sites\\a]\r\n";
  const Text value = u"\"v\"=dword:00000001\r\n";
  std::vector<std::uint8_t> wellFormed = Edited(value, value);
  // Four bytes are two UTF-16 units, the CR LF of the end record. The record's text is whole, yet
  // the file counts as cut short.
  std::vector<std::uint8_t> cut(wellFormed.begin(), wellFormed.end() - 4);
  std::vector<std::uint8_t> ansi;
  // Starts after the two bytes of the byte order mark and keeps the first byte of each pair, the
  // low one in UTF-16LE, which gives the same text with one byte to a character.
  for (std::size_t i = 2; i < wellFormed.size(); i += 2) ansi.push_back(wellFormed[i]);
  std::vector<std::uint8_t> noMark(wellFormed.begin() + 2, wellFormed.end());
  std::vector<std::uint8_t> oddSize = wellFormed;
  oddSize.push_back(0x41);
  std::size_t keyLine = 0;
  std::size_t valueLine = 0;
  // Called only for the line number; replacing a line by itself leaves the file as it was.
  Edited(key, key, &keyLine);
  Edited(value, value, &valueLine);
  const Text end = u";@volmarin end 2 2\r\n";
  std::size_t endLine = 0;
  Edited(end, end, &endLine);
  // A link record below the key before.
  const auto link = [](TextView name, TextView target) {
    // The number says how many levels to go up from the key before. After Sites\a, 0 puts the link
    // at Sites\a\l, 1 would put it beside a, and the 9 in a case below climbs past the product's
    // key, which is refused.
    return u";@volmarin link 0 " + RecordUnits(name) + u" " + RecordUnits(target) + u"\r\n";
  };
  // A line edited in place is reported under its own number, and one added after the value under
  // valueLine + 1. A faulty line put in front of the end record takes over endLine, while a value
  // added higher up moves the end record to endLine + 1.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t line;
    const char* reason;
  } cases[] = {
      {"MachineKey", Edited(key, u"[HKEY_LOCAL_MACHINE\\Software\\Kavrent Apps\\Ombrelith\\a]\r\n"),
       keyLine, "a key outside"},
      {"OtherProduct",
       Edited(key, u"[HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith2\\a]\r\n"), keyLine,
       "a key outside"},
      {"StepUp",
       Edited(key, u"[HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith\\..\\Other]\r\n"),
       keyLine, "a key outside"},
      {"DeletingKey", Edited(key, u"[-HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith]\r\n"),
       keyLine, "a line that deletes a key"},
      {"DeletingValue", Edited(value, u"\"v\"=-\r\n"), valueLine, "a line that deletes a value"},
      {"BadLine", Edited(value, u"\"v\"=dword:1\r\n"), valueLine, "a dword"},
      {"DwordOfOtherDigits", Edited(value, u"\"v\"=dword:0000000g\r\n"), valueLine,
       "a dword that is not 8 hex digits"},
      {"DwordInUpperCase", Edited(value, u"\"v\"=dword:0000000A\r\n"), valueLine,
       "a dword that is not 8 hex digits"},
      {"TypeOfOtherDigits", Edited(value, u"\"v\"=hex(1g):01\r\n"), valueLine,
       "a value type that is not hex(N)"},
      {"HexDataOfOtherDigits", Edited(value, u"\"v\"=hex:01,g1\r\n"), valueLine,
       "hex data that is not pairs of digits"},
      {"RecordTypeInUpperCase", Edited(end, u";@volmarin value 0077 0000000B 01\r\n" + end),
       endLine, "a record's type that is not 8 hex digits"},
      {"RecordDataOfOtherDigits", Edited(end, u";@volmarin value 0077 00000003 0g\r\n" + end),
       endLine, "a record's data that is not hex digits"},
      {"RecordDataInUpperCase", Edited(end, u";@volmarin value 0077 00000003 0A\r\n" + end),
       endLine, "a record's data that is not hex digits"},
      {"RecordNameOfOtherDigits", Edited(end, u";@volmarin value 007G 00000003 01\r\n" + end),
       endLine, "a record's name that is not hex"},
      {"UnknownForm", Edited(value, u"v=1\r\n"), valueLine, "a line that is none"},
      {"LinkOutside",
       Edited(value, value + u";@volmarin link 1 006c 005c0052004500470049005300540052005900"
                             u"5c004d0041004300480049004e0045005c0078\r\n"),
       valueLine + 1, "a link whose target is outside"},
      {"BelowALink",
       Edited(value, value + link(u"l", kHive + u"\\x") + u";@volmarin key 0 006d\r\n"),
       valueLine + 2, "a key below a link"},
      {"BelowALinkInAnotherCase",
       Edited(value,
              value + link(u"L", kHive + u"\\x") +
                  u"[HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith\\Sites\\A\\l\\x]\r\n"),
       valueLine + 2, "a key below a link"},
      {"BackslashInAName",
       Edited(value, value + u";@volmarin key 1 " + RecordUnits(u"L\\pwn") + u"\r\n"),
       valueLine + 1, "a key's name that holds a backslash"},
      {"BackslashInALinksName", Edited(value, value + link(u"L\\pwn", kHive + u"\\x")),
       valueLine + 1, "a key's name that holds a backslash"},
      {"AbsolutePathAsAName",
       Edited(value,
              value + u";@volmarin key 0 " + RecordUnits(kHive + u"\\Software\\Victim") + u"\r\n"),
       valueLine + 1, "a key's name that holds a backslash"},
      {"AnotherUsersKey",
       Edited(value, value + link(u"l", u"\\REGISTRY\\USER\\.DEFAULT\\Software")), valueLine + 1,
       "a link whose target is outside"},
      {"ADottedCapitalIForI",
       Edited(value, value + link(u"l", u"\\REG\u0130STRY\\USER\\S-1-5-21-1\\Software")),
       valueLine + 1, "a link whose target is outside"},
      {"ASidThatBeginsAlike", Edited(value, value + link(u"l", kHive + u"0\\Software")),
       valueLine + 1, "a link whose target is outside"},
      {"TheUsersKeyItself", Edited(value, value + link(u"l", kHive)), valueLine + 1,
       "a link whose target is outside"},
      {"ATargetThatStepsOut",
       Edited(value, value + link(u"l", kHive + u"\\..\\S-1-5-21-2\\Software")), valueLine + 1,
       "a link whose target is outside"},
      {"TwoValuesTheRegistryTakesForOne", Edited(value, value + u"\"V\"=dword:00000002\r\n"),
       valueLine + 1, "a value that the registry takes for one"},
      {"ARecordForAValueNotJustAbove",
       Edited(end, u";@volmarin value 006e0000 00000004 02000000\r\n" + end), endLine,
       "a value that the registry takes for one"},
      {"TwoSectionsForOneKey",
       Edited(end, u"[HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith\\SITES\\a]\r\n" + end),
       endLine, "a key that the registry takes for one"},
      {"ALinkOverAKeyBefore",
       Edited(end, u";@volmarin link 1 " + RecordUnits(u"A") + u" " + RecordUnits(kHive + u"\\x") +
                       u"\r\n" + end),
       endLine, "a key that the registry takes for one"},
      {"RecordAboveTheProduct", Edited(value, value + u";@volmarin key 9 006d\r\n"), valueLine + 1,
       "a record that goes above"},
      {"CountsDiffer", Edited(value, value + u"\"w\"=dword:00000002\r\n"), endLine + 1,
       "the file holds other keys and values"},
      {"CutShort", cut, endLine, "the file is cut short"},
      {"AfterTheEnd", Edited(end, end + u"\r\n"), endLine + 1,
       "a line after the file's last record"},
      {"WrongEncoding", ansi, 1, "not a Volmarin backup: it is not UTF-16LE"},
      {"NoByteOrderMark", noMark, 1, "not a Volmarin backup: it is not UTF-16LE"},
      {"OlderFormat", RegFileBytes(u"REGEDIT4\r\n\r\n"), 1,
       "not a Volmarin backup: it does not begin"},
      {"AnotherProgramsExport",
       RegFileBytes(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\x]"
                    u"\r\n\"v\"=dword:00000001\r\n"),
       1, "not a Volmarin backup: it holds neither"},
      {"HalfACharacter", oddSize, endLine + 1, "it ends in half a character"},
      // Without its opening comment, a file with records is still ours: its
      // first fault is told.
      {"OursWithoutItsComment",
       RegFileBytes(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\x]"
                    u"\r\n;@volmarin end 0 0\r\n"),
       3, "a key outside"},
      {"LoneLineFeed", Edited(value, u"\"v\"=dword:00000001\n\r\n"), valueLine, "a line break"},
  };
  for (const Case& c : cases) {
    BackupContents contents;
    // A marker that none of these files would give as its count: if it is still 77 after a
    // refusal, the reader did not hand over a half-read result.
    contents.valueCount = 77;
    BackupRefusal refusal;
    EXPECT_FALSE(
        ReadBackup(c.bytes.data(), c.bytes.size(), WineNameRule(), kHive, contents, refusal))
        << c.name;
    const std::string message = Utf8FromText(refusal.Message());
    EXPECT_EQ(refusal.line, c.line) << c.name << ": " << message;
    // The reason is looked for as a part of the message, so the table need not repeat the wording
    // around it.
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(contents.valueCount, 77u) << c.name << ": nothing is given out";
  }
}

// Hex data in either case, every other number in lower case, as the
// writer writes it.
TEST(Restore, ReadsTheNumbersOfAValueLine) {
  struct Case {
    Text line;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  // A dword is written as a number, highest digits first, but stored lowest byte first: 00abcdef
  // becomes EF CD AB 00. Plain hex without a type in brackets means type 3, and the type in
  // brackets is itself hex.
  const Case cases[] = {
      {u"\"v\"=dword:00abcdef", 4, Bytes({0xEF, 0xCD, 0xAB, 0x00})},
      {u"\"v\"=hex:Ff,0a,B0", 3, Bytes({0xFF, 0x0A, 0xB0})},
      {u"\"v\"=hex(5):0A,bC", 5, Bytes({0x0A, 0xBC})},
      {u"\"v\"=hex(ffffffff):00", 0xFFFFFFFF, Bytes({0x00})},
  };
  for (const Case& c : cases) {
    // One value line takes the place of another, so the counts in the end record still hold and
    // the file is read to its end.
    const auto bytes = Edited(u"\"v\"=dword:00000001\r\n", c.line + u"\r\n");
    BackupContents contents;
    BackupRefusal refusal;
    ASSERT_TRUE(ReadBackup(bytes.data(), bytes.size(), WineNameRule(), kHive, contents, refusal))
        << EscapedText(c.line) << ": " << EscapedText(refusal.Message());
    // Gathers the values named "v" from all keys, so that a value read twice, or put under a
    // second key, fails the count of one.
    std::vector<NamedValue> named;
    for (const BackupKey& key : contents.keys) {
      for (const NamedValue& value : key.values) {
        if (value.name == u"v") named.push_back(value);
      }
    }
    ASSERT_EQ(named.size(), 1u) << EscapedText(c.line);
    EXPECT_EQ(named[0].type, c.type) << EscapedText(c.line);
    EXPECT_EQ(named[0].data, c.data) << EscapedText(c.line);
  }
}

// What the registry takes for the user's own key, in any case, is the
// user's own: such a link is accepted, and so are names that differ in case
// alone from keys and values of other keys.
TEST(Restore, AcceptsWhatTheRegistryTakesForTheUsersOwnKeyInAnyCase) {
  const Text lowerHive = u"\\registry\\user\\s-1-5-21-1";
  const Text sites = Text(ProductKeyLineStart) + u"Sites]";
  // Four keys, Sites, its link L, M and M's own l, and two values. "A" and "a" lie in different
  // keys, as do "L" and "l", so neither pair is a duplicate, and the l below M must not be taken
  // for something below the link L.
  const auto bytes = CraftedBackup(
      {sites, u"\"A\"=dword:00000001", LinkRecord(0, u"L", lowerHive + u"\\Software\\x"),
       Text(ProductKeyLineStart) + u"Sites\\M]", u"\"a\"=dword:00000002", KeyRecord(0, u"l")},
      4, 2);
  BackupContents contents;
  BackupRefusal refusal;
  ASSERT_TRUE(ReadBackup(bytes.data(), bytes.size(), WineNameRule(), kHive, contents, refusal))
      << EscapedText(refusal.Message());
  ASSERT_EQ(contents.keys.size(), 4u);
  EXPECT_TRUE(contents.keys[1].isLink);
  EXPECT_EQ(contents.keys[1].linkTarget, lowerHive + u"\\Software\\x");
  EXPECT_EQ(contents.keys[3].names, std::vector<Text>{u"l"}) << "a key below M, not below L";
}

// A first run counts the reader's allocations; then one run for each number fails just that one.
// The input is the same each time, so the count from the first run covers all the points.
TEST(Restore, EveryAllocationOfTheReaderFailedInTurnGivesNothingOut) {
  MemoryRegistry store;
  SeedHostileTree(store, false);
  if (HasFatalFailure()) return;
  const std::vector<std::uint8_t> bytes = BackupOf(store);
  long allocations = 0;
  {
    BackupContents contents;
    BackupRefusal refusal;
    // Made after the contents and the refusal, and gone at the end of this block, so it counts
    // what happens inside the reader's call and not the test's own work.
    AllocationFaults count;
    ASSERT_TRUE(ReadBackup(bytes.data(), bytes.size(), WineNameRule(), kHive, contents, refusal));
    allocations = count.Counted();
  }
  for (long at = 1; at <= allocations; ++at) {
    BackupContents contents;
    contents.valueCount = 77;
    BackupRefusal refusal;
    bool threw = false;
    try {
      // Declared inside the try, so that unwinding has already removed it when the handler runs
      // and the checks below can allocate again.
      AllocationFaults fault(at);
      ReadBackup(bytes.data(), bytes.size(), WineNameRule(), kHive, contents, refusal);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    // Each failed allocation must come out as bad_alloc: a reader that swallowed one and went on
    // could return contents with something missing.
    EXPECT_TRUE(threw) << at;
    EXPECT_EQ(contents.valueCount, 77u) << at;
  }
  RecordProperty("figures", "reader allocations failed in turn: " + std::to_string(allocations));
}

// Whether what a line says is true of the store after the restore.
void ExpectTrueLines(const MemoryRegistry& store, const std::vector<ResultEvent>& events,
                     const BackupContents& contents) {
  // Walks the backup's keys and the log side by side: one line for the key, then one for each of
  // its values, in the backup's order. next is the log line whose turn it is.
  std::size_t next = 0;
  Text path = kProduct;
  // lengths[n] is the length of the path with n names below the product's key, which is 31 units
  // long. After Sites\a it holds 31, 37 and 39; a next key with keep 1 cuts the path back to 37
  // and adds its own names there.
  std::vector<std::size_t> lengths{path.size()};
  for (const BackupKey& key : contents.keys) {
    lengths.resize(key.keep + 1);
    path.resize(lengths.back());
    for (const Text& name : key.names) {
      path += u"\\" + name;
      lengths.push_back(path.size());
    }
    if (next == events.size()) return;  // ended by an exception line
    const ResultEvent& line = events[next++];
    if (line.result == ResultKind::Exception) return;
    EXPECT_EQ(line.subject, path);
    const bool there = store.KeyExists(path);
    // Checked in one direction only: a key told as restored must exist, but one whose line tells
    // of a failure may exist all the same.
    if (line.result == ResultKind::Restored) {
      EXPECT_TRUE(there) << EscapedText(path);
    }
    for (const NamedValue& value : key.values) {
      if (next == events.size()) return;
      const ResultEvent& valueLine = events[next++];
      if (valueLine.result == ResultKind::Exception) return;
      const auto stored = store.GetValue(path, value.name);
      const bool exact = stored && stored->type == value.type && stored->data == value.data;
      // Checked both ways: a value told as restored must match in type and data, and one that
      // matches must not be told as failed.
      EXPECT_EQ(valueLine.result == ResultKind::Restored, exact) << EscapedText(value.name);
    }
  }
  // Reached only when no exception ended the log early; then there must be no line left over
  // either.
  EXPECT_EQ(next, events.size());
}

// Restores a small backup into a fresh store again and again, failing the first operation, then
// the second, and so on, once by an error and once by an exception, and checks after each run that
// the log tells what the store really holds.
TEST(Restore, EveryOperationFailedInTurnLeavesATrueLineForEveryItemAndNothingOutside) {
  MemoryRegistry source;
  const Text sites = kProduct + u"\\Sites";
  ASSERT_TRUE(source.CreateKey(sites + u"\\a\\nul" + kNul + u"\\b"));
  ASSERT_TRUE(source.SetValue(sites + u"\\a", u"odd", {1, Bytes({1, 2, 3})}));
  ASSERT_TRUE(source.SetValue(sites + u"\\a\\nul" + kNul, u"v", {4, Bytes({1, 0, 0, 0})}));
  ASSERT_TRUE(source.CreateLink(sites + u"\\link", kOtherTarget));
  ASSERT_TRUE(source.CreateKey(kProduct + u"\\Settings"));
  ASSERT_TRUE(source.SetValue(kProduct + u"\\Settings", u"UserN", {1, Bytes({'x', 0, 0, 0})}));
  const BackupContents contents = Read(BackupOf(source));

  for (const bool exception : {false, true}) {
    // The number of operations is not known beforehand, so the loop has no limit of its own and
    // ends through the break at its foot.
    for (long at = 1;; ++at) {
      SCOPED_TRACE((exception ? "exception at " : "failure at ") + std::to_string(at));
      MemoryRegistry store;
      ASSERT_TRUE(store.CreateKey(kOther));
      long points = 0;
      store.SetOperationHook([&](const OperationEvent& event) {
        // Events marked as listed are passed over before the count goes up, because || stops at
        // the first true side; points therefore numbers only operations that can be failed.
        if (event.listed || ++points != at) return;
        if (exception) throw std::bad_alloc();
        store.FailThisOperation();
      });
      RecordingLog log;
      Text refusal;
      // True even when an operation failed or threw: such failures are told in the log, and a
      // false return would mean that the restore was refused.
      EXPECT_TRUE(RestoreBackup(store, contents, log, refusal));
      // Taken out before the checks, whose own reads of the store should neither fail nor be
      // counted.
      store.SetOperationHook({});
      ExpectTrueLines(store, log.events, contents);
      EXPECT_EQ(store.SubkeyNames(u"Software"), std::vector<Text>{u"Kavrent Apps"});
      for (const Text& name : store.SubkeyNames(u"Software\\Kavrent Apps")) {
        EXPECT_TRUE(name == u"Ombrelith" || name == u"Other product") << EscapedText(name);
      }
      // The restored link leads to this key, so a restore that wrote through it would show here;
      // the dump must still be one key without values or subkeys.
      EXPECT_EQ(store.Dump(kOther), "key " + EscapedText(kOther) + "\n");
      // No key may stay open, not even when an exception left the restore halfway.
      EXPECT_EQ(store.LiveObjectCount(), 0);
      // Fewer operations than at means that the chosen one never came, so this last run was a
      // restore without any failure, and it has passed the same checks.
      if (points < at) break;  // every point has had its turn
    }
  }
}

}  // namespace
}  // namespace volmarin::testing
