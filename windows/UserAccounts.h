#pragma once

#include <memory>
#include <vector>

#include "cleanup/Registry.h"

namespace volmarin {

// The accounts of this machine as the registry and the security calls show
// them. Every registry key here is reached one name at a time from the
// registry's own root, none through a link, and opened to be read alone.

// The SID of the account this process runs as ("S-1-5-18"); empty when the
// system cannot tell.
Text CurrentAccountSid();
// DOMAIN\name of a SID; empty when the system cannot resolve it.
Text AccountName(const Text& sid);
// The names of the keys right below HKEY_USERS: each a loaded hive.
std::vector<Text> LoadedHiveNames();
// The SIDs the machine's profile list (ProfileList) holds.
std::vector<Text> ProfileListSids();
// A registry rooted at HKEY_USERS\SID; null, with why, when that key is
// missing, refused or a link.
std::unique_ptr<Registry> UserHiveRegistry(const Text& sid, Text& reason);

}  // namespace volmarin
