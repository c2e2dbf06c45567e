// Stands in for volmarin-cli.exe where a recipe's handling of each exit code
// is tested: prints its arguments and exits with the code the test set,
// VOLMARIN_STUB_EXIT, or for a restore's --check or a preview the code of
// VOLMARIN_STUB_CHECK_EXIT or VOLMARIN_STUB_PREVIEW_EXIT when set.
#include <cstdio>
#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  const char* variable = "VOLMARIN_STUB_EXIT";
  std::printf("stub:");
  for (int i = 1; i < argc; ++i) {
    std::printf(" %ls", argv[i]);
    if (std::wcscmp(argv[i], L"--check") == 0 && std::getenv("VOLMARIN_STUB_CHECK_EXIT")) {
      variable = "VOLMARIN_STUB_CHECK_EXIT";
    }
  }
  std::printf("\n");  // text mode: CR LF
  if (argc > 1 && std::wcscmp(argv[1], L"preview") == 0 &&
      std::getenv("VOLMARIN_STUB_PREVIEW_EXIT")) {
    variable = "VOLMARIN_STUB_PREVIEW_EXIT";
  }
  const char* code = std::getenv(variable);
  return code ? std::atoi(code) : 99;
}
