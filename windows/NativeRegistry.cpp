/*
 * Turns calls on registry keys into ntdll calls and unpacks their raw answers. Functions that take
 * a name first wrap it as a counted string, and each returned NTSTATUS goes back to the caller as
 * it came, apart from codes made here for a missing call, a name past the limit or an answer that
 * fails its bounds check. Reads share one path: Answer repeats the query until the caller's buffer
 * is large enough, then ReadUlong picks out lengths at fixed offsets, and NameAt and DataAt copy
 * the variable parts. The table of function pointers is filled once and shared by all of them.
 */
#include "windows/NativeRegistry.h"

#include <winternl.h>

#include <cstring>

#include "windows/LoadedFunction.h"

namespace volmarin::native {
namespace {

// Counted casts between the two character types and NameAt copies raw bytes into a name; both
// depend on the sizes being equal.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "registry names are UTF-16 code units");

// Both codes have the top bit set, so Succeeded is false for them. Answer has to pick them out
// before a caller sees the status, or a mere shortage of room would look like a failed query.
constexpr Status BufferOverflow = static_cast<Status>(0x80000005);
constexpr Status BufferTooSmall = static_cast<Status>(0xC0000023);

// Information classes and the fixed parts of their answers.
constexpr int kKeyBasicInformation = 0;
constexpr int kKeyNameInformation = 3;
constexpr int kKeyValueBasicInformation = 0;
constexpr int kKeyValueFullInformation = 1;
constexpr int kKeyValuePartialInformation = 2;
constexpr std::size_t kKeyBasicNameOffset = 16;      // LastWriteTime, TitleIndex, NameLength
constexpr std::size_t kKeyNameNameOffset = 4;        // NameLength
constexpr std::size_t kValueBasicNameOffset = 12;    // TitleIndex, Type, NameLength
constexpr std::size_t kValueFullNameOffset = 20;     // TitleIndex, Type, DataOffset, DataLength,
                                                     // NameLength
constexpr std::size_t kValuePartialDataOffset = 12;  // TitleIndex, Type, DataLength

// A pointer stays null when ntdll does not export the function, so every use tests its member
// before calling through it.
struct Calls {
  // A key's handle is an HKEY: the two calls that open one give it as such.
  Status(NTAPI* openKey)(HKEY*, ACCESS_MASK, POBJECT_ATTRIBUTES) = nullptr;
  Status(NTAPI* createKey)(HKEY*, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PUNICODE_STRING, ULONG,
                           PULONG) = nullptr;
  Status(NTAPI* deleteKey)(HANDLE) = nullptr;
  Status(NTAPI* deleteValueKey)(HANDLE, PUNICODE_STRING) = nullptr;
  Status(NTAPI* setValueKey)(HANDLE, PUNICODE_STRING, ULONG, ULONG, PVOID, ULONG) = nullptr;
  Status(NTAPI* enumerateKey)(HANDLE, ULONG, int, PVOID, ULONG, PULONG) = nullptr;
  Status(NTAPI* enumerateValueKey)(HANDLE, ULONG, int, PVOID, ULONG, PULONG) = nullptr;
  Status(NTAPI* queryValueKey)(HANDLE, PUNICODE_STRING, int, PVOID, ULONG, PULONG) = nullptr;
  Status(NTAPI* queryKey)(HANDLE, int, PVOID, ULONG, PULONG) = nullptr;
  WCHAR(NTAPI* upcaseUnicodeChar)(WCHAR) = nullptr;
};

// The pointer type is deduced from the member being filled, so the cast always matches that
// member's declared signature.
template <typename Function>
void Load(HMODULE ntdll, const char* name, Function& function) {
  function = LoadedFunction<Function>(ntdll, name);
}

// The static local is initialised on first use, once even if several threads arrive together.
// GetModuleHandleW takes no reference, and none is needed, since ntdll stays mapped for the life
// of the process.
const Calls& Ntdll() {
  static const Calls calls = [] {
    Calls loaded;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    Load(ntdll, "NtOpenKey", loaded.openKey);
    Load(ntdll, "NtCreateKey", loaded.createKey);
    Load(ntdll, "NtDeleteKey", loaded.deleteKey);
    Load(ntdll, "NtDeleteValueKey", loaded.deleteValueKey);
    Load(ntdll, "NtSetValueKey", loaded.setValueKey);
    Load(ntdll, "NtEnumerateKey", loaded.enumerateKey);
    Load(ntdll, "NtEnumerateValueKey", loaded.enumerateValueKey);
    Load(ntdll, "NtQueryValueKey", loaded.queryValueKey);
    Load(ntdll, "NtQueryKey", loaded.queryKey);
    Load(ntdll, "RtlUpcaseUnicodeChar", loaded.upcaseUnicodeChar);
    return loaded;
  }();
  return calls;
}

// A counted name; false when it is past what one call can carry.
bool Counted(TextView name, UNICODE_STRING& counted) {
  if (name.size() > MaxRegistryPathLength) return false;
  // Lengths in a UNICODE_STRING are bytes, not units: a name of 5 units gives 10. The structure
  // borrows the characters and needs no terminator, so the viewed text must outlive the call that
  // uses it.
  counted.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  counted.MaximumLength = counted.Length;
  counted.Buffer = const_cast<PWSTR>(reinterpret_cast<const wchar_t*>(name.data()));
  return true;
}

// OBJ_OPENLINK makes the call stop at a symbolic link key itself; without it the link's target is
// opened.
ULONG Attributes(bool follow) { return OBJ_CASE_INSENSITIVE | (follow ? 0 : OBJ_OPENLINK); }

// The buffer's elements are 64-bit, which gives the answer the alignment that the 8-byte time at
// the start of the basic key information needs.
std::uint8_t* Bytes(Buffer& buffer) { return reinterpret_cast<std::uint8_t*>(buffer.data()); }

ULONG Capacity(const Buffer& buffer) {
  return static_cast<ULONG>(buffer.size() * sizeof(Buffer::value_type));
}

// Copying the bytes out avoids reading a ULONG through a pointer into storage of another type.
ULONG ReadUlong(const Buffer& buffer, std::size_t offset) {
  ULONG number = 0;
  std::memcpy(&number, reinterpret_cast<const std::uint8_t*>(buffer.data()) + offset,
              sizeof number);
  return number;
}

// Runs a query, growing the buffer while the answer does not fit.
template <typename Query>
Status Answer(Buffer& buffer, Query query) {
  // A fresh buffer starts at 64 words, 512 bytes, enough for the fixed part of each answer. A
  // reused one keeps its size, so a loop over many entries seldom has to grow it again.
  if (buffer.empty()) buffer.resize(64);
  for (;;) {
    ULONG needed = 0;
    const Status status = query(Bytes(buffer), Capacity(buffer), &needed);
    // Any other status, success and NoMoreEntries included, ends the loop and is returned
    // unchanged.
    if (status != BufferOverflow && status != BufferTooSmall) return status;
    // Rounds up to whole words: 513 bytes needed become 65 words, 520 bytes.
    const std::size_t words =
        (needed + sizeof(Buffer::value_type) - 1) / sizeof(Buffer::value_type);
    // When the reported size would not enlarge the buffer, for instance because it was left at 0,
    // doubling still makes progress; resizing to it could repeat the same query forever.
    if (needed <= Capacity(buffer))
      buffer.resize(buffer.size() * 2);
    else
      buffer.resize(words);
  }
}

// A name inside an answer, checked against the answer's bounds.
bool NameAt(const Buffer& buffer, std::size_t offset, ULONG bytes, Text& name) {
  // The limit is the buffer's whole size, not the length the call wrote. On false, the name keeps
  // its former content.
  if (offset + bytes > buffer.size() * sizeof(Buffer::value_type)) return false;
  // Bytes become units by whole division, so an odd last byte is dropped: 7 bytes give 3 units.
  name.resize(bytes / sizeof(char16_t));
  std::memcpy(name.data(), reinterpret_cast<const std::uint8_t*>(buffer.data()) + offset,
              name.size() * sizeof(char16_t));
  return true;
}

// The counterpart of NameAt for raw value data; a length of 0 leaves the vector empty.
bool DataAt(const Buffer& buffer, std::size_t offset, ULONG bytes,
            std::vector<std::uint8_t>& data) {
  if (offset + bytes > buffer.size() * sizeof(Buffer::value_type)) return false;
  const auto* first = reinterpret_cast<const std::uint8_t*>(buffer.data()) + offset;
  data.assign(first, first + bytes);
  return true;
}

}  // namespace

// The native calls need a real handle as the base of a relative name, which the predefined
// HKEY_CURRENT_USER is not. On failure the result is an empty key.
UniqueKey OpenCurrentUserRoot() {
  UniqueKey root;
  if (RegOpenCurrentUser(KEY_QUERY_VALUE, root.put()) != ERROR_SUCCESS) return {};
  return root;
}

Status OpenKey(HANDLE base, TextView relative, ACCESS_MASK access, UniqueKey& key, bool follow) {
  // Emptied before anything can fail, so an early return never leaves the caller with a key from a
  // previous call.
  key.reset();
  if (!Ntdll().openKey) return NotAvailable;
  UNICODE_STRING name;
  if (!Counted(relative, name)) return NameTooLong;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, Attributes(follow), base, nullptr);
  return Ntdll().openKey(key.put(), access, &attributes);
}

Status CreateKey(HANDLE base, TextView relative, ACCESS_MASK access, DWORD options, UniqueKey& key,
                 bool openLink, bool* created) {
  key.reset();
  if (!Ntdll().createKey) return NotAvailable;
  UNICODE_STRING name;
  if (!Counted(relative, name)) return NameTooLong;
  OBJECT_ATTRIBUTES attributes;
  const bool link = (options & REG_OPTION_CREATE_LINK) != 0;
  // A key being created as a link must be addressed as itself, so either the link option or
  // `openLink` turns following off.
  InitializeObjectAttributes(&attributes, &name, Attributes(!link && !openLink), base, nullptr);
  ULONG disposition = 0;
  const Status status =
      Ntdll().createKey(key.put(), access, &attributes, 0, nullptr, options, &disposition);
  // The call succeeds for an existing key too; only the disposition tells the cases apart. Any
  // failure reports false.
  if (created) *created = Succeeded(status) && disposition == REG_CREATED_NEW_KEY;
  return status;
}

Status DeleteKey(HANDLE key) { return Ntdll().deleteKey ? Ntdll().deleteKey(key) : NotAvailable; }

Status DeleteValue(HANDLE key, TextView name) {
  if (!Ntdll().deleteValueKey) return NotAvailable;
  UNICODE_STRING counted;
  if (!Counted(name, counted)) return NameTooLong;
  return Ntdll().deleteValueKey(key, &counted);
}

Status SetValue(HANDLE key, TextView name, std::uint32_t type, const std::uint8_t* data,
                std::size_t size) {
  if (!Ntdll().setValueKey) return NotAvailable;
  UNICODE_STRING counted;
  if (!Counted(name, counted)) return NameTooLong;
  // The cast only satisfies the call's PVOID parameter; the data is input and is not written to.
  return Ntdll().setValueKey(key, &counted, 0, type, const_cast<std::uint8_t*>(data),
                             static_cast<ULONG>(size));
}

Status EnumerateSubkey(HANDLE key, ULONG index, Buffer& buffer, Text& name) {
  if (!Ntdll().enumerateKey) return NotAvailable;
  const Status status = Answer(buffer, [&](void* out, ULONG size, ULONG* needed) {
    return Ntdll().enumerateKey(key, index, kKeyBasicInformation, out, size, needed);
  });
  if (!Succeeded(status)) return status;
  // In the basic layout the time takes bytes 0 to 7 and the title index 8 to 11, so the name's
  // length is at 12 and the name at 16.
  return NameAt(buffer, kKeyBasicNameOffset, ReadUlong(buffer, 12), name) ? Success
                                                                          : BufferTooSmall;
}

Status EnumerateValue(HANDLE key, ULONG index, Buffer& buffer, NamedValue& value, bool nameOnly) {
  if (!Ntdll().enumerateValueKey) return NotAvailable;
  const int kind = nameOnly ? kKeyValueBasicInformation : kKeyValueFullInformation;
  const Status status = Answer(buffer, [&](void* out, ULONG size, ULONG* needed) {
    return Ntdll().enumerateValueKey(key, index, kind, out, size, needed);
  });
  if (!Succeeded(status)) return status;
  value.type = ReadUlong(buffer, 4);
  if (nameOnly) {
    // The caller may reuse one NamedValue for many entries, so data left from an earlier one is
    // removed.
    value.data.clear();
    return NameAt(buffer, kValueBasicNameOffset, ReadUlong(buffer, 8), value.name) ? Success
                                                                                   : BufferTooSmall;
  }
  // The data's place is read from the answer, as it follows a name of varying length; DataOffset
  // counts from the start of the answer. If the name fails its check, the data is not copied.
  const bool complete = NameAt(buffer, kValueFullNameOffset, ReadUlong(buffer, 16), value.name) &&
                        DataAt(buffer, ReadUlong(buffer, 8), ReadUlong(buffer, 12), value.data);
  return complete ? Success : BufferTooSmall;
}

Status QueryValue(HANDLE key, TextView name, Buffer& buffer, NamedValue& value) {
  if (!Ntdll().queryValueKey) return NotAvailable;
  UNICODE_STRING counted;
  if (!Counted(name, counted)) return NameTooLong;
  const Status status = Answer(buffer, [&](void* out, ULONG size, ULONG* needed) {
    return Ntdll().queryValueKey(key, &counted, kKeyValuePartialInformation, out, size, needed);
  });
  if (!Succeeded(status)) return status;
  // The partial answer holds no name, so the one asked for is copied in.
  value.name = Text(name);
  value.type = ReadUlong(buffer, 4);
  return DataAt(buffer, kValuePartialDataOffset, ReadUlong(buffer, 8), value.data) ? Success
                                                                                   : BufferTooSmall;
}

char16_t UpperCase(char16_t unit) {
  const auto upcase = Ntdll().upcaseUnicodeChar;
  return upcase ? static_cast<char16_t>(upcase(static_cast<WCHAR>(unit))) : unit;
}

Status QueryKeyName(HANDLE key, Buffer& buffer, Text& name, bool fullPath) {
  if (!Ntdll().queryKey) return NotAvailable;
  const int kind = fullPath ? kKeyNameInformation : kKeyBasicInformation;
  const Status status = Answer(buffer, [&](void* out, ULONG size, ULONG* needed) {
    return Ntdll().queryKey(key, kind, out, size, needed);
  });
  if (!Succeeded(status)) return status;
  // The two layouts differ: the full path has its length at 0 and its text at 4, the key's own
  // name at 12 and 16.
  const bool complete = fullPath ? NameAt(buffer, kKeyNameNameOffset, ReadUlong(buffer, 0), name)
                                 : NameAt(buffer, kKeyBasicNameOffset, ReadUlong(buffer, 12), name);
  return complete ? Success : BufferTooSmall;
}

}  // namespace volmarin::native
