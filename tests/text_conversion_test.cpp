/*
 * Checks the conversions between UTF-8 bytes and UTF-16 text, and the escaped form used in test
 * messages, mostly with input that is malformed or does not fit.
 */
#include <gtest/gtest.h>

#include "cleanup/Text.h"

namespace volmarin {
namespace {

// Each byte of the malformed sequences here becomes its own U+FFFD: the truncated E8 A8 gives two,
// F4 90 80 80 gives four.
TEST(TextConversion, Utf8DecodesAndInvalidBytesBecomeReplacements) {
  struct Case {
    std::string bytes;
    Text text;
  };
  const Case cases[] = {
      {"plain", u"plain"},
      {"\xE8\xA8\xAD\xE5\xAE\x9A", u"\u8A2D\u5B9A"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xE8\xA8", u"\uFFFD\uFFFD"},                      // truncated
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(TextFromUtf8(c.bytes), c.text) << c.bytes;
}

// Into room of its own: the same units, as far as whole characters fit,
// and nothing written past the room.
TEST(TextConversion, Utf8DecodedIntoFixedRoomStopsAtTheLastWholeCharacter) {
  struct Case {
    std::string bytes;
    std::size_t room;
    Text text;
  };
  const Case cases[] = {
      {"plain", 5, u"plain"},
      {"plain", 3, u"pla"},
      {"a\xF0\x9F\x98\x80"
       "b",
       2, u"a"},  // the pair is never split
      {"a\xF0\x9F\x98\x80"
       "b",
       3, u"a\U0001F600"},
      {"\xC0\xAFz", 2, u"\uFFFD\uFFFD"},
      {"x", 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes + " in " + std::to_string(c.room));
    // One unit more than the decoder is told of, filled with '#', shows any write past the end.
    // With room 2, "a" and an emoji write one unit, so two '#' must remain.
    Text room(c.room + 1, u'#');
    const std::size_t written = DecodeUtf8(c.bytes, room.data(), c.room);
    EXPECT_EQ(room.substr(0, written), c.text);
    EXPECT_EQ(room.substr(written), Text(c.room + 1 - written, u'#'));
  }
}

TEST(TextConversion, Utf8EncodingRoundTripsAndReplacesLoneSurrogates) {
  const Text text = u"a\u00E9\u8A2D\U0001F600";
  EXPECT_EQ(TextFromUtf8(Utf8FromText(text)), text);
  // EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(Utf8FromText(u"x\xD800y"), "x\xEF\xBF\xBDy");
}

TEST(TextConversion, EscapingIsExact) {
  // Unlike the UTF-8 encoding, escaping keeps a lone surrogate's value visible.
  EXPECT_EQ(EscapedText(u"A b\\\u00E9\xD800"), "A b\\\\\\u00E9\\uD800");
}

}  // namespace
}  // namespace volmarin
