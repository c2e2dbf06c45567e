#include <cstdio>

#include "tests/support/TestStore.h"
#include "winreg/WindowsRegistry.h"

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

  void DeleteTree(TextView path) override {
    RegDeleteTreeW(HKEY_CURRENT_USER, WideFromText(path).c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, WideFromText(path).c_str());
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
  static UniqueKey Open(TextView path, REGSAM access = KEY_READ) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, WideFromText(path).c_str(), 0, access, &key) !=
        ERROR_SUCCESS) {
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
