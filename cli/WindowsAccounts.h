#pragma once

#include "cli/Accounts.h"
#include "windows/WindowsFileSystem.h"

namespace volmarin::cli {

// The machine's accounts through the Windows registry and security calls.
class WindowsAccounts final : public Accounts {
 public:
  Text CallerSid() override;
  Text NameOf(const Text& sid) override;
  std::vector<Text> LoadedHives() override;
  std::vector<Text> Profiles() override;
  std::unique_ptr<Registry> OwnRegistry() override;
  FileSystem& Files() override { return files_; }
  std::unique_ptr<Registry> UserRegistry(const Text& sid, Text& reason) override;

 private:
  WindowsFileSystem files_;
};

}  // namespace volmarin::cli
