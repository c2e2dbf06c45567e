// The backup's reader in bounded memory: keys and values are told apart by
// digests, confirmed by their names wherever two digests are equal, and a
// line is never held past what the registry's names and paths can make.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "cleanup/RegFile.h"
#include "cleanup/RegFileReader.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/CraftedBackup.h"

namespace volmarin::testing {
namespace {

// The same text as MemoryRegistry's default root name. Each ReadBackup call here is given it as
// the user's hive, and the crafted link targets begin with it.
const Text kHive = u"\\REGISTRY\\USER\\S-1-5-21-1";

// Every key and value as the sink is given them, in one text.
class Transcript final : public BackupSink {
 public:
  // Writes `keep`, then each name after a slash, then a link's target, so the single key "Sites"
  // becomes "key 0/Sites". Two readings that split a path differently therefore give different
  // texts.
  void Key(const BackupKey& key) override {
    text += u"key " + TextFromUtf8(std::to_string(key.keep));
    for (const Text& name : key.names) text += u"/" + name;
    if (key.isLink) text += u" -> " + key.linkTarget;
    text += u"\n";
  }
  // Only the data's size is written, not its bytes, which keeps a value of several megabytes to
  // one short line. Data that differs at an equal length does not show here.
  void Value(const NamedValue& value) override {
    text += u"value " + value.name + u" " + TextFromUtf8(std::to_string(value.type)) + u" " +
            TextFromUtf8(std::to_string(value.data.size())) + u"\n";
  }
  Text text;
};

struct Outcome {
  bool accepted = false;
  Text message;     // the refusal's
  Text transcript;  // what the sink was given
};

// The transcript is taken after a refusal as well, so that two refused readings can also be
// compared by what reached the sink before they stopped.
Outcome ReadWith(const std::vector<std::uint8_t>& bytes, const PathDigest& digest) {
  BytesSource source(bytes.data(), bytes.size());
  Transcript sink;
  BackupCounts counts;
  BackupRefusal refusal;
  Outcome outcome;
  outcome.accepted = ReadBackup(source, WineNameRule(), kHive, &sink, counts, refusal, digest);
  outcome.message = refusal.Message();
  outcome.transcript = sink.text;
  return outcome;
}

// Adds only the closing bracket: `start` has to bring the opening one and the path down to the
// product's key, with its last backslash.
Text Line(TextView start, TextView path) { return Text(start) + Text(path) + u"]"; }

TEST(BackupReading, EqualDigestsAreConfirmedByTheNamesSoThatOnlyTrueTwinsAreRefused) {
  const Text sites = Line(ProductKeyLineStart, u"Sites");
  const Text target = kHive + u"\\Software\\Kavrent Apps\\Ombrelith\\Sites\\b";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"siblings, their children and values of one key",
       CraftedBackup(
           {sites, Line(ProductKeyLineStart, u"Sites\\a"), u"\"v\"=dword:00000001",
            u"\"w\"=dword:00000002", Line(ProductKeyLineStart, u"Sites\\b"),
            Line(ProductKeyLineStart, u"Sites\\a\\x"), Line(ProductKeyLineStart, u"Sites\\b\\x"),
            KeyRecord(0, u"y"), LinkRecord(1, u"L", target)},
           7, 2),
       nullptr},
      {"a key named again on the way to another",
       CraftedBackup(
           {sites, Line(ProductKeyLineStart, u"Sites\\a"), Line(ProductKeyLineStart, u"Sites\\b"),
            Line(ProductKeyLineStart, u"SITES\\A\\c")},
           4, 0),
       nullptr},
      {"the same key in another case",
       CraftedBackup(
           {sites, Line(ProductKeyLineStart, u"Sites\\a"), Line(ProductKeyLineStart, u"Sites\\b"),
            Line(ProductKeyLineStart, u"sites\\A")},
           4, 0),
       "line 6: a key that the registry takes for one the file holds before"},
      {"the same value in another case",
       CraftedBackup(
           {sites, u"\"v\"=dword:00000001", u"\"w\"=dword:00000001", u"\"V\"=dword:00000001"}, 1,
           3),
       "line 6: a value that the registry takes for one of the same key before it"},
      {"a key below a link",
       CraftedBackup({sites, LinkRecord(0, u"L", target), Line(ProductKeyLineStart, u"Sites\\a"),
                      Line(ProductKeyLineStart, u"Sites\\l\\x")},
                     4, 0),
       "line 6: a key below a link"},
  };
  // The first makes every path collide. The second depends on lengths alone: from a parent digest
  // P, "a" and "b" both give P + 1, and an "x" below either gives P + 2. A reader that took equal
  // digests for equal keys would refuse the first two cases, which must be accepted.
  const PathDigest weak[] = {
      [](std::uint64_t, TextView) -> std::uint64_t { return 42; },
      [](std::uint64_t parent, TextView name) -> std::uint64_t { return parent + name.size(); },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome seeded = ReadWith(c.bytes, {});
    EXPECT_EQ(seeded.accepted, c.refusal == nullptr) << EscapedText(seeded.message);
    if (c.refusal) {
      EXPECT_EQ(EscapedText(seeded.message), c.refusal);
    }
    for (const PathDigest& digest : weak) {
      const Outcome colliding = ReadWith(c.bytes, digest);
      EXPECT_EQ(colliding.accepted, seeded.accepted);
      // The message carries the line number, so a collision may not move the refusal to another
      // line either.
      EXPECT_EQ(EscapedText(colliding.message), EscapedText(seeded.message));
      // Each key and value once, as the first reading gave them.
      EXPECT_EQ(EscapedText(colliding.transcript), EscapedText(seeded.transcript));
    }
  }
}

// A file made as it is read: `head`, then `fill` repeated `fillUnits` times,
// then `tail`; it counts the bytes it gave, and fails past 64 MiB.
class GeneratedSource final : public BackupSource {
 public:
  // Only the head goes through RegFileBytes, which puts the byte order mark in front; a second
  // mark before the tail would be text in the middle of the file.
  GeneratedSource(Text head, char16_t fill, std::uint64_t fillUnits, Text tail)
      : head_(RegFileBytes(head)),
        fill_(fill),
        fillBytes_(2 * fillUnits),
        tail_(Utf16LeBytes(tail)) {}
  // `read` is not reset, so the limit holds for all passes over the file together.
  bool Rewind(Text&) override {
    at_ = 0;
    return true;
  }
  bool Read(std::uint8_t* into, std::size_t size, std::size_t& got, Text& reason) override {
    // Checked before the bytes are given, so the total can pass the limit by part of one call.
    // Failing here ends a reader that would otherwise go on through gigabytes.
    if (read >= kMostRead) {
      reason = u"read past the test's limit";
      return false;
    }
    for (got = 0; got < size; ++got, ++at_) {
      // The offset is made relative to the head, the fill and the tail in turn. Each subtraction
      // follows a comparison that shows the offset is at least that large, so the unsigned value
      // cannot wrap.
      std::uint64_t at = at_;
      if (at < head_.size()) {
        into[got] = head_[at];
        continue;
      }
      at -= head_.size();
      if (at < fillBytes_) {
        // Little-endian: the low byte at even offsets within the fill, the high byte at odd ones,
        // so u'x' gives 0x78, 0x00.
        into[got] = static_cast<std::uint8_t>(at % 2 == 0 ? fill_ : fill_ >> 8);
        continue;
      }
      at -= fillBytes_;
      // The end of the file is a success with fewer bytes than asked for, and with none on the
      // calls after it.
      if (at >= tail_.size()) break;
      into[got] = tail_[at];
    }
    read += got;
    return true;
  }
  std::uint64_t read = 0;
  static constexpr std::uint64_t kMostRead = 64 << 20;

 private:
  std::vector<std::uint8_t> head_;  // with the byte order mark
  char16_t fill_;
  std::uint64_t fillBytes_;
  std::vector<std::uint8_t> tail_;
  std::uint64_t at_ = 0;
};

TEST(BackupReading, ALineLongerThanAnyNameOrPathIsRefusedWithoutReadingItWhole) {
  const Text header = u"Windows Registry Editor Version 5.00\r\n\r\n" + Text(BackupSignature) +
                      u"\r\n" + Line(ProductKeyLineStart, u"Sites") + u"\r\n";
  // 3 << 29 is 1,610,612,736 units, or 3 GiB once doubled; the source computes them byte by byte
  // and never stores them.
  constexpr std::uint64_t kThreeGigabytes = 3ULL << 29;  // units of two bytes
  constexpr char kLong[] = "line 5: a line longer than any the registry's names and paths make";
  struct Case {
    const char* name;
    Text head;
    char16_t fill;
    const char* refusal;
  } cases[] = {
      {"a first line", u"Windows Registry Editor", u'x',
       "line 1: not a Volmarin backup: it does not begin \"Windows Registry Editor Version "
       "5.00\""},
      {"a key's line", header + Text(ProductKeyLineStart), u'k', kLong},
      {"a comment", header + u"; ", u'c', kLong},
      {"a record", header + Text(RecordMarker) + u"key 0 ", u'0', kLong},
      {"a value's name", header + u"\"", u'n', kLong},
      {"a value's hex data", header + u"\"v\"=hex:00", u',', kLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratedSource source(c.head, c.fill, kThreeGigabytes, u"\r\n");
    BackupCounts counts;
    BackupRefusal refusal;
    EXPECT_FALSE(ReadBackup(source, WineNameRule(), kHive, nullptr, counts, refusal));
    EXPECT_EQ(EscapedText(refusal.Message()), c.refusal);
    // Under 1 MiB of the 3 GiB may be read before the refusal, far below the source's own limit.
    EXPECT_LT(source.read, 1u << 20);
  }
}

TEST(BackupReading, AValuesQuotedTextGoesOnPastTheLongestLineAsItIsRead) {
  const Text head = u"Windows Registry Editor Version 5.00\r\n\r\n" + Text(BackupSignature) +
                    u"\r\n" + Line(ProductKeyLineStart, u"Sites") + u"\r\n\"v\"=\"";
  // 3,145,728 units are 6 MiB a pass, so several passes fit within the source's 64 MiB.
  constexpr std::uint64_t kUnits = 3 << 20;
  struct Case {
    const char* name;
    // The NUL is built as Text(1, u'\0') because a literal converted through a pointer would end
    // at it.
    Text tail;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"whole", u"\"\r\n;@volmarin end 1 1\r\n", nullptr},
      {"with text after it", u"\"x\r\n;@volmarin end 1 1\r\n", "line 5: text after a value's data"},
      {"with a NUL in it", Text(1, u'\0') + u"\"\r\n;@volmarin end 1 1\r\n",
       "line 5: a NUL inside quoted text"},
      {"without its closing quote", u"\r\n;@volmarin end 1 1\r\n",
       "line 5: quoted text without its closing quote"},
      {"cut short", u"", "line 5: the file is cut short: its last line does not end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratedSource source(head, u'q', kUnits, c.tail);
    Transcript sink;
    BackupCounts counts;
    BackupRefusal refusal;
    EXPECT_EQ(ReadBackup(source, WineNameRule(), kHive, &sink, counts, refusal), !c.refusal);
    if (c.refusal) {
      EXPECT_EQ(EscapedText(refusal.Message()), c.refusal);
    } else {
      EXPECT_EQ(EscapedText(sink.text),
                "key 0/Sites\\u000Avalue v 1 " + std::to_string(2 * kUnits + 2) + "\\u000A");
      // The value's data alone makes up this count; the names of the key and the value add
      // nothing.
      EXPECT_EQ(counts.largestKeyBytes, 2 * kUnits + 2);
    }
  }
}

TEST(BackupReading, ARecordLongerThanAnyNameOrPathIsRefusedAtItsFirstLine) {
  std::vector<Text> lines = {Line(ProductKeyLineStart, u"Sites"), KeyRecord(0, Text(100, u'a'))};
  const Text more = u";@volmarin + " + Text(200, u'0');
  for (int i = 0; i < 1200; ++i) lines.push_back(more);
  const std::vector<std::uint8_t> bytes = CraftedBackup(lines, 2, 0);
  BackupContents contents;
  BackupRefusal refusal;
  EXPECT_FALSE(ReadBackup(bytes.data(), bytes.size(), WineNameRule(), kHive, contents, refusal));
  EXPECT_EQ(EscapedText(refusal.Message()),
            "line 4: a record longer than any the registry's names and paths make");
}

}  // namespace
}  // namespace volmarin::testing
