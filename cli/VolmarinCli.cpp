// volmarin-cli: the clean-up for scripts, remote shells and fleets.
#include <windows.h>

#include <exception>
#include <string>
#include <vector>

#include "Version.h"
#include "cli/Commands.h"
#include "cli/WindowsAccounts.h"
#include "windows/WideText.h"
#include "windows/WindowsFileSystem.h"

namespace volmarin::cli {
namespace {

// Standard output or error: to a console through its wide-character calls,
// so that every name shows; to a file or a pipe as UTF-8 without a byte
// order mark, the same bytes either way. Flush hands what is written to the
// system at once, so a killed process loses nothing that was flushed; the
// rest goes out in large pieces. A write the system refuses (a full disk, a
// closed or missing handle, a pipe whose reader has gone) is kept as the
// stream's failure, and nothing more is written.
class StandardStream final : public OutputStream {
 public:
  explicit StandardStream(DWORD which) : handle_(GetStdHandle(which)) {
    DWORD mode = 0;
    console_ = handle_ && handle_ != INVALID_HANDLE_VALUE &&
               GetFileType(handle_) == FILE_TYPE_CHAR && GetConsoleMode(handle_, &mode);
  }
  StandardStream(const StandardStream&) = delete;
  StandardStream& operator=(const StandardStream&) = delete;
  ~StandardStream() override { WriteOut(); }

  void Write(TextView text) override {
    pending_ += text;
    if (pending_.size() >= kPiece) WriteOut();
  }

  void Flush() override {
#ifndef VOLMARIN_BENCH_BUFFERED_OUTPUT  // the benchmark's yardstick: large pieces only
    WriteOut();
#endif
  }

  // Written out at the end, so that the last piece's failure is known too.
  void FlushAll() { WriteOut(); }

  const Text& WhyLost() const override { return failure_; }

 private:
  void WriteOut() {
    if (pending_.empty() || !failure_.empty()) {
      pending_.clear();
      return;
    }
    DWORD error = ERROR_SUCCESS;
    if (!handle_ || handle_ == INVALID_HANDLE_VALUE) {
      error = ERROR_INVALID_HANDLE;
    } else if (console_) {
      for (std::size_t done = 0; done < pending_.size() && error == ERROR_SUCCESS;) {
        DWORD written = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(pending_.size() - done, 8192));
        if (!WriteConsoleW(handle_, pending_.data() + done, size, &written, nullptr)) {
          error = GetLastError();
        } else if (written == 0) {
          error = ERROR_WRITE_FAULT;
        }
        done += written;
      }
    } else {
      const std::string bytes = Utf8FromText(pending_);
      for (std::size_t done = 0; done < bytes.size() && error == ERROR_SUCCESS;) {
        DWORD written = 0;
        if (!WriteFile(handle_, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                       &written, nullptr)) {
          error = GetLastError();
        } else if (written == 0) {
          error = ERROR_WRITE_FAULT;
        }
        done += written;
      }
    }
    pending_.clear();
    if (error != ERROR_SUCCESS) failure_ = SystemMessage(error);
  }

  static constexpr std::size_t kPiece = 32 * 1024;
  HANDLE handle_;
  bool console_ = false;
  Text pending_;
  Text failure_;
};

// The local time now and its distance from UTC.
Text Started() {
  FILETIME utc;
  GetSystemTimeAsFileTime(&utc);
  SYSTEMTIME local;
  GetLocalTime(&local);
  const unsigned long long ticks =
      (static_cast<unsigned long long>(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
  const LocalTime now{local.wYear, local.wMonth,  local.wDay,
                      local.wHour, local.wMinute, local.wSecond};
  return StartedLine(now, MinutesEastOfUtc(now, static_cast<long long>(ticks / 10000000)),
                     TextFromUtf8(VOLMARIN_VERSION_TEXT));
}

// `json` tells whether the command asked for JSON objects.
int Run(const std::vector<Text>& arguments, StandardStream& out, StandardStream& err, bool& json) {
  const ParsedCommandLine parsed = ParseCommandLine(arguments);
  if (!parsed.command) {
    err.Write(Text(ProgramPrefix) + TextFromUtf8(parsed.error) + u"\r\n");
    return UsageError;
  }
  const Command& command = *parsed.command;
  json = command.json;
  switch (command.kind) {
    case CommandKind::Help:
      out.Write(HelpText());
      return NothingLeft;
    case CommandKind::Version:
      out.Write(u"volmarin-cli " + TextFromUtf8(VOLMARIN_VERSION_TEXT) + u"\r\n");
      return NothingLeft;
    case CommandKind::Preview:
    case CommandKind::Clean:
    case CommandKind::Restore:
      break;
  }
  WindowsAccounts accounts;
  return RunCommand(accounts, command, Started(), out, err);
}

}  // namespace
}  // namespace volmarin::cli

int wmain(int argc, wchar_t** argv) {
  using namespace volmarin;
  cli::StandardStream out(STD_OUTPUT_HANDLE);
  cli::StandardStream err(STD_ERROR_HANDLE);
  int code = cli::ExceptionLine;
  bool json = false;
  try {
    std::vector<Text> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(TextFromWide(argv[i]));
    code = cli::Run(arguments, out, err, json);
  } catch (const std::exception& caught) {
    out.Flush();
    err.Write(Text(cli::ProgramPrefix) + TextFromUtf8(caught.what()) + u"\r\n");
  }
  out.FlushAll();
  err.FlushAll();
  return cli::EndOfRun(code, out, err, json);
}
