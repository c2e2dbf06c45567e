#pragma once

// The real volmarin-cli.exe run as a script runs it, and what its output
// says.

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/ProgramUnderTest.h"
#include "windows/WideText.h"

namespace volmarin::testing {

struct Finished {
  DWORD exitCode = 0xFFFFFFFF;
  std::string out;  // the bytes as written
  std::string err;
};

// The buffer of the pipe standard output goes into when its reader goes
// early.
inline constexpr DWORD kOutputPipeBytes = 4096;

// Where standard output goes: a pipe read as the output comes, a file of
// its own, a full disk (Wine's way to Unix's /dev/full), or a handle closed
// before the program starts.
enum class Into { Pipe, File, FullDisk, ClosedHandle };

inline std::string ReadAll(HANDLE handle) {
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    bytes.append(buffer, read);
  }
  return bytes;
}

// One run of the program, its output where `into` says, started in
// `folder` (or this program's working folder). A pipe's read end is closed
// once `linesRead` lines have come, as a reader such as `head` does.
class ConsoleRun {
 public:
  explicit ConsoleRun(const std::wstring& arguments, Into into = Into::Pipe,
                      const std::wstring& folder = {},
                      std::size_t linesRead = std::numeric_limits<std::size_t>::max())
      : into_(into), linesRead_(linesRead) {
    static int runs = 0;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outWrite = nullptr, errWrite = nullptr;
    CreatePipe(&errRead_, &errWrite, &inherit, 0);
    SetHandleInformation(errRead_, HANDLE_FLAG_INHERIT, 0);
    wchar_t temporary[MAX_PATH];
    GetTempPathW(MAX_PATH, temporary);
    file_ = std::wstring(temporary) + L"volmarin-cli output " + std::to_wstring(++runs) + L".txt";
    if (into == Into::Pipe) {
      // A known buffer where the reader goes early, the system's own otherwise.
      CreatePipe(&outRead_, &outWrite, &inherit,
                 linesRead == std::numeric_limits<std::size_t>::max() ? 0 : kOutputPipeBytes);
      SetHandleInformation(outRead_, HANDLE_FLAG_INHERIT, 0);
    } else if (into == Into::File) {
      outWrite = CreateFileW(file_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    } else if (into == Into::FullDisk) {
      outWrite = CreateFileW(L"Z:\\dev\\full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    } else {
      // A handle's value that names nothing once it is closed.
      outWrite = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      CloseHandle(outWrite);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    std::wstring commandLine = L"\"" + ProgramUnderTest() + L"\" " + arguments;
    started_ = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                              folder.empty() ? nullptr : folder.c_str(), &startup, &process_);
    if (into != Into::ClosedHandle) CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!started_) return;
    errors_ = std::thread([this] { finished_.err = ReadAll(errRead_); });
    if (into == Into::Pipe) output_ = std::thread([this] { ReadOutput(); });
  }
  ConsoleRun(const ConsoleRun&) = delete;
  ConsoleRun& operator=(const ConsoleRun&) = delete;
  ~ConsoleRun() { Wait(); }

  // Waits for its end.
  Finished Wait() {
    if (!started_) {
      finished_.err = "cannot start the program";
      return finished_;
    }
    if (!ended_) {
      WaitForSingleObject(process_.hProcess, 120000);
      End();
    }
    return finished_;
  }

  // Waits until its standard output holds `count` whole lines, or it has
  // ended, or two minutes have passed; true when the lines are there.
  bool WaitForLines(std::size_t count) {
    if (!started_ || ended_) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    if (into_ == Into::Pipe) {
      std::unique_lock lock(outputMutex_);
      return outputChanged_.wait_until(lock, deadline, [&] {
        return linesSoFar_ >= count || outputEnded_;
      }) && linesSoFar_ >= count;
    }
    // A file tells nobody when it grows: it is read again until it holds them.
    const HANDLE written =
        CreateFileW(file_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (written == INVALID_HANDLE_VALUE) return false;
    std::size_t lines = 0;
    char last = 0;
    char buffer[65536];
    while (lines < count && std::chrono::steady_clock::now() < deadline) {
      DWORD read = 0;
      if (ReadFile(written, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        lines += CountLineEnds(last, std::string_view(buffer, read));
        last = buffer[read - 1];
      } else if (WaitForSingleObject(process_.hProcess, 1) == WAIT_OBJECT_0) {
        break;  // ended: what it wrote is all there is
      }
    }
    CloseHandle(written);
    return lines >= count;
  }

  // Looks at `seen` every millisecond until it holds, the program has ended
  // or two minutes have passed; true when it holds.
  bool WaitUntil(const std::function<bool()>& seen) {
    if (!started_ || ended_) return seen();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!seen()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (WaitForSingleObject(process_.hProcess, 1) == WAIT_OBJECT_0) return seen();
    }
    return true;
  }

  // Ends it at once, as a script's timeout or a logoff would.
  Finished Kill() {
    if (started_ && !ended_) TerminateProcess(process_.hProcess, 99);
    return Wait();
  }

 private:
  void End() {
    ended_ = true;
    WaitForSingleObject(process_.hProcess, INFINITE);
    errors_.join();
    if (output_.joinable()) output_.join();
    GetExitCodeProcess(process_.hProcess, &finished_.exitCode);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
    CloseHandle(errRead_);
    if (into_ == Into::Pipe) {
      if (outRead_) CloseHandle(outRead_);
    } else if (into_ == Into::File) {
      const HANDLE written = CreateFileW(file_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
      finished_.out = ReadAll(written);
      CloseHandle(written);
      DeleteFileW(file_.c_str());
    }
  }

  // Reads the output pipe to its end, or to the lines it is to read,
  // counting lines as they come.
  void ReadOutput() {
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(outRead_, buffer, sizeof buffer, &read, nullptr) && read > 0) {
      const std::lock_guard lock(outputMutex_);
      const char last = finished_.out.empty() ? 0 : finished_.out.back();
      linesSoFar_ += CountLineEnds(last, std::string_view(buffer, read));
      finished_.out.append(buffer, read);
      outputChanged_.notify_all();
      if (linesSoFar_ >= linesRead_) {
        CloseHandle(std::exchange(outRead_, nullptr));
        break;
      }
    }
    const std::lock_guard lock(outputMutex_);
    outputEnded_ = true;
    outputChanged_.notify_all();
  }

  // The CR LF pairs that `more` completes after a byte `before`.
  static std::size_t CountLineEnds(char before, std::string_view more) {
    std::size_t ends = 0;
    for (const char c : more) {
      ends += before == '\r' && c == '\n';
      before = c;
    }
    return ends;
  }

  Into into_;
  std::size_t linesRead_;
  std::wstring file_;
  std::mutex outputMutex_;
  std::condition_variable outputChanged_;
  std::size_t linesSoFar_ = 0;
  bool outputEnded_ = false;
  HANDLE outRead_ = nullptr;
  HANDLE errRead_ = nullptr;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
  bool ended_ = false;
  std::thread errors_;
  std::thread output_;
  Finished finished_;
};

inline Finished RunConsole(const std::wstring& arguments, Into into = Into::Pipe) {
  return ConsoleRun(arguments, into).Wait();
}

inline std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t end = bytes.find("\r\n", start);
    lines.push_back(bytes.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

inline std::string Utf8(TextView text) { return Utf8FromText(text); }

// The SID of the prefix's own user, whom this test runs as.
inline std::string OwnSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  std::vector<std::uint64_t> buffer(64);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buffer.data(), 512, &size);
  CloseHandle(token);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return {};
  }
  const std::string sid = Utf8(TextFromWide(text));
  LocalFree(text);
  return sid;
}

// A command's standard error after its first line, which gives the time
// with its offset, the version (a release's, or a development version with
// its commit) and whose settings it reads: the prefix's own user's, by SID
// and name.
inline std::string AfterStartedLine(const std::string& err) {
  static const std::regex started(R"(Started: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d, )"
                                  R"(volmarin-cli \d+\.\d+\.\d+(-dev\.([0-9a-f]{10}|unknown))?, )"
                                  R"(user S-1-5-21-\d+-\d+-\d+-\d+ \(.+\\.+\))");
  const std::size_t end = err.find("\r\n");
  EXPECT_TRUE(end != std::string::npos && std::regex_match(err.substr(0, end), started)) << err;
  return end == std::string::npos ? err : err.substr(end + 2);
}

// The string value of `field` in a flat JSON object, decoded to UTF-16
// code units exactly as escaped.
inline std::optional<Text> JsonField(const std::string& line, const std::string& field) {
  const std::string lead = "\"" + field + "\":\"";
  std::size_t at = line.find(lead);
  if (at == std::string::npos) return std::nullopt;
  at += lead.size();
  std::string raw;
  Text text;
  const auto flush = [&] {
    text += TextFromUtf8(raw);
    raw.clear();
  };
  for (; at < line.size() && line[at] != '"'; ++at) {
    if (line[at] != '\\') {
      raw += line[at];
      continue;
    }
    flush();
    const char escaped = line[++at];
    if (escaped == 'u') {
      text += static_cast<char16_t>(std::stoul(line.substr(at + 1, 4), nullptr, 16));
      at += 4;
    } else {
      text += static_cast<char16_t>(escaped);  // \" and \\ are all it writes
    }
  }
  flush();
  return text;
}

}  // namespace volmarin::testing
