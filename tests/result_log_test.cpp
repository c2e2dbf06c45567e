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
    EXPECT_EQ(LogResult(log, c.name, c.succeeded), c.succeeded);
    expected.push_back(c.line);
  }
  EXPECT_EQ(log.lines, expected);
}

TEST(ResultLog, ExceptionLineCarriesTheMessage) {
  RecordingLog log;
  LogException(log, std::bad_alloc());
  LogException(log, std::runtime_error(""));
  LogException(log, std::runtime_error("caf\xC3\xA9 \xFF"));
  EXPECT_EQ(log.lines, (std::vector<Text>{u"Exception: std::bad_alloc", u"Exception: ",
                                          u"Exception: caf\u00E9 \uFFFD"}));
}

}  // namespace
}  // namespace volmarin::testing
