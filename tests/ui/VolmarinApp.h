#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/ui/WindowDriver.h"

namespace volmarin::testing::ui {

// Where Volmarin.exe is: the first argument of this program that is not one
// of GoogleTest's own, a Unix path taken as Wine's drive Z:.
std::wstring VolmarinPath();

// The program's boxes ignore input made before they showed and during their
// first 0.3 s, so that a key pressed twice or input queued behind long work
// never answers them.
inline constexpr std::chrono::milliseconds kBoxSettleTime = 300ms;

// Waits until the box is active and has been for the settle time, so that
// input made from now on answers it; false when it never becomes active.
bool WaitUntilBoxTakesInput(HWND box);

// One running Volmarin process and its main window. A process still running
// when this goes away is killed, so a failing test never leaves one behind.
class VolmarinApp {
 public:
  VolmarinApp() = default;
  VolmarinApp(const VolmarinApp&) = delete;
  VolmarinApp& operator=(const VolmarinApp&) = delete;
  ~VolmarinApp();

  // Starts the program with the given command-line tail and waits for its
  // main window; the reason when that fails.
  std::optional<std::string> Start(const std::wstring& arguments = L"");

  HANDLE process() const { return process_.hProcess; }
  DWORD processId() const { return process_.dwProcessId; }
  HWND main() const { return main_; }
  HWND panel() const { return Control(main_, kPanelId); }
  HWND list() const { return Control(panel(), kListId); }
  HWND button() const { return Control(panel(), kButtonId); }
  HWND memo() const { return Control(main_, kMemoId); }
  RemoteListView options() const { return {process(), list()}; }

  // The visible message boxes of the process, and the first of them or null.
  std::vector<HWND> MessageBoxes() const;
  HWND FindMessageBox() const;
  bool Running() const;
  // Waits until the window has finished its work (a pass: "Clean-up" is
  // enabled again) and handles input again. Input the program stamps with the tick in which the
  // work ended counts as made during it, so this returns only once that tick is over.
  bool WaitUntilDone(std::chrono::milliseconds timeout = kWait) const;
  // Asks the window to close and waits for the process to end.
  std::optional<DWORD> CloseAndWait();
  void Kill();

  static constexpr int kPanelId = 100;
  static constexpr int kListId = 101;
  static constexpr int kButtonId = 102;
  static constexpr int kMemoId = 103;

 private:
  static HWND Control(HWND parent, int id) { return parent ? GetDlgItem(parent, id) : nullptr; }

  PROCESS_INFORMATION process_{};
  HWND main_ = nullptr;
};

}  // namespace volmarin::testing::ui
