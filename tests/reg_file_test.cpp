// The registry editor's text as the backup writes it. Whether the importer
// restores it exactly is proven by round trips through the real one; these
// pin the forms chosen for each kind of name and data.
#include <gtest/gtest.h>

#include "cleanup/ProductWords.h"
#include "cleanup/RegFile.h"

namespace volmarin::testing {
namespace {

// Both expected texts below begin with this, so a change to the header's wording has to be made
// here too.
const Text kHeader =
    u"Windows Registry Editor Version 5.00\r\n\r\n"
    u"; Ombrelith settings that Volmarin saved before it deleted them.\r\n"
    u"; To put them back, double-click this file, or run reg import with its name in quotes.\r\n"
    u"; What those cannot put back is in the lines beginning \";@volmarin\"; Volmarin's restore "
    u"puts back everything.\r\n";

// Text data with its terminator.
std::vector<std::uint8_t> Utf16(TextView text) {
  std::vector<std::uint8_t> bytes = Utf16LeBytes(text);
  // Two zero bytes are one UTF-16 code unit of 0. Data in the cases that is given as plain bytes
  // instead is meant to lack this ending or to break the text in some way.
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The path and the stored path differ in case on purpose: the section line must carry the stored
// "SITES", while the explanations in comments name the key as "Sites".
Snapshot OneKey(std::vector<NamedValue> values) {
  Snapshot snapshot;
  SnapshotOption option{SitesSetup, {}, {}, {}};
  SnapshotKey key;
  key.path = Text(BasePath) + u"Sites";
  key.storedPath = Text(BasePath) + u"SITES";
  key.values = std::move(values);
  option.keys.push_back(std::move(key));
  snapshot.options.push_back(std::move(option));
  return snapshot;
}

// The closing line counts one key and one value even where the value appears only in a
// ";@volmarin" line, so the counts cover what was saved and not what reg import can restore.
Text SitesSection(TextView body) {
  return kHeader + u"\r\n[HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith\\SITES]\r\n" +
         Text(body) + u";@volmarin end 1 1\r\n";
}

TEST(RegFile, EachValueTakesTheFormThatCarriesItExactly) {
  struct Case {
    const char* name;
    NamedValue value;
    Text lines;
  };
  // Type 1 is quoted only if its text is well formed and ends in a 0 unit; otherwise its bytes are
  // written as hex(1). A type 4 value needs exactly four bytes to become a dword, read
  // little-endian: EF BE AD DE gives deadbeef, while two bytes give hex(4). Where reg import would
  // alter or lose the value, an explanation comes first and a ";@volmarin value" line keeps it
  // whole: the name "u" as 0075, type 7 as 00000007, then the bytes 61 00 as 6100.
  const Case cases[] = {
      {"WellFormedText",
       {u"Name", 1, Utf16(u"a \"q\" \\ \u4E2D\U0001F600")},
       u"\"Name\"=\"a \\\"q\\\" \\\\ \u4E2D\U0001F600\"\r\n"},
      {"DefaultValue", {u"", 1, Utf16(u"d")}, u"@=\"d\"\r\n"},
      {"NameThatIsAnAt", {u"@", 4, {1, 0, 0, 0}}, u"\"@\"=dword:00000001\r\n"},
      {"NameWithBreaksQuotesAndBlanks",
       {u" a\r\nb\"\\ ", 4, {0xEF, 0xBE, 0xAD, 0xDE}},
       u"\" a\\r\\nb\\\"\\\\ \"=dword:deadbeef\r\n"},
      {"ShortDword", {u"d2", 4, {1, 2}}, u"\"d2\"=hex(4):01,02\r\n"},
      {"Binary", {u"b", 3, {0x00, 0xAB}}, u"\"b\"=hex:00,ab\r\n"},
      {"NoTypeNoData", {u"n", 0, {}}, u"\"n\"=hex(0):\r\n"},
      {"AnyOtherType", {u"t", 0x12345678, {7}}, u"\"t\"=hex(12345678):07\r\n"},
      {"ExpandableText", {u"e", 2, Utf16(u"%x%")}, u"\"e\"=hex(2):25,00,78,00,25,00,00,00\r\n"},
      {"TextWithANulInside",
       {u"z", 1, {'a', 0, 0, 0, 'b', 0, 0, 0}},
       u"\"z\"=hex(1):61,00,00,00,62,00,00,00\r\n"},
      {"TextWithALoneSurrogate", {u"s", 1, {0x00, 0xD8, 0, 0}}, u"\"s\"=hex(1):00,d8,00,00\r\n"},
      {"EmptyText", {u"0", 1, {}}, u"\"0\"=hex(1):\r\n"},
      {"UnterminatedText",
       {u"u", 7, {'a', 0}},
       u"; Restored by reg import with one 0 character added: the value \"u\" of "
       u"\"Software\\Kavrent Apps\\Ombrelith\\Sites\", whose text does not end in one. "
       u"Volmarin's restore puts it back exactly.\r\n"
       u"\"u\"=hex(7):61,00\r\n"
       u";@volmarin value 0075 00000007 6100\r\n"},
      {"OddText",
       {u"o", 2, {0, 0, 'b'}},
       u"; Not restored as it was by reg import, which gives text of an odd number of bytes other "
       u"bytes at its end: the value \"o\" of \"Software\\Kavrent Apps\\Ombrelith\\Sites\". "
       u"Volmarin's restore puts it back exactly.\r\n"
       u"\"o\"=hex(2):00,00,62\r\n"
       u";@volmarin value 006f 00000002 000062\r\n"},
      {"OneLoneByteOfText",
       {u"x\u0001", 1, {'a'}},
       u"; Not restored by reg import, which one lone byte of text makes fail: the value "
       u"\"x\u2401\" of \"Software\\Kavrent Apps\\Ombrelith\\Sites\". Volmarin's restore puts it "
       u"back exactly.\r\n"
       u";@volmarin value 00780001 00000001 61\r\n"},
      {"NameHoldingANul",
       {Text(u"q") + u'\0', 4, {1, 0, 0, 0}},
       u"; Not restored by reg import: the value \"q\u2400\" of \"Software\\Kavrent "
       u"Apps\\Ombrelith\\Sites\", as a name holding a NUL cannot be written in its lines. "
       u"Volmarin's restore puts it back exactly.\r\n"
       u";@volmarin value 00710000 00000004 01000000\r\n"},
  };
  for (const Case& c : cases) {
    // In the explanations a control character of a name shows as the picture at U+2400 plus its
    // code, so U+0001 appears as U+2401. The ";@volmarin" line still holds the real unit, 0001.
    EXPECT_EQ(RegFileText(OneKey({c.value})), SitesSection(c.lines)) << c.name;
  }
}

TEST(RegFile, LongDataContinuesAfterACommaWithinEightyColumns) {
  const Text text = RegFileText(OneKey({{u"big", 3, std::vector<std::uint8_t>(100, 0xAB)}}));
  const std::size_t start = text.find(u"\"big\"=hex:");
  ASSERT_NE(start, Text::npos);
  Text joined;
  std::size_t lines = 0;
  // Puts the continued lines back together, so that the data is compared whole, wherever the
  // breaks fall.
  for (std::size_t from = start;;) {
    const std::size_t end = text.find(u"\r\n", from);
    const Text line = text.substr(from, end - from);
    EXPECT_LE(line.size(), 80u);
    ++lines;
    if (!line.ends_with(u",\\")) {
      joined += line;
      break;
    }
    // Only the backslash is dropped. The comma before it belongs to the data and must stay between
    // the two bytes it parts.
    joined += line.substr(0, line.size() - 1);
    EXPECT_EQ(text.substr(end + 2, 2), u"  ") << "continuation lines are indented";
    // Skips the two units of the line break and the two blanks of the indent.
    from = end + 4;
  }
  Text expected = u"\"big\"=hex:ab";
  // The first byte is already there without a comma, so 99 more make up the 100 bytes.
  for (int i = 1; i < 100; ++i) expected += u",ab";
  EXPECT_EQ(joined, expected);
  // Joined, the text has 10 + 299 = 309 characters, which three lines of at most 80 cannot hold.
  EXPECT_GT(lines, 3u);
}

TEST(RegFile, KeysComeParentsFirstAndWhatCannotBeWrittenIsNamedInAComment) {
  Snapshot snapshot;
  SnapshotOption tree{ToolbarSetup, {}, {}, {}};
  const Text bars = Text(BasePath) + u"Bars";
  // The parent is the index of a key added earlier: 0 is Bars, 1 the key with the line break, 2
  // "below". The stored path is copied before the path is moved from; the other order would leave
  // it without the text.
  const auto add = [&](Text path, std::size_t parent, std::vector<NamedValue> values = {}) {
    SnapshotKey key;
    key.storedPath = path;
    key.path = std::move(path);
    key.parent = parent;
    key.values = std::move(values);
    tree.keys.push_back(std::move(key));
  };
  add(bars, SnapshotKey::NoParent, {{u"v", 4, {1, 0, 0, 0}}});
  add(bars + u"\\line\r\nbreak", 0);
  add(bars + u"\\line\r\nbreak\\below", 1, {{u"w", 4, {2, 0, 0, 0}}});
  add(bars + u"\\line\r\nbreak\\below\\deeper", 2);
  // Brackets inside a name need no escape: the expected section line holds this name as it is.
  add(bars + u"\\ok ] [x", 0);
  add(bars + u"\\link", 0);
  tree.keys.back().isLink = true;
  tree.keys.back().linkTarget = u"\\REGISTRY\\USER\\S-1\\Software\\Elsewhere";
  snapshot.options.push_back(std::move(tree));
  // This option saves a value of the settings key and no key of its own. The value's stored name,
  // "mainlogdir", differs in case from the option's and is the one to be written.
  SnapshotOption values{SitesFolder, {}, {{u"MainLogDir", {u"mainlogdir", 1, Utf16(u"C:\\")}}}, {}};
  snapshot.options.push_back(std::move(values));
  snapshot.settingsStoredPath = Text(BasePath) + u"SETTINGS";

  // A key that cannot be written takes all below it out of reach, so "below" and "deeper" are
  // explained one by one although their own names are plain. The value "w" is then kept only in a
  // ";@volmarin" line. The closing counts are 7 keys, the six of the tree and the settings key,
  // and 3 values: v, w and mainlogdir.
  EXPECT_EQ(
      RegFileText(snapshot),
      kHeader +
          u"\r\n[HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith\\Bars]\r\n"
          u"\"v\"=dword:00000001\r\n"
          u"; Not restored by reg import: the key \"Software\\Kavrent "
          u"Apps\\Ombrelith\\Bars\\line\u240D\u240Abreak\" with its values and every key below "
          u"it, as a name holding a line break or a NUL cannot be written in its lines. "
          u"Volmarin's restore puts it back exactly.\r\n"
          u";@volmarin key 0 006c0069006e0065000d000a0062007200650061006b\r\n"
          u"; Not restored by reg import, which cannot reach it: the key \"Software\\Kavrent "
          u"Apps\\Ombrelith\\Bars\\line\u240D\u240Abreak\\below\" with its values, below a key "
          u"it cannot write. Volmarin's restore puts it back exactly.\r\n"
          u";@volmarin key 0 00620065006c006f0077\r\n"
          u";@volmarin value 0077 00000004 02000000\r\n"
          u"; Not restored by reg import, which cannot reach it: the key \"Software\\Kavrent "
          u"Apps\\Ombrelith\\Bars\\line\u240D\u240Abreak\\below\\deeper\" with its values, below "
          u"a key it cannot write. Volmarin's restore puts it back exactly.\r\n"
          u";@volmarin key 0 006400650065007000650072\r\n"
          u"\r\n[HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith\\Bars\\ok ] [x]\r\n"
          u"; Not restored by reg import, which cannot make links: the key \"Software\\Kavrent "
          u"Apps\\Ombrelith\\Bars\\link\", a symbolic link to "
          u"\"\\REGISTRY\\USER\\S-1\\Software\\Elsewhere\". Volmarin's restore puts it back "
          u"exactly.\r\n"
          u";@volmarin link 1 006c0069006e006b "
          u"005c00520045004700490053005400520059005c0055005300450052005c0053002d0031005c0053006f00"
          u"6600740077006100720065005c0045006c0073006500770068006500720065\r\n"
          u"\r\n[HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith\\SETTINGS]\r\n"
          u"\"mainlogdir\"=\"C:\\\\\"\r\n"
          u";@volmarin end 7 3\r\n");
}

TEST(RegFile, BytesAreLittleEndianAfterAByteOrderMark) {
  // The mark U+FEFF comes out as FF FE, and U+4E2D as 2D 4E, low byte first.
  EXPECT_EQ(RegFileBytes(u"A\u4E2D"), (std::vector<std::uint8_t>{0xFF, 0xFE, 'A', 0, 0x2D, 0x4E}));
}

}  // namespace
}  // namespace volmarin::testing
