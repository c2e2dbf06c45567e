/*
 * Checks the text line and the event that LogResult hands to a log for one deletion, and the line
 * LogException makes of an exception. Each test drives a RecordingLog, then compares its lines
 * with literal texts and its events with the name and result that went in. The two follow
 * different rules: a line shows control characters as visible pictures and leaves out why a
 * deletion failed, while the event keeps the raw name and the full reason.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "cleanup/ResultLog.h"
#include "tests/support/RecordingLog.h"

namespace volmarin::testing {
namespace {

TEST(ResultLog, LinesArePrefixAndSubjectWithNothingAdded) {
  struct Case {
    Text name;
    bool succeeded;
    Text line;
  };
  const Case cases[] = {
      {u"MainLogDir", true, u"Deleted: MainLogDir"},
      {u"MainLogDir", false, u"Failed: MainLogDir"},
      {u"", true, u"Deleted: "},
      {u"", false, u"Failed: "},
      {u"Software\\Kavrent Apps\\Ombrelith\\Bars\\x", true,
       u"Deleted: Software\\Kavrent Apps\\Ombrelith\\Bars\\x"},
      {u"  two  blanks ", false, u"Failed:   two  blanks "},
      {u"\u8A2D\u5B9A \U0001F600 lone\xD800", true, u"Deleted: \u8A2D\u5B9A \U0001F600 lone\xD800"},
  };
  RecordingLog log;
  std::vector<Text> expected;
  for (const Case& c : cases) {
    const RegistryResult result = c.succeeded ? RegistryResult() : RegistryStatus::Denied;
    // LogResult returns whether the deletion succeeded, so the one flag serves both to build the
    // result and as the expected return.
    EXPECT_EQ(LogResult(log, ItemKind::Value, c.name, result), c.succeeded);
    EXPECT_EQ(log.events.back().why, result) << "the event carries why";
    expected.push_back(c.line);
  }
  EXPECT_EQ(log.lines, expected);
}

// Why a deletion failed shows in no line: the same line for every reason.
TEST(ResultLog, AFailedLineIsTheSameWhateverTheReason) {
  RecordingLog log;
  // The last reason carries a code beside its status, and that code too must reach the event but
  // not the line.
  const RegistryResult reasons[] = {RegistryStatus::Missing,
                                    RegistryStatus::Denied,
                                    RegistryStatus::IsLink,
                                    {RegistryStatus::Other, 5}};
  for (const RegistryResult& why : reasons) {
    LogResult(log, ItemKind::Key, u"K", why);
    EXPECT_EQ(log.events.back().why, why);
  }
  EXPECT_EQ(log.lines, std::vector<Text>(4, u"Failed: K"));
}

TEST(ResultLog, ControlCharactersShowAsTheirPicturesSoNoNameCutsOrForgesALine) {
  struct Case {
    Text name;
    Text line;
  };
  // Names with a NUL are joined from pieces, as a Text made from a plain literal ends at its first
  // NUL. A unit below 0x20 becomes 0x2400 plus itself, so 0x1F gives U+241F; 0x7F is the exception
  // and gives U+2421.
  const Case cases[] = {
      {Text(1, u'\0'), u"Deleted: \u2400"},
      {Text(u"Q") + u'\0', u"Deleted: Q\u2400"},
      {Text(u"k") + u'\0' + u"1", u"Deleted: k\u24001"},
      {u"X\r\nDeleted: UserP", u"Deleted: X\u240D\u240ADeleted: UserP"},
      {u"tab\there\x1F", u"Deleted: tab\u2409here\u241F"},
      {u"rub\x7Fout", u"Deleted: rub\u2421out"},
      // Already visible: a picture stays itself, and so does every other unit.
      {u"\u2400 \u0080 \u00A0 \u2028", u"Deleted: \u2400 \u0080 \u00A0 \u2028"},
  };
  RecordingLog log;
  for (const Case& c : cases) {
    LogResult(log, ItemKind::Key, c.name, RegistryResult());
    EXPECT_EQ(log.lines.back(), c.line) << EscapedText(c.name);
    // The event keeps the very name.
    EXPECT_EQ(log.events.back(), (ResultEvent{ResultKind::Deleted, ItemKind::Key, c.name}));
  }
}

TEST(ResultLog, ExceptionLineCarriesTheMessage) {
  RecordingLog log;
  LogException(log, std::bad_alloc());
  LogException(log, std::runtime_error(""));
  // The message is read as UTF-8: C3 A9 becomes U+00E9, and FF, which can't occur in UTF-8,
  // becomes U+FFFD.
  LogException(log, std::runtime_error("caf\xC3\xA9 \xFF"));
  LogException(log, std::runtime_error("two\nlines"));
  EXPECT_EQ(log.lines,
            (std::vector<Text>{u"Exception: std::bad_alloc", u"Exception: ",
                               u"Exception: caf\u00E9 \uFFFD", u"Exception: two\u240Alines"}));
}

}  // namespace
}  // namespace volmarin::testing
