// Another program changing a key tree while a pass runs: for the given time
// it keeps creating keys (each with a subkey) below the given key and
// deleting the ones it made, and nothing else. Names are never reused.
// With --again it only makes the one key "again" below the given key, over
// and over, as a program that puts back what is deleted. With --value NAME
// it only sets that value of the given key to the dword 0xBAD, over and
// over, as a program that keeps its own setting. With --once it makes the
// given key (and any missing key above it) once and ends; with --once NAME
// it sets that value of the key as well, to the dword 0xBAD.
// Usage: volmarin_registry_churn <key path> <milliseconds>
//            [--again | --value NAME | --once [NAME]]
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const bool again = argc == 4 && std::wstring(argv[3]) == L"--again";
  const bool value = argc == 5 && std::wstring(argv[3]) == L"--value";
  const bool once = (argc == 4 || argc == 5) && std::wstring(argv[3]) == L"--once";
  if (argc != 3 && !again && !value && !once) return 2;
  const std::wstring parent = argv[1];
  const ULONGLONG end = GetTickCount64() + std::wcstoul(argv[2], nullptr, 10);
  const DWORD theirs = 0xBAD;
  if (once) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, parent.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
      return 1;
    }
    const LSTATUS set = argc == 5
                            ? RegSetValueExW(key, argv[4], 0, REG_DWORD,
                                             reinterpret_cast<const BYTE*>(&theirs), sizeof theirs)
                            : ERROR_SUCCESS;
    RegCloseKey(key);
    return set == ERROR_SUCCESS ? 0 : 1;
  }
  if (value) {
    while (GetTickCount64() < end) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, parent.c_str(), 0, KEY_SET_VALUE, &key) ==
          ERROR_SUCCESS) {
        RegSetValueExW(key, argv[4], 0, REG_DWORD, reinterpret_cast<const BYTE*>(&theirs),
                       sizeof theirs);
        RegCloseKey(key);
      }
    }
    return 0;
  }
  if (again) {
    while (GetTickCount64() < end) {
      HKEY key = nullptr;
      if (RegCreateKeyExW(HKEY_CURRENT_USER, (parent + L"\\again").c_str(), 0, nullptr, 0,
                          KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        RegCloseKey(key);
      }
    }
    return 0;
  }
  for (unsigned long n = 0; GetTickCount64() < end; ++n) {
    const std::wstring made = parent + L"\\churn" + std::to_wstring(n);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, (made + L"\\inner").c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
      RegCloseKey(key);
    }
    if (n % 3 == 0) {
      const std::wstring earlier = parent + L"\\churn" + std::to_wstring(n / 2);
      RegDeleteKeyW(HKEY_CURRENT_USER, (earlier + L"\\inner").c_str());
      RegDeleteKeyW(HKEY_CURRENT_USER, earlier.c_str());
    }
  }
  return 0;
}
