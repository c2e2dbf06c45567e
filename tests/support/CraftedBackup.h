#pragma once

#include <string>
#include <vector>

#include "cleanup/RegFile.h"

namespace volmarin::testing {

// Backups made by hand, line by line, as someone crafting one would.

// A name or target as a record carries it: 4 hex digits per code unit.
inline Text RecordUnits(TextView units) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  Text hex;
  for (const char16_t unit : units) {
    for (int shift = 12; shift >= 0; shift -= 4) hex += kDigits[(unit >> shift) & 0xF];
  }
  return hex;
}

inline Text KeyRecord(int up, TextView name) {
  return u";@volmarin key " + TextFromUtf8(std::to_string(up)) + u" " + RecordUnits(name);
}

inline Text LinkRecord(int up, TextView name, TextView target) {
  return u";@volmarin link " + TextFromUtf8(std::to_string(up)) + u" " + RecordUnits(name) + u" " +
         RecordUnits(target);
}

// The start of a key's line below the product's key.
inline constexpr TextView ProductKeyLineStart =
    u"[HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith\\";

// A backup's bytes: its header, the lines given and its last record.
inline std::vector<std::uint8_t> CraftedBackup(const std::vector<Text>& lines, int keys,
                                               int values) {
  Text text = u"Windows Registry Editor Version 5.00\r\n\r\n";
  for (const Text& line : lines) text += line + u"\r\n";
  text += u";@volmarin end " + TextFromUtf8(std::to_string(keys)) + u" " +
          TextFromUtf8(std::to_string(values)) + u"\r\n";
  return RegFileBytes(text);
}

// The files that would steer a write elsewhere, each with what its refusal
// says: `hive` is the registry's name for the user's own key.
struct SteeringFile {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* reason;
};

inline std::vector<SteeringFile> SteeringFiles(const Text& hive) {
  const Text sites = Text(ProductKeyLineStart) + u"Sites]";
  const Text pwned = u"\"pwned\"=dword:00000001";
  return {
      {"a name holding a backslash, through a link to a key beside the product's",
       CraftedBackup({sites, LinkRecord(0, u"L", hive + u"\\Software\\Victim"),
                      KeyRecord(1, u"L\\pwn"), pwned},
                     3, 1),
       "holds a backslash"},
      {"the same through a link into the default user's key",
       CraftedBackup({sites, LinkRecord(0, u"L", u"\\REGISTRY\\USER\\.DEFAULT\\Software"),
                      KeyRecord(1, u"L\\pwn"), pwned},
                     3, 1),
       "outside the current user's own registry"},
      {"a link into the default user's key",
       CraftedBackup({sites, LinkRecord(0, u"L", u"\\REGISTRY\\USER\\.DEFAULT\\Software\\Victim")},
                     2, 0),
       "outside the current user's own registry"},
      {"a name that steps up",
       CraftedBackup({sites, KeyRecord(0, u"..\\..\\..\\Victim"), pwned}, 2, 1),
       "holds a backslash"},
      {"a name that is a path from the registry's root",
       CraftedBackup({sites, KeyRecord(0, hive + u"\\Software\\Victim"), pwned}, 2, 1),
       "holds a backslash"},
      {"a key below a link in another casing",
       CraftedBackup({sites, LinkRecord(0, u"L", hive + u"\\Software\\Victim"),
                      Text(ProductKeyLineStart) + u"Sites\\l\\x]", pwned},
                     3, 1),
       "a key below a link"},
      {"two values the registry takes for one",
       CraftedBackup({sites, u"\"A\"=dword:00000001", u"\"a\"=dword:00000002"}, 1, 2),
       "a value that the registry takes for one"},
      {"two sections for one key",
       CraftedBackup({sites, u"\"A\"=dword:00000001", Text(ProductKeyLineStart) + u"sites]",
                      u"\"A\"=dword:00000002"},
                     2, 2),
       "a key that the registry takes for one"},
  };
}

}  // namespace volmarin::testing
