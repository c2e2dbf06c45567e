#include "windows/UserAccounts.h"

#include <windows.h>
#include <sddl.h>

#include "cleanup/ValueTypes.h"
#include "windows/NativeRegistry.h"
#include "windows/UniqueHandle.h"
#include "windows/WideText.h"
#include "windows/WindowsRegistry.h"

namespace volmarin {
namespace {

struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle None() { return nullptr; }
  static void Close(Handle handle) { CloseHandle(handle); }
};
using UniqueKernelHandle = UniqueHandle<KernelHandleTraits>;

constexpr TextView kUsers = u"\\REGISTRY\\USER";
constexpr TextView kProfileList = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// `root` (a path the registry itself names), then each name of `path` below
// it, each opened as itself: a link on the way leads nowhere.
native::Status OpenBelow(TextView root, TextView path, ACCESS_MASK access, UniqueKey& key) {
  native::Status status =
      native::OpenKey(nullptr, root, path.empty() ? access : KEY_QUERY_VALUE, key);
  while (native::Succeeded(status) && !path.empty()) {
    const std::size_t separator = path.find(u'\\');
    const TextView name = path.substr(0, separator);
    path = separator == TextView::npos ? TextView() : path.substr(separator + 1);
    UniqueKey next;
    status = native::OpenKey(key.get(), name, path.empty() ? access : KEY_QUERY_VALUE, next);
    key = std::move(next);
  }
  return status;
}

// The names of the first `most` subkeys, each no longer than `longest`
// (the longer ones passed by).
std::vector<Text> SubkeyNames(HANDLE key, ULONG most = ULONG(-1), std::size_t longest = 255) {
  std::vector<Text> names;
  native::Buffer buffer;
  Text name;
  for (ULONG index = 0;
       index < most && native::Succeeded(native::EnumerateSubkey(key, index, buffer, name));
       ++index) {
    if (name.size() <= longest) names.push_back(name);
  }
  return names;
}

UniqueKernelHandle CurrentToken() {
  HANDLE token = nullptr;
  // A thread that acts for another account reads that account's registry.
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) ||
      OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return UniqueKernelHandle(token);
  }
  return {};
}

}  // namespace

Text CurrentAccountSid() {
  const UniqueKernelHandle token = CurrentToken();
  DWORD size = 0;
  if (!token) return {};
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  wchar_t* text = nullptr;
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(),
                           static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &size) ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return {};
  }
  const UniqueLocalMemory owned(text);
  return TextFromWide(text);
}

Text AccountName(const Text& sid) {
  PSID binary = nullptr;
  if (!ConvertStringSidToSidW(WideFromText(sid).c_str(), &binary)) return {};
  const UniqueLocalMemory owned(binary);
  std::wstring name(64, L'\0');
  std::wstring domain(64, L'\0');
  // A name or domain longer than any the system makes is not shown.
  constexpr DWORD kLongestName = 256;
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD nameSize = static_cast<DWORD>(name.size());
    DWORD domainSize = static_cast<DWORD>(domain.size());
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, binary, name.data(), &nameSize, domain.data(), &domainSize,
                          &use)) {
      name.resize(nameSize);
      domain.resize(domainSize);
      return TextFromWide(domain.empty() ? name : domain + L"\\" + name);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || nameSize > kLongestName ||
        domainSize > kLongestName) {
      return {};
    }
    name.resize(nameSize);
    domain.resize(domainSize);
  }
  return {};
}

std::vector<Text> LoadedHiveNames() {
  UniqueKey users;
  if (!native::Succeeded(OpenBelow(kUsers, {}, KEY_ENUMERATE_SUB_KEYS, users))) return {};
  return SubkeyNames(users.get());
}

std::vector<Text> ProfileListSids() {
  UniqueKey list;
  if (!native::Succeeded(
          OpenBelow(u"\\REGISTRY\\MACHINE", kProfileList, KEY_ENUMERATE_SUB_KEYS, list))) {
    return {};
  }
  // Machine data, yet bounded as any input: a SID has at most 15 parts of 10
  // digits, and no machine has this many profiles.
  constexpr ULONG kMostProfiles = 10000;
  constexpr std::size_t kLongestSid = 184;
  return SubkeyNames(list.get(), kMostProfiles, kLongestSid);
}

std::unique_ptr<Registry> UserHiveRegistry(const Text& sid, Text& reason) {
  UniqueKey hive;
  const native::Status status = OpenBelow(kUsers, sid, KEY_QUERY_VALUE, hive);
  if (!native::Succeeded(status)) {
    reason = status == native::AccessDenied ? u"access is denied" : u"it is not loaded";
    return nullptr;
  }
  native::Buffer buffer;
  NamedValue target;
  if (native::Succeeded(native::QueryValue(hive.get(), LinkValueName, buffer, target)) &&
      target.type == LinkType) {
    reason = u"it is a link";
    return nullptr;
  }
  return std::make_unique<WindowsRegistry>(std::move(hive));
}

}  // namespace volmarin
