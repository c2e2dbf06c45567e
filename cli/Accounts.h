#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cleanup/FileSystem.h"
#include "cleanup/RegFileReader.h"
#include "cleanup/Registry.h"
#include "cli/Commands.h"

namespace volmarin::cli {

// "SID (DOMAIN\name)", or the SID alone when the name is not known.
Text AccountText(TextView sid, TextView name);

// The machine's accounts as the commands reach them.
class Accounts {
 public:
  Accounts() = default;
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;
  virtual ~Accounts() = default;

  // The SID of the account this process runs as.
  virtual Text CallerSid() = 0;
  // DOMAIN\name; empty when the system cannot resolve it.
  virtual Text NameOf(const Text& sid) = 0;
  // The names of the keys right below HKEY_USERS, each a loaded hive.
  virtual std::vector<Text> LoadedHives() = 0;
  // The SIDs of the machine's profile list.
  virtual std::vector<Text> Profiles() = 0;
  // The caller's own registry (HKEY_CURRENT_USER) and file system, whose
  // Documents folder is the caller's. Another account's backups go to the
  // machine's ProgramData instead, in a folder of that account's that the
  // run makes itself: nothing the account controls chooses where.
  virtual std::unique_ptr<Registry> OwnRegistry() = 0;
  virtual FileSystem& Files() = 0;
  // Another user's hive, HKEY_USERS\SID, reached without following a link;
  // null, with why, when it cannot be opened.
  virtual std::unique_ptr<Registry> UserRegistry(const Text& sid, Text& reason) = 0;
};

// A command over the accounts it names: none (the caller's own), --user
// SID or --all-users. `started` is the Started line's time and version,
// which the line follows with whose settings it reads. `file` is the backup
// a restore reads (null for the other commands). Returns the exit code: for
// several accounts, the most serious of theirs (4, 3, 1, 0); once a line of
// either stream cannot be written, ExceptionLine before the next account.
int RunForAccounts(Accounts& accounts, const Command& command, const Text& started,
                   BackupSource* file, OutputStream& out, OutputStream& err);

// The same, the backup a restore reads opened from `accounts.Files()`
// first: one that cannot be opened is refused before anything else.
int RunCommand(Accounts& accounts, const Command& command, const Text& started, OutputStream& out,
               OutputStream& err);

// The exit code of two accounts' runs together.
int MostSerious(int first, int second);

}  // namespace volmarin::cli
