/*
 * Starts the program under test, finds its main window and ends it again. Start must succeed
 * before the window can be used: it fills in the process handles and the main window, which the
 * other methods read. Waiting is done by polling window state or by waiting on the process handle,
 * each with a time limit, so a program that hangs fails a test instead of blocking it.
 */
#include "tests/ui/VolmarinApp.h"

#include <thread>

#include "tests/support/ProgramUnderTest.h"

namespace volmarin::testing::ui {

std::wstring VolmarinPath() { return ProgramUnderTest(); }

bool WaitUntilBoxTakesInput(HWND box) {
  // The box's thread notes when the box showed before it becomes active;
  // the margin covers the tick counter's granularity.
  if (!WaitFor([&] { return IsWindowVisible(box) && ActiveOf(box) == box; })) return false;
  std::this_thread::sleep_for(kBoxSettleTime + 30ms);
  // The box may have closed during the sleep, for example when earlier input answered it.
  return IsWindow(box);
}

VolmarinApp::~VolmarinApp() {
  // Kill needs the process handle, so it runs before the handles are closed.
  Kill();
  if (process_.hProcess) CloseHandle(process_.hProcess);
  if (process_.hThread) CloseHandle(process_.hThread);
}

std::optional<std::string> VolmarinApp::Start(const std::wstring& arguments) {
  const std::wstring path = VolmarinPath();
  if (path.empty()) return "no path of Volmarin.exe among the arguments";
  // Quoted, so that a path with spaces stays one argument. CreateProcessW may write into the
  // command line, hence the modifiable string.
  std::wstring commandLine = L"\"" + path + L"\"";
  if (!arguments.empty()) commandLine += L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process_)) {
    return "CreateProcessW failed with error " + std::to_string(GetLastError());
  }
  WaitForInputIdle(process_.hProcess, static_cast<DWORD>(kWait.count()));
  const bool found = WaitFor([&] {
    for (HWND window : TopLevelWindows(process_.dwProcessId)) {
      if (ClassName(window) == L"TForm3" && IsWindowVisible(window)) {
        main_ = window;
        return true;
      }
    }
    // Also ends the wait when the process has exited, so `found` can be true with no window; the
    // check below therefore tests main_ as well.
    return !Running();
  });
  if (!found || !main_) return "no visible TForm3 window of the started process";
  return std::nullopt;
}

std::vector<HWND> VolmarinApp::MessageBoxes() const {
  std::vector<HWND> boxes;
  for (HWND window : TopLevelWindows(process_.dwProcessId)) {
    if (ClassName(window) == L"#32770" && IsWindowVisible(window)) boxes.push_back(window);
  }
  return boxes;
}

HWND VolmarinApp::FindMessageBox() const {
  const std::vector<HWND> boxes = MessageBoxes();
  return boxes.empty() ? nullptr : boxes.front();
}

bool VolmarinApp::WaitUntilDone(std::chrono::milliseconds timeout) const {
  // The window answers while a pass runs, "Clean-up" greyed until it ends;
  // once it is enabled again, the next answer comes from the message loop.
  if (!WaitUntilIdle(main_, timeout)) return false;
  if (!WaitFor([&] { return IsWindowEnabled(button()) != FALSE; }, timeout)) return false;
  if (!WaitUntilIdle(main_, timeout)) return false;
  const DWORD idle = GetTickCount();
  return WaitFor([&] { return GetTickCount() != idle; });
}

bool VolmarinApp::Running() const {
  // A zero timeout only asks for the state. Before Start the handle is null and the answer is
  // false.
  return process_.hProcess && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
}

std::optional<DWORD> VolmarinApp::CloseAndWait() {
  // Posted rather than sent, so a window that does not answer cannot block the test; the wait
  // below gives up with no exit code.
  PostMessageW(main_, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(kWait.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_.hProcess, &code);
  return code;
}

void VolmarinApp::Kill() {
  if (!Running()) return;
  TerminateProcess(process_.hProcess, 1);
  // TerminateProcess returns before the process is gone, so its end is waited for.
  WaitForSingleObject(process_.hProcess, static_cast<DWORD>(kWait.count()));
}

}  // namespace volmarin::testing::ui
