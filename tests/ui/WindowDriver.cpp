/*
 * Finds, reads and operates windows of another process. Input goes through SendInput and is
 * asynchronous, so the functions that move the cursor or change the foreground poll with WaitFor
 * until the system shows the effect. Queries are sent with a time limit, so a hung window cannot
 * hang the tests. List view messages that carry a pointer need memory inside the target process:
 * RemoteBuffer allocates it, the request is written there, the message is sent with the remote
 * address, and the answer is read back.
 */
#include "tests/ui/WindowDriver.h"

#include <commctrl.h>

#include <thread>

namespace volmarin::testing::ui {

// The condition is tested before the clock, so it is tried at least once even with a zero timeout.
// A slow `done` or the 20 ms sleep can carry the call past its limit.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::wstring ClassName(HWND window) {
  wchar_t name[256] = {};
  const int length = GetClassNameW(window, name, 256);
  // A failed call gives length 0 and so an empty name, which matches no class a caller looks for.
  return {name, static_cast<std::size_t>(length > 0 ? length : 0)};
}

std::wstring WindowText(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL,
                           static_cast<UINT>(kWait.count()), &length)) {
    return L"<no answer>";
  }
  // One unit more for the terminating null, which WM_GETTEXT counts in the size it is given but
  // not in what it returns; the resize below drops it, along with any room left if the text has
  // become shorter.
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                           SMTO_NORMAL, static_cast<UINT>(kWait.count()), &copied)) {
    return L"<no answer>";
  }
  text.resize(copied);
  return text;
}

bool WaitUntilIdle(HWND window, std::chrono::milliseconds timeout) {
  DWORD_PTR ignored = 0;
  return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, static_cast<UINT>(timeout.count()),
                             &ignored) != 0;
}

RECT RectInParent(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  // A RECT is laid out as two POINTs, so both corners are mapped in one call, from the screen
  // (null) to the parent.
  MapWindowPoints(nullptr, GetParent(window), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

SIZE ClientSize(HWND window) {
  RECT rect{};
  GetClientRect(window, &rect);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

std::vector<HWND> ChildWindows(HWND parent) {
  std::vector<HWND> children;
  for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    children.push_back(child);
  }
  return children;
}

namespace {

struct WindowSearch {
  DWORD processId;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectProcessWindow(HWND window, LPARAM data) {
  auto& search = *reinterpret_cast<WindowSearch*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == search.processId) search.found.push_back(window);
  // TRUE keeps EnumWindows going, so all matching windows are collected.
  return TRUE;
}

}  // namespace

std::vector<HWND> TopLevelWindows(DWORD processId) {
  WindowSearch search{processId, {}};
  EnumWindows(CollectProcessWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

namespace {

GUITHREADINFO ThreadInfoOf(HWND window) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  // A failed query gives all nulls, so FocusOf and ActiveOf return null and a polling caller
  // simply tries again.
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) return {};
  return info;
}

}  // namespace

HWND FocusOf(HWND window) { return ThreadInfoOf(window).hwndFocus; }

HWND ActiveOf(HWND window) { return ThreadInfoOf(window).hwndActive; }

bool MakeForeground(HWND window) {
  if (GetForegroundWindow() != window) SetForegroundWindow(window);
  // The system may refuse SetForegroundWindow, so the result is judged by the window that is
  // actually in front.
  return WaitFor([&] { return GetForegroundWindow() == window; });
}

namespace {

void Send(std::vector<INPUT> inputs) {
  // One call inserts the whole batch in order, with no other input in between.
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

INPUT Key(WORD key, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = key;
  input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
  input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return input;
}

// Every mouse event carries its own position: under Wine a button event
// without one lands where the desktop last saw the cursor, which can lag
// behind the position the cursor already reports.
INPUT Mouse(DWORD flags, POINT screen) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dwFlags = flags | MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  // Absolute coordinates run from 0 to 65535 across the primary screen.
  const LONG width = GetSystemMetrics(SM_CXSCREEN);
  const LONG height = GetSystemMetrics(SM_CYSCREEN);
  // Rounded up so that the conversion back to pixels lands on the same pixel. On a screen 1920
  // wide, x = 100 gives 3414, which maps back to 100.02 and so to 100; rounded down, 3413 would
  // map to 99.99 and so to 99.
  input.mi.dx = ((screen.x << 16) + width - 1) / width;
  input.mi.dy = ((screen.y << 16) + height - 1) / height;
  return input;
}

}  // namespace

namespace {

bool MoveCursorTo(POINT screen, HWND target) {
  Send({Mouse(0, screen)});
  // The position alone is not enough: another window may cover the target at that point, and the
  // click would go to it.
  return WaitFor([&] {
    POINT now{};
    return GetCursorPos(&now) && now.x == screen.x && now.y == screen.y &&
           WindowFromPoint(screen) == target;
  });
}

}  // namespace

bool ClickAt(POINT screen, HWND target) {
  const bool arrived = MoveCursorTo(screen, target);
  if (arrived) Send({Mouse(MOUSEEVENTF_LEFTDOWN, screen), Mouse(MOUSEEVENTF_LEFTUP, screen)});
  return arrived;
}

bool DragAt(POINT from, POINT to, HWND target) {
  const bool arrived = MoveCursorTo(from, target);
  if (arrived) {
    // The move to `to` is sent while the button is down, which is what makes this a drag.
    Send({Mouse(MOUSEEVENTF_LEFTDOWN, from), Mouse(0, to), Mouse(MOUSEEVENTF_LEFTUP, to)});
  }
  return arrived;
}

bool ClickCenter(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return ClickAt({(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2}, window);
}

void PressKey(WORD key, std::initializer_list<WORD> modifiers) {
  std::vector<INPUT> inputs;
  for (WORD modifier : modifiers) inputs.push_back(Key(modifier, false));
  inputs.push_back(Key(key, false));
  inputs.push_back(Key(key, true));
  // Modifiers are released in reverse order, after the key. Home with Ctrl and Shift gives Ctrl
  // down, Shift down, Home down, Home up, Shift up, Ctrl up.
  for (auto it = modifiers.end(); it != modifiers.begin();) inputs.push_back(Key(*--it, true));
  Send(inputs);
}

void TypeText(const std::wstring& text) {
  std::vector<INPUT> inputs;
  for (wchar_t unit : text) {
    for (bool up : {false, true}) {
      INPUT input{};
      input.type = INPUT_KEYBOARD;
      // With KEYEVENTF_UNICODE the scan code field carries a UTF-16 unit, so the text does not
      // depend on the keyboard layout. A character outside the BMP goes as its two surrogates,
      // each with its own down and up.
      input.ki.wScan = unit;
      input.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
      inputs.push_back(input);
    }
  }
  Send(inputs);
}

// When the allocation fails, base_ is null: Write and Read then return false, and the destructor
// frees nothing.
RemoteBuffer::RemoteBuffer(HANDLE process, std::size_t size)
    : process_(process),
      base_(static_cast<std::byte*>(
          VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {}

RemoteBuffer::~RemoteBuffer() {
  // MEM_RELEASE requires size 0 and frees the whole allocation.
  if (base_) VirtualFreeEx(process_, base_, 0, MEM_RELEASE);
}

bool RemoteBuffer::Write(std::size_t offset, const void* data, std::size_t size) {
  SIZE_T written = 0;
  return base_ && WriteProcessMemory(process_, base_ + offset, data, size, &written) &&
         written == size;
}

bool RemoteBuffer::Read(std::size_t offset, void* data, std::size_t size) const {
  SIZE_T read = 0;
  return base_ && ReadProcessMemory(process_, base_ + offset, data, size, &read) && read == size;
}

namespace {

// No answer in time looks the same as an answer of 0, so a list that hangs reads as empty,
// unchecked and unselected.
LRESULT SendWithin(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL,
                      static_cast<UINT>(kWait.count()), &result);
  return static_cast<LRESULT>(result);
}

}  // namespace

int RemoteListView::Count() const {
  return static_cast<int>(SendWithin(list_, LVM_GETITEMCOUNT, 0, 0));
}

// One remote block holds the LVITEMW at offset 0 and the text from byte 256: 256 + 256 * 2 = 768
// bytes. pszText must be an address in the other process, because the list view itself writes
// through it.
std::wstring RemoteListView::ItemText(int item) const {
  constexpr std::size_t kTextOffset = 256;
  constexpr int kChars = 256;
  RemoteBuffer buffer(process_, kTextOffset + kChars * sizeof(wchar_t));
  LVITEMW request{};
  request.iSubItem = 0;
  request.pszText = reinterpret_cast<LPWSTR>(buffer.address(kTextOffset));
  request.cchTextMax = kChars;
  const wchar_t none = L'\0';
  if (!buffer.Write(0, &request, sizeof request) ||
      !buffer.Write(kTextOffset, &none, sizeof none)) {
    return L"<no remote memory>";
  }
  const auto length =
      static_cast<std::size_t>(SendWithin(list_, LVM_GETITEMTEXTW, static_cast<WPARAM>(item),
                                          reinterpret_cast<LPARAM>(buffer.address())));
  // The returned length leaves out the terminating null. For 0 there is nothing to read back.
  std::wstring text(length, L'\0');
  if (length > 0 && !buffer.Read(kTextOffset, text.data(), length * sizeof(wchar_t))) {
    return L"<unreadable>";
  }
  return text;
}

bool RemoteListView::Checked(int item) const {
  const auto state = static_cast<UINT>(
      SendWithin(list_, LVM_GETITEMSTATE, static_cast<WPARAM>(item), LVIS_STATEIMAGEMASK));
  // State image 1 is the empty box, 2 the ticked one.
  return (state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
}

bool RemoteListView::Selected(int item) const {
  return SendWithin(list_, LVM_GETITEMSTATE, static_cast<WPARAM>(item), LVIS_SELECTED) &
         LVIS_SELECTED;
}

bool RemoteListView::Focused(int item) const {
  return SendWithin(list_, LVM_GETITEMSTATE, static_cast<WPARAM>(item), LVIS_FOCUSED) &
         LVIS_FOCUSED;
}

RECT RemoteListView::ItemRect(int item, int code) const {
  RemoteBuffer buffer(process_, sizeof(RECT));
  // LVM_GETITEMRECT takes the wanted part in rect.left and then overwrites the structure with the
  // rectangle, so the code has to be written across first. On failure the result is an empty
  // rectangle, for which CheckBoxPoint finds nothing.
  RECT rect{code, 0, 0, 0};
  buffer.Write(0, &rect, sizeof rect);
  if (!SendWithin(list_, LVM_GETITEMRECT, static_cast<WPARAM>(item),
                  reinterpret_cast<LPARAM>(buffer.address())) ||
      !buffer.Read(0, &rect, sizeof rect)) {
    return {};
  }
  return rect;
}

bool RemoteListView::CheckBoxPoint(int item, POINT& client) const {
  const RECT bounds = ItemRect(item, LVIR_BOUNDS);
  const LONG y = (bounds.top + bounds.bottom) / 2;
  RemoteBuffer buffer(process_, sizeof(LVHITTESTINFO));
  LONG first = -1;
  LONG last = -1;
  // Scans pixel by pixel until the first miss after a run of hits. If x = 4 to 16 hit, 17 is still
  // probed and misses, 18 ends the loop, and the centre is (4 + 16) / 2 = 10.
  for (LONG x = bounds.left; x < bounds.right && (last < 0 || last == x - 1); ++x) {
    LVHITTESTINFO probe{};
    probe.pt = {x, y};
    // Written anew for each x, since the list view puts its answer into the same structure.
    buffer.Write(0, &probe, sizeof probe);
    const auto hit = static_cast<int>(
        SendWithin(list_, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(buffer.address())));
    buffer.Read(0, &probe, sizeof probe);
    // Both tests are needed: the index says which item was hit, the flag that it was hit on its
    // check box and not its label.
    if (hit == item && (probe.flags & LVHT_ONITEMSTATEICON)) {
      if (first < 0) first = x;
      last = x;
    }
  }
  if (first < 0) return false;
  client = {(first + last) / 2, y};
  return true;
}

POINT RemoteListView::ToScreen(POINT client) const {
  ClientToScreen(list_, &client);
  return client;
}

}  // namespace volmarin::testing::ui
