#include <cstdio>
#include <cstring>
#include <string_view>

#include "tests/support/TestStore.h"
#include "windows/WindowsRegistry.h"

namespace volmarin::testing {
namespace {

// Set-up and inspection straight through the registry API, apart from the
// registry objects under test.
class WindowsTestStore final : public TestStore {
 public:
  Registry& registry() override { return registry_; }

  bool CreateKey(TextView path) override {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, WideFromText(path).c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

  bool SetValue(TextView keyPath, TextView name, const TestValue& value) override {
    const UniqueKey key = Open(keyPath, KEY_SET_VALUE);
    return key &&
           RegSetValueExW(key.get(), WideFromText(name).c_str(), 0, value.type, value.data.data(),
                          static_cast<DWORD>(value.data.size())) == ERROR_SUCCESS;
  }

  bool DeleteKey(TextView path) override {
    return RegDeleteKeyW(HKEY_CURRENT_USER, WideFromText(path).c_str()) == ERROR_SUCCESS;
  }

  bool CreateLink(TextView path, TextView target) override {
    HKEY link = nullptr;
    // Wine accepts volatile links only.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, WideFromText(path).c_str(), 0, nullptr,
                        REG_OPTION_CREATE_LINK | REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &link, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    const UniqueKey owned(link);
    const std::wstring destination = NativeCurrentUserPath() + L"\\" + WideFromText(target);
    return RegSetValueExW(link, L"SymbolicLinkValue", 0, REG_LINK,
                          reinterpret_cast<const BYTE*>(destination.data()),
                          static_cast<DWORD>(destination.size() * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
  }

  void DeleteTree(TextView path) override {
    // Links first, as themselves, so that clean-up never reaches their targets.
    for (const Text& name : SubkeyNames(path)) DeleteTree(Text(path) + u'\\' + name);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, WideFromText(path).c_str(), REG_OPTION_OPEN_LINK, DELETE,
                      &key) == ERROR_SUCCESS) {
      DeleteOpenKey(key);
      RegCloseKey(key);
    }
  }

  bool KeyExists(TextView path) override { return static_cast<bool>(Open(path)); }

  bool ValueExists(TextView keyPath, TextView name) override {
    const UniqueKey key = Open(keyPath);
    return key && RegQueryValueExW(key.get(), WideFromText(name).c_str(), nullptr, nullptr, nullptr,
                                   nullptr) == ERROR_SUCCESS;
  }

  std::vector<Text> SubkeyNames(TextView path) override {
    std::vector<Text> names;
    const UniqueKey key = Open(path);
    wchar_t buffer[512];
    for (DWORD index = 0; key; ++index) {
      DWORD length = 512;
      if (RegEnumKeyExW(key.get(), index, buffer, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      names.push_back(TextFromWide({buffer, length}));
    }
    return names;
  }

  std::vector<Text> ValueNames(TextView path) override {
    std::vector<Text> names;
    const UniqueKey key = Open(path);
    std::vector<wchar_t> buffer(32768);
    for (DWORD index = 0; key; ++index) {
      DWORD length = static_cast<DWORD>(buffer.size());
      if (RegEnumValueW(key.get(), index, buffer.data(), &length, nullptr, nullptr, nullptr,
                        nullptr) != ERROR_SUCCESS) {
        break;
      }
      names.push_back(TextFromWide({buffer.data(), length}));
    }
    return names;
  }

  std::string Dump(TextView path) override {
    std::string out;
    if (KeyExists(path)) DumpKey(Text(path), out);
    return out;
  }

 private:
  // The current user's key as the registry names it, for link targets.
  static std::wstring NativeCurrentUserPath() {
    using NtQueryKeyFunction = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    const auto ntQueryKey = reinterpret_cast<NtQueryKeyFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryKey")));
    const UniqueKey software = Open(u"Software");
    std::vector<BYTE> buffer(4096);
    ULONG length = 0;
    constexpr int kKeyNameInformation = 3;
    if (!ntQueryKey || !software ||
        ntQueryKey(software.get(), kKeyNameInformation, buffer.data(),
                   static_cast<ULONG>(buffer.size()), &length) < 0) {
      return {};
    }
    ULONG bytes = 0;
    std::memcpy(&bytes, buffer.data(), sizeof bytes);
    std::wstring name(reinterpret_cast<const wchar_t*>(buffer.data() + sizeof bytes),
                      bytes / sizeof(wchar_t));
    return name.substr(0, name.size() - std::wstring_view(L"\\Software").size());
  }

  static UniqueKey Open(TextView path, REGSAM access = KEY_READ) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, WideFromText(path).c_str(), REG_OPTION_OPEN_LINK, access,
                      &key) != ERROR_SUCCESS) {
      return {};
    }
    return UniqueKey(key);
  }

  void DumpKey(const Text& path, std::string& out) {
    out += "key " + EscapedText(path) + "\n";
    const UniqueKey key = Open(path);
    for (const Text& name : ValueNames(path)) {
      DWORD type = 0;
      DWORD size = 0;
      const std::wstring wide = WideFromText(name);
      RegQueryValueExW(key.get(), wide.c_str(), nullptr, &type, nullptr, &size);
      std::vector<BYTE> data(size);
      RegQueryValueExW(key.get(), wide.c_str(), nullptr, &type, data.data(), &size);
      out += "  value " + EscapedText(name) + " type " + std::to_string(type) + " data";
      for (DWORD i = 0; i < size; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", data[i]);
        out += hex;
      }
      out += "\n";
    }
    for (const Text& name : SubkeyNames(path)) DumpKey(path + u'\\' + name, out);
  }

  WindowsRegistry registry_;
};

}  // namespace

std::unique_ptr<TestStore> MakeWindowsTestStore() { return std::make_unique<WindowsTestStore>(); }

}  // namespace volmarin::testing
