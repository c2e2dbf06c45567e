#pragma once

// Drives and inspects the windows of another process the way a user and an
// accessibility tool would: real input, plus messages the system marshals.

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace volmarin::testing::ui {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kWait = 5s;

// Polls until `done` holds or the time is up; true when it held.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait);

std::wstring ClassName(HWND window);
// Through WM_GETTEXT, answered by the window's own thread.
std::wstring WindowText(HWND window);
// Returns when the window's thread has handled everything sent before.
bool WaitUntilIdle(HWND window, std::chrono::milliseconds timeout = kWait);

// The window's rectangle in its parent's client coordinates.
RECT RectInParent(HWND window);
SIZE ClientSize(HWND window);
std::vector<HWND> ChildWindows(HWND parent);  // direct children, in z-order
std::vector<HWND> TopLevelWindows(DWORD processId);
HWND FocusOf(HWND window);   // the focus window of the window's thread
HWND ActiveOf(HWND window);  // the active window of the window's thread

// Real input, delivered to the window under the cursor or to the foreground.
bool MakeForeground(HWND window);
// Clicks once the cursor is at `screen` over `target`; false, without a
// click, when it never gets there.
[[nodiscard]] bool ClickAt(POINT screen, HWND target);
[[nodiscard]] bool ClickCenter(HWND window);
// Presses the left button at `from` over `target`, moves to `to` and lets
// go there; false, without a press, when the cursor never gets to `from`.
[[nodiscard]] bool DragAt(POINT from, POINT to, HWND target);
void PressKey(WORD key, std::initializer_list<WORD> modifiers = {});
void TypeText(const std::wstring& text);

// Memory inside another process, for messages whose pointers the system
// passes on unchanged.
class RemoteBuffer {
 public:
  RemoteBuffer(HANDLE process, std::size_t size);
  RemoteBuffer(const RemoteBuffer&) = delete;
  RemoteBuffer& operator=(const RemoteBuffer&) = delete;
  ~RemoteBuffer();

  std::byte* address(std::size_t offset = 0) const { return base_ + offset; }
  bool Write(std::size_t offset, const void* data, std::size_t size);
  bool Read(std::size_t offset, void* data, std::size_t size) const;

 private:
  HANDLE process_;
  std::byte* base_;
};

// A list view with check boxes in another process.
class RemoteListView {
 public:
  RemoteListView(HANDLE process, HWND list) : process_(process), list_(list) {}

  int Count() const;
  std::wstring ItemText(int item) const;
  bool Checked(int item) const;
  bool Selected(int item) const;
  bool Focused(int item) const;
  // In the list's client coordinates.
  RECT ItemRect(int item, int code) const;  // code: LVIR_BOUNDS, LVIR_LABEL, ...
  // The centre of the item's check box, found by hit-testing along the item.
  bool CheckBoxPoint(int item, POINT& client) const;
  POINT ToScreen(POINT client) const;

 private:
  HANDLE process_;
  HWND list_;
};

}  // namespace volmarin::testing::ui
