#include "cli/Accounts.h"

#include <algorithm>

#include "cleanup/RegistryNames.h"
#include "cleanup/ValueTypes.h"
#include "cli/RestoreCommand.h"

namespace volmarin::cli {
namespace {

constexpr TextView kEnd = u"\r\n";
constexpr TextView kShellFolders = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\";

// A text value as stored, without the 0 units at its end; false when it is
// missing or no text.
bool ReadText(Registry& hive, const Text& keyPath, const Text& name, Text& text) {
  // Opened one name at a time: a link on the way fails.
  const auto key = hive.CreateRegistryObject(KeyRights::Read);
  NamedValue value;
  if (!key->OpenExistingKey(keyPath) || !key->ReadValue(name, value) ||
      (value.type != StringType && value.type != ExpandStringType))
    return false;
  text = TextFromUtf16LeBytes(value.data.data(), value.data.size() / 2 * 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text.find(u'\0') == Text::npos;
}

// Another account's file system: the caller's, but with that account's
// Documents folder, or none.
class AccountFiles final : public FileSystem {
 public:
  AccountFiles(FileSystem& files, std::function<bool(Text&, Text&)> documents)
      : files_(files), documents_(std::move(documents)) {}

  bool DocumentsFolder(Text& path, Text& reason) override { return documents_(path, reason); }
  Text Join(const Text& folder, TextView name) const override { return files_.Join(folder, name); }
  bool FullPath(const Text& path, Text& full, Text& reason) override {
    return files_.FullPath(path, full, reason);
  }
  bool CreateFolder(const Text& path, Text& reason) override {
    return files_.CreateFolder(path, reason);
  }
  std::unique_ptr<OutputFile> CreateTemporaryFile(const Text& folder, Text& path,
                                                  Text& reason) override {
    return files_.CreateTemporaryFile(folder, path, reason);
  }
  void RemoveLeftoverTemporaryFiles(const Text& folder) noexcept override {
    files_.RemoveLeftoverTemporaryFiles(folder);
  }
  RenameResult RenameWithoutReplacing(const Text& from, const Text& to, Text& reason) override {
    return files_.RenameWithoutReplacing(from, to, reason);
  }
  void RemoveFile(const Text& path) noexcept override { files_.RemoveFile(path); }
  std::unique_ptr<BackupSource> OpenForReading(const Text& path, Text& reason) override {
    return files_.OpenForReading(path, reason);
  }
  LocalTime Now() override { return files_.Now(); }

 private:
  FileSystem& files_;
  std::function<bool(Text&, Text&)> documents_;
};

// One account's run of the command, in its registry, its backup in `files`'
// Documents folder or in `folder`.
int RunOne(const Command& command, Registry& registry, FileSystem& files, const Text& folder,
           BackupSource* file, OutputStream& out, OutputStream& err, TextView user) {
  switch (command.kind) {
    case CommandKind::Preview:
      return RunPreview(registry, command, out, err, user);
    case CommandKind::Clean: {
      Command clean = command;
      clean.backupFolder = folder;
      return RunClean(registry, files, clean, out, err, user);
    }
    case CommandKind::Restore: {
      if (!file) break;
      Command restore = command;
      restore.backupFolder = folder;
      return RunRestore(registry, files, *file, restore, out, err, user);
    }
    case CommandKind::Help:
    case CommandKind::Version:
      break;
  }
  return UsageError;
}

int Rank(int code) {
  switch (code) {
    case NothingLeft:
      return 0;
    case SomethingLeft:
      return 1;
    case BackupNotWritten:
      return 2;
    case ExceptionLine:
      return 3;
    default:
      return 4;  // a command of one account alone: a usage error or a refused file
  }
}

// The users a command with --user or --all-users reaches, and those it names
// as not signed in: every user's SID among the loaded hives, in their order,
// and the users' profiles without a loaded hive; or the one user named.
struct ChosenUsers {
  std::vector<Text> signedIn;
  std::vector<Text> notSignedIn;
};

ChosenUsers ChooseUsers(Accounts& accounts, const Command& command) {
  const std::vector<Text> hives = accounts.LoadedHives();
  const auto loaded = [&](const Text& sid) {
    return std::find(hives.begin(), hives.end(), sid) != hives.end();
  };
  ChosenUsers chosen;
  if (!command.allUsers) {
    (loaded(command.user) ? chosen.signedIn : chosen.notSignedIn).push_back(command.user);
    return chosen;
  }
  for (const Text& hive : hives) {
    if (IsUserHiveName(hive)) chosen.signedIn.push_back(hive);
  }
  for (const Text& profile : accounts.Profiles()) {
    if (IsUserHiveName(profile) && !loaded(profile)) chosen.notSignedIn.push_back(profile);
  }
  return chosen;
}

}  // namespace

Text AccountText(TextView sid, TextView name) {
  // A name is the system's to give, and could hold anything: it stays on its line.
  const Text shown = sid.empty() ? Text(u"an account the system cannot name") : VisibleText(sid);
  return name.empty() ? shown : shown + u" (" + VisibleText(name) + u")";
}

int MostSerious(int first, int second) { return Rank(second) > Rank(first) ? second : first; }

bool ExpandVariables(TextView text, const std::function<std::optional<Text>(TextView)>& lookup,
                     Text& expanded, Text& missing) {
  expanded.clear();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t open = text.find(u'%', at);
    const std::size_t close = open == TextView::npos ? open : text.find(u'%', open + 1);
    if (close == TextView::npos) {
      expanded += text.substr(at);
      break;
    }
    expanded += text.substr(at, open - at);
    const TextView name = text.substr(open + 1, close - open - 1);
    const std::optional<Text> value = lookup(name);
    if (!value) {
      missing = Text(name);
      return false;
    }
    expanded += *value;
    at = close + 1;
  }
  return true;
}

bool StoredDocumentsFolder(Registry& hive, const Text& profile,
                           const std::function<std::optional<Text>(TextView)>& machine, Text& path,
                           Text& reason) {
  Text missing;
  Text profileFolder;
  if (!ExpandVariables(profile, machine, profileFolder, missing)) {
    reason = u"its profile folder holds %" + missing + u"%, which cannot be expanded";
    return false;
  }
  Text stored;
  if (!ReadText(hive, Text(kShellFolders) + u"User Shell Folders", u"Personal", stored) &&
      !ReadText(hive, Text(kShellFolders) + u"Shell Folders", u"Personal", stored)) {
    stored = u"%USERPROFILE%\\Documents";  // the system's own default
  }
  const auto variable = [&](TextView name) -> std::optional<Text> {
    if (hive.Names().Same(name, u"USERPROFILE")) return profileFolder;
    Text value;
    for (const TextView key : {u"Volatile Environment", u"Environment"}) {
      if (ReadText(hive, Text(key), Text(name), value)) return value;
    }
    return machine(name);
  };
  if (!ExpandVariables(stored, variable, path, missing)) {
    reason = u"its Documents folder, " + stored + u", holds %" + missing +
             u"%, which cannot be expanded";
    return false;
  }
  if (path.empty()) {
    reason = u"its Documents folder is empty";
    return false;
  }
  return true;
}

int RunForAccounts(Accounts& accounts, const Command& command, const Text& started,
                   BackupSource* file, OutputStream& out, OutputStream& err) {
  const Text caller = accounts.CallerSid();
  const Text callerText = AccountText(caller, accounts.NameOf(caller));
  if (!command.allUsers && (command.user.empty() || command.user == caller)) {
    if (IsServiceAccount(caller)) {
      err.Write(u"volmarin-cli: this account, " + callerText +
                u", is a service's: its registry is not a user's. Name the user with --user "
                u"SID, or take every signed-in user with --all-users" +
                Text(kEnd));
      return UsageError;
    }
    err.Write(started + u", user " + callerText + Text(kEnd));
    err.Flush();
    const auto registry = accounts.OwnRegistry();
    return RunOne(command, *registry, accounts.Files(), command.backupFolder, file, out, err,
                  caller);
  }

  const auto [users, notSignedIn] = ChooseUsers(accounts, command);
  err.Write(started +
            (command.allUsers
                 ? Text(u", every signed-in user")
                 : u", user " + AccountText(command.user, accounts.NameOf(command.user))) +
            u", run as " + callerText + Text(kEnd));
  // Left alone: loading another user's hive is for another version.
  for (const Text& sid : notSignedIn) {
    if (command.json) {
      out.Write(UserObject(sid, JsonField(u"result", u"not-signed-in")) + Text(kEnd));
    }
    err.Write(u"Not signed in: " + sid + Text(kEnd));
  }
  out.Flush();
  err.Flush();
  // A user not reached is one whose settings cannot be read; a preview says
  // so by its code only when asked to.
  const int unreached =
      command.kind == CommandKind::Preview && !command.exitCode ? NothingLeft : SomethingLeft;
  // One user named and not there has not been reached.
  int code = command.allUsers || notSignedIn.empty() ? NothingLeft : unreached;
  for (const Text& sid : users) {
    if (command.allUsers) {
      const Text line = u"User: " + AccountText(sid, accounts.NameOf(sid)) + Text(kEnd);
      if (!command.json) out.Write(line);
      out.Flush();
      err.Write(line);
      err.Flush();
    }
    // Below --backup-dir, each user's backups in a folder of their own.
    FileSystem& files = accounts.Files();
    const Text folder =
        command.backupFolder.empty() ? Text() : files.Join(command.backupFolder, sid);
    if (sid == caller) {
      const auto registry = accounts.OwnRegistry();
      code = MostSerious(code, RunOne(command, *registry, files, folder, file, out, err, sid));
      continue;
    }
    Text reason;
    const auto registry = accounts.UserRegistry(sid, reason);
    if (!registry) {
      const Text hive = u"HKEY_USERS\\" + sid;
      if (command.json) {
        out.Write(ItemJson(sid, u"cannot-read", ItemKind::Key, hive, {}) + Text(kEnd));
      }
      err.Write(Text(CannotReadPrefix) + hive + u" (" + reason + u")" + Text(kEnd));
      code = MostSerious(code, unreached);
      continue;
    }
    AccountFiles userFiles(files, [&](Text& path, Text& why) {
      return accounts.UserDocuments(sid, *registry, path, why);
    });
    code = MostSerious(code, RunOne(command, *registry, userFiles, folder, file, out, err, sid));
  }
  out.Flush();
  return code;
}

int RunCommand(Accounts& accounts, const Command& command, const Text& started, OutputStream& out,
               OutputStream& err) {
  std::unique_ptr<BackupSource> file;
  if (command.kind == CommandKind::Restore) {
    Text reason;
    file = accounts.Files().OpenForReading(command.file, reason);
    if (!file) {
      err.Write(u"volmarin-cli: \"" + command.file + u"\" cannot be read (" + reason + u")" +
                Text(kEnd));
      return FileRefused;
    }
  }
  return RunForAccounts(accounts, command, started, file.get(), out, err);
}

}  // namespace volmarin::cli
