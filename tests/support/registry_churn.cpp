// Another program changing a key tree while a pass runs: for the given time
// it keeps creating keys (each with a subkey) below the given key and
// deleting the ones it made, and nothing else. Names are never reused.
// Usage: volmarin_registry_churn <key path> <milliseconds>
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring parent = argv[1];
  const ULONGLONG end = GetTickCount64() + std::wcstoul(argv[2], nullptr, 10);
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
