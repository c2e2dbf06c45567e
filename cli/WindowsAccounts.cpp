#include "cli/WindowsAccounts.h"

#include <windows.h>

#include "windows/UserAccounts.h"
#include "windows/WindowsRegistry.h"

namespace volmarin::cli {

Text WindowsAccounts::CallerSid() { return CurrentAccountSid(); }

Text WindowsAccounts::NameOf(const Text& sid) { return AccountName(sid); }

std::vector<Text> WindowsAccounts::LoadedHives() { return LoadedHiveNames(); }

std::vector<Text> WindowsAccounts::Profiles() { return ProfileListSids(); }

std::unique_ptr<Registry> WindowsAccounts::OwnRegistry() {
  return std::make_unique<WindowsRegistry>();
}

std::unique_ptr<Registry> WindowsAccounts::UserRegistry(const Text& sid, Text& reason) {
  return UserHiveRegistry(sid, reason);
}

}  // namespace volmarin::cli
