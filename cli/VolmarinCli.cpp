// volmarin-cli: the clean-up for scripts and remote shells. This first step
// answers --help and --version; the commands follow.
#include <windows.h>

#include <string>
#include <string_view>

#include "Version.h"

namespace {

void Write(HANDLE stream, std::wstring_view text) {
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(stream, &mode)) {
    WriteConsoleW(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), bytes,
                      nullptr, nullptr);
  WriteFile(stream, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view first = argc > 1 ? argv[1] : L"";
  if (first == L"--version") {
    Write(GetStdHandle(STD_OUTPUT_HANDLE), L"volmarin-cli " VOLMARIN_VERSION_WIDE L"\n");
    return 0;
  }
  if (first == L"--help") {
    Write(GetStdHandle(STD_OUTPUT_HANDLE), L"Usage: volmarin-cli preview|clean OPTION...\n");
    return 0;
  }
  Write(GetStdHandle(STD_ERROR_HANDLE), L"volmarin-cli: no command given; see --help\n");
  return 2;
}
