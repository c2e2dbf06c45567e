#include "cleanup/ResultLog.h"

namespace volmarin {

bool LogResult(LogView& log, Text name, bool succeeded) {
  Text line(succeeded ? DeletedPrefix : FailedPrefix);
  line += name;
  log.AppendLine(line);
  return succeeded;
}

void LogException(LogView& log, const std::exception& caught) {
  Text line(ExceptionPrefix);
  line += TextFromUtf8(caught.what());
  log.AppendLine(line);
}

}  // namespace volmarin
