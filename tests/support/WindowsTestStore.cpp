/*
 * Implements the test store on the real registry, below the current user's key or a loaded hive
 * named by its SID. A path is split into names and walked one handle at a time from the root;
 * creation and lookup share that walk, and lookups ask the last key for just the access their
 * operation needs. Deleting a tree first rewrites the access lists, so that denials set up by a
 * test don't stop it. Failures surface as false, or as empty or shortened results.
 */
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <string_view>

#include "cleanup/ValueTypes.h"
#include "tests/support/TestStore.h"
#include "windows/NativeRegistry.h"
#include "windows/WideText.h"
#include "windows/WindowsRegistry.h"

namespace volmarin::testing {
namespace {

// The views point into the caller's text and hold only while it lives. A separator at the end adds
// no empty name: "A\B\" gives A and B, because nothing is left after the second cut. An empty path
// gives no names.
std::vector<TextView> Components(TextView path) {
  std::vector<TextView> names;
  while (!path.empty()) {
    const std::size_t separator = path.find(u'\\');
    names.push_back(path.substr(0, separator));
    if (separator == TextView::npos) break;
    path.remove_prefix(separator + 1);
  }
  return names;
}

// Read with RemoveKeys gives D:P(A;;KRSD;;;WD), one entry allowing everyone those rights. Without
// any rights the list is D:P, which is present but empty and so grants nothing; the P keeps out
// entries inherited from the parent key.
std::wstring AccessListFor(KeyRights rights) {
  std::wstring granted;
  if (HasRights(rights, KeyRights::Read)) granted += L"KR";
  if (HasRights(rights, KeyRights::RemoveValues)) granted += L"KW";
  if (HasRights(rights, KeyRights::RemoveKeys)) granted += L"SD";
  return granted.empty() ? L"D:P" : L"D:P(A;;" + granted + L";;;WD)";
}

// Set-up and inspection straight through the registry's counted-name calls,
// apart from the registry objects under test, one key at a time from the
// root so that any name and any depth can be reached.
class WindowsTestStore final : public TestStore {
 public:
  // The current user's registry, or the loaded hive HKEY_USERS\SID.
  explicit WindowsTestStore(TextView sid = {})
      : root_(Root(sid)), registry_(std::make_unique<WindowsRegistry>(Root(sid))) {}

  Registry& registry() override { return *registry_; }

  bool CreateKey(TextView path) override { return static_cast<bool>(Create(path, 0)); }
  bool CreateVolatileKey(TextView path) override {
    // A key that is already there is refused, so success means a new volatile key and not an
    // existing one opened again.
    return !KeyExists(path) && Create(path, REG_OPTION_VOLATILE);
  }

  bool SetValue(TextView keyPath, TextView name, const TestValue& value) override {
    // A missing key isn't created here: the walk comes back empty and the result is false.
    const UniqueKey key = Walk(keyPath, KEY_SET_VALUE);
    return key && native::Succeeded(native::SetValue(key.get(), name, value.type, value.data.data(),
                                                     value.data.size()));
  }

  bool DeleteKey(TextView path) override {
    const UniqueKey key = Walk(path, DELETE);
    return key && native::Succeeded(native::DeleteKey(key.get()));
  }

  bool CreateLink(TextView path, TextView target) override {
    // Wine accepts volatile links only.
    const UniqueKey link = Create(path, REG_OPTION_CREATE_LINK | REG_OPTION_VOLATILE);
    if (!link) return false;
    // The link holds a full native path as counted characters, without a terminating null.
    const std::wstring destination = NativeCurrentUserPath() + L"\\" + WideFromText(target);
    return native::Succeeded(
        native::SetValue(link.get(), LinkValueName, LinkType,
                         reinterpret_cast<const std::uint8_t*>(destination.data()),
                         destination.size() * sizeof(wchar_t)));
  }

  void DeleteTree(TextView path) override {
    // Deepest first, each key as itself, so that clean-up never reaches a
    // link's target; a key whose access list refuses it is opened up first.
    std::vector<Text> pending{Text(path)};
    std::vector<Text> order;
    while (!pending.empty()) {
      Text key = std::move(pending.back());
      pending.pop_back();
      // Has to come before the listing, which would find nothing in a key that refuses it and so
      // leave its subkeys in the way.
      AllowEverything(key);
      for (const Text& name : SubkeyNames(key)) pending.push_back(key + u'\\' + name);
      order.push_back(std::move(key));
    }
    // A key enters the order before its subkeys, so the reverse has children first: A with subkeys
    // B and C is gathered as A, C, B and deleted as B, C, A. Results are ignored, so a missing
    // tree is no error.
    for (auto it = order.rbegin(); it != order.rend(); ++it) DeleteKey(*it);
  }

  bool SetAllowedRights(TextView path, KeyRights rights) override {
    return SetAccessList(path, AccessListFor(rights));
  }

  // Asks for whatever the access list grants instead of a fixed right, so a key that refuses
  // reading can still be found.
  bool KeyExists(TextView path) override { return static_cast<bool>(Walk(path, MAXIMUM_ALLOWED)); }

  bool ValueExists(TextView keyPath, TextView name) override {
    const UniqueKey key = Walk(keyPath, KEY_QUERY_VALUE);
    NamedValue value;
    return key && native::Succeeded(native::QueryValue(key.get(), name, buffer_, value));
  }

  std::vector<Text> SubkeyNames(TextView path) override {
    std::vector<Text> names;
    const UniqueKey key = Walk(path, KEY_ENUMERATE_SUB_KEYS);
    Text name;
    // The first call that fails ends the list, whatever the reason, so a missing or refused key
    // looks like one without subkeys.
    for (ULONG index = 0;
         key && native::Succeeded(native::EnumerateSubkey(key.get(), index, buffer_, name));
         ++index) {
      names.push_back(name);
    }
    return names;
  }

  std::vector<Text> ValueNames(TextView path) override {
    std::vector<Text> names;
    for (const NamedValue& value : Values(path)) names.push_back(value.name);
    return names;
  }

  std::string Dump(TextView path) override {
    std::string out;
    if (KeyExists(path)) DumpKey(Text(path), out);
    return out;
  }

 private:
  // Opens (or, with `create`, creates) each level of `path` in turn, the last
  // one with `access` and `lastOptions`.
  UniqueKey Reach(TextView path, ACCESS_MASK access, bool create = false, DWORD lastOptions = 0) {
    // For A\B\C opened with KEY_SET_VALUE, A and B get MAXIMUM_ALLOWED and only C gets
    // KEY_SET_VALUE. When creating, `access` is not used, and levels made before a failure stay.
    // An empty path returns an empty key, not the root.
    UniqueKey key;
    HANDLE base = root_.get();
    const auto names = Components(path);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool last = i + 1 == names.size();
      UniqueKey next;
      // Keys on the way may refuse listing; reaching below them needs none.
      const native::Status status =
          create ? native::CreateKey(base, names[i], KEY_ALL_ACCESS, last ? lastOptions : 0, next)
                 : native::OpenKey(base, names[i], last ? access : MAXIMUM_ALLOWED, next);
      if (!native::Succeeded(status)) return {};
      // The parent's handle is replaced only now that the child is open. The base is then taken
      // from `key`, since the move has emptied `next`.
      key = std::move(next);
      base = key.get();
    }
    return key;
  }

  UniqueKey Walk(TextView path, ACCESS_MASK access) { return Reach(path, access); }
  UniqueKey Create(TextView path, DWORD lastOptions) {
    return Reach(path, KEY_ALL_ACCESS, true, lastOptions);
  }

  bool SetAccessList(TextView path, const std::wstring& accessList) {
    const UniqueKey key = Walk(path, WRITE_DAC);  // the owner may always change it
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Without a key the conversion is never reached, so there is no descriptor to free on that
    // return.
    if (!key || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                    accessList.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      return false;
    }
    const bool set =
        RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor) == ERROR_SUCCESS;
    LocalFree(descriptor);
    return set;
  }

  void AllowEverything(TextView path) { SetAccessList(path, L"D:P(A;;KA;;;WD)"); }

  std::vector<NamedValue> Values(TextView path) {
    std::vector<NamedValue> values;
    const UniqueKey key = Walk(path, KEY_QUERY_VALUE);
    NamedValue value;
    for (ULONG index = 0;
         key && native::Succeeded(native::EnumerateValue(key.get(), index, buffer_, value, false));
         ++index) {
      values.push_back(value);
    }
    return values;
  }

  // The current user's key as the registry names it, for link targets.
  std::wstring NativeCurrentUserPath() {
    Text name;
    if (!native::Succeeded(native::QueryKeyName(root_.get(), buffer_, name, true))) return {};
    return WideFromText(name);
  }

  void DumpKey(const Text& path, std::string& out) {
    // Values come before subkeys, both in enumeration order, so two dumps differ when only the
    // order does. A DWORD of 3 ends in "type 4 data 03 00 00 00".
    out += "key " + EscapedText(path) + "\n";
    for (const NamedValue& value : Values(path)) {
      out += "  value " + EscapedText(value.name) + " type " + std::to_string(value.type) + " data";
      for (const std::uint8_t byte : value.data) {
        // Room for a space, two digits and the terminating null.
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", byte);
        out += hex;
      }
      out += "\n";
    }
    for (const Text& name : SubkeyNames(path)) DumpKey(path + u'\\' + name, out);
  }

  static UniqueKey Root(TextView sid) {
    if (sid.empty()) return native::OpenCurrentUserRoot();
    UniqueKey root;
    native::OpenKey(nullptr, u"\\REGISTRY\\USER\\" + Text(sid), KEY_QUERY_VALUE, root);
    return root;
  }

  // A separate handle from the one given to the registry under test.
  UniqueKey root_;
  // Scratch space shared by the reading calls, so one store is not for use by several threads at
  // once.
  native::Buffer buffer_;
  std::unique_ptr<WindowsRegistry> registry_;
};

}  // namespace

std::unique_ptr<TestStore> MakeWindowsTestStore() { return std::make_unique<WindowsTestStore>(); }

std::unique_ptr<TestStore> MakeUserHiveTestStore(TextView sid) {
  return std::make_unique<WindowsTestStore>(sid);
}

}  // namespace volmarin::testing
