#pragma once

// The registry through ntdll's counted-name calls, so that every name is
// passed and returned by its exact code units, a NUL included, and a path is
// never cut: the string functions of the Win32 API stop at the first NUL.
// ntdll is loaded at run time; where a call is missing, it fails.

#include <windows.h>

#include <cstdint>
#include <vector>

#include "cleanup/Registry.h"
#include "windows/UniqueHandle.h"

namespace volmarin::native {

using Status = LONG;  // an NTSTATUS
inline constexpr Status Success = 0;
inline constexpr Status AccessDenied = static_cast<Status>(0xC0000022);
inline constexpr Status NoMoreEntries = static_cast<Status>(0x8000001A);
inline constexpr Status NameTooLong = static_cast<Status>(0xC0000106);   // past the limit
inline constexpr Status NotAvailable = static_cast<Status>(0xC0000002);  // no such call
inline constexpr Status NameCollision = static_cast<Status>(0xC0000035);
inline constexpr Status NameNotFound = static_cast<Status>(0xC0000034);
inline constexpr Status PathNotFound = static_cast<Status>(0xC000003A);
inline constexpr Status KeyDeleted = static_cast<Status>(0xC000017C);
inline constexpr Status ChildMustBeVolatile = static_cast<Status>(0xC0000181);

inline bool Succeeded(Status status) { return status >= 0; }

// A real handle to the current user's key, for opening relative to it.
UniqueKey OpenCurrentUserRoot();

// Opens `relative` (a name, or backslash-separated names) below `base`,
// case-insensitively; a symbolic link is opened as itself unless `follow`.
Status OpenKey(HANDLE base, TextView relative, ACCESS_MASK access, UniqueKey& key,
               bool follow = false);
// Creates (or opens) `relative` below `base`; for links, `options` holds
// REG_OPTION_CREATE_LINK. An existing link is followed unless `openLink`;
// `created`, when given, tells whether the key was made now.
Status CreateKey(HANDLE base, TextView relative, ACCESS_MASK access, DWORD options, UniqueKey& key,
                 bool openLink = false, bool* created = nullptr);
// Deletes the key the handle stands for; fails while it has subkeys.
Status DeleteKey(HANDLE key);
Status DeleteValue(HANDLE key, TextView name);
Status SetValue(HANDLE key, TextView name, std::uint32_t type, const std::uint8_t* data,
                std::size_t size);

// Reused space for the answers of the calls below, grown as needed.
using Buffer = std::vector<std::uint64_t>;

// The name of the subkey at `index`; NoMoreEntries past the last.
Status EnumerateSubkey(HANDLE key, ULONG index, Buffer& buffer, Text& name);
// The value at `index`, with its type and data unless `nameOnly`.
Status EnumerateValue(HANDLE key, ULONG index, Buffer& buffer, NamedValue& value, bool nameOnly);
// The value `name`: its type and data (`value.name` is `name`).
Status QueryValue(HANDLE key, TextView name, Buffer& buffer, NamedValue& value);
// The unit in upper case as the registry compares names (the unit itself
// where the call is missing).
char16_t UpperCase(char16_t unit);
// The key's own name as the registry stores it, and its full path.
Status QueryKeyName(HANDLE key, Buffer& buffer, Text& name, bool fullPath);

}  // namespace volmarin::native
