#pragma once

#include <exception>

#include "cleanup/Text.h"

namespace volmarin {

// An ordered sink of lines that only ever appends at the end.
class LogView {
 public:
  LogView() = default;
  LogView(const LogView&) = delete;
  LogView& operator=(const LogView&) = delete;
  virtual ~LogView() = default;

  virtual void AppendLine(const Text& line) = 0;
};

inline constexpr TextView DeletedPrefix = u"Deleted: ";
inline constexpr TextView FailedPrefix = u"Failed: ";
inline constexpr TextView ExceptionPrefix = u"Exception: ";

// Writes "Deleted: " or "Failed: " followed by the name, unchanged, and
// returns the flag it was given.
bool LogResult(LogView& log, Text name, bool succeeded);

// Writes "Exception: " followed by the exception's message.
void LogException(LogView& log, const std::exception& caught);

}  // namespace volmarin
