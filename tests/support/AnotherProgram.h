#pragma once

#include <windows.h>

#include <string>

#include "windows/WideText.h"

namespace volmarin::testing {

// Starts the churn program next to this test program on the key at
// `keyPath` for `milliseconds` (with `flags`, such as --again); it runs on
// its own. Ending waits up to 20 s for it, then stops it.
class AnotherProgram {
 public:
  AnotherProgram(const Text& keyPath, int milliseconds, const std::wstring& flags = {}) {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"volmarin_registry_churn.exe";
    std::wstring commandLine = L"\"" + path + L"\" \"" + WideFromText(keyPath) + L"\" " +
                               std::to_wstring(milliseconds) + L" " + flags;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &process_) != 0;
  }
  AnotherProgram(const AnotherProgram&) = delete;
  AnotherProgram& operator=(const AnotherProgram&) = delete;
  ~AnotherProgram() {
    if (!started_) return;
    if (WaitForSingleObject(process_.hProcess, 20000) != WAIT_OBJECT_0) Stop();
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  bool Started() const { return started_; }
  // Waits up to 20 s for it to end by itself; whether it did, with 0.
  bool EndsWell() {
    DWORD code = 1;
    return started_ && WaitForSingleObject(process_.hProcess, 20000) == WAIT_OBJECT_0 &&
           GetExitCodeProcess(process_.hProcess, &code) && code == 0;
  }
  // Ends it now, wherever it is.
  void Stop() {
    if (!started_) return;
    TerminateProcess(process_.hProcess, 1);
    WaitForSingleObject(process_.hProcess, INFINITE);
  }

 private:
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

}  // namespace volmarin::testing
