#include "cli/Accounts.h"

#include <algorithm>
#include <optional>

#include "cleanup/Backup.h"
#include "cli/OnceRecords.h"
#include "cli/RestoreCommand.h"

namespace volmarin::cli {
namespace {

constexpr TextView kEnd = u"\r\n";

// Another account's backups go to a folder of the administrator's for that
// account alone, never to a path that account chose: the machine's
// ProgramData with "Volmarin Backups" (or --backup-dir's folder) and the
// account's SID below it, each level below the machine's or the
// administrator's folder made by the run itself with its access list, and
// none taken that is a link or that anyone else owns.
class AccountFolder final : public BackupFolder {
 public:
  AccountFolder(FileSystem& files, const Text& chosen, const Text& sid) : files_(files), sid_(sid) {
    Text reason;
    if (!chosen.empty()) {
      if (!files_.FullPath(chosen, top_, reason)) {
        failure_ = u"the folder \"" + chosen + u"\" cannot be found: " + reason;
        top_ = chosen;
      }
      folder_ = files_.Join(top_, sid_);
      return;
    }
    if (!files_.MachineDataFolder(top_, reason)) {
      failure_ = u"the machine's ProgramData folder cannot be found: " + reason;
      top_ = u"%ProgramData%";
    }
    shared_ = files_.Join(top_, BackupFolderName);
    folder_ = files_.Join(shared_, sid_);
  }

  // Found whatever happens: what goes wrong is why it cannot be made.
  bool Find(Text& path, Text&) override {
    path = folder_;
    return true;
  }

  bool Make(const Text&, Text& reason) override {
    if (!failure_.empty()) {
      reason = failure_;
      return false;
    }
    if (shared_.empty()) {
      // The administrator's own choice, as any folder is made.
      if (!files_.CreateFolder(top_, reason)) return false;
    } else if (!files_.CreateGuardedFolder(shared_, {}, reason)) {
      reason = u"the folder \"" + shared_ + u"\": " + reason;
      return false;
    }
    return files_.CreateGuardedFolder(folder_, sid_, reason);
  }

 private:
  FileSystem& files_;
  Text sid_;
  Text top_;     // ProgramData, or --backup-dir's folder
  Text shared_;  // "Volmarin Backups" in ProgramData; none below --backup-dir
  Text folder_;  // the account's own
  Text failure_;
};

// One account's run of the command, in its registry, its backup in `files`'
// Documents folder or in `folder`, or in `place` when it has one of its own.
int RunOne(const Command& command, Registry& registry, FileSystem& files, const Text& folder,
           BackupFolder* place, BackupSource* file, OutputStream& out, OutputStream& err,
           TextView user) {
  switch (command.kind) {
    case CommandKind::Preview:
      return RunPreview(registry, command, out, err, user);
    case CommandKind::Clean: {
      Command clean = command;
      clean.backupFolder = folder;
      return RunClean(registry, files, clean, out, err, user, place);
    }
    case CommandKind::Restore: {
      if (!file) break;
      Command restore = command;
      restore.backupFolder = folder;
      return RunRestore(registry, files, *file, restore, out, err, user, place);
    }
    case CommandKind::Help:
    case CommandKind::Version:
      break;
  }
  return UsageError;
}

// How serious a code is, by its place in SeverityOrder; past all of them for
// a code of a command of one account alone (a usage error, a refused file).
std::size_t Rank(int code) {
  return static_cast<std::size_t>(std::find(SeverityOrder.begin(), SeverityOrder.end(), code) -
                                  SeverityOrder.begin());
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

// With --once: each user looked up before anything is read of theirs, left
// alone when recorded, and recorded once a clean-up leaves nothing of what
// was chosen. A preview names each user not recorded, and counts them.
class OncePerUser {
 public:
  OncePerUser(Accounts& accounts, const Command& command, bool machine, OutputStream& out,
              OutputStream& err)
      : accounts_(accounts), command_(command), out_(out), err_(err) {
    if (!command.once.empty()) records_.emplace(accounts.Files(), command.once, machine);
  }

  // Whether the user is done with before the command: recorded (code 0), or
  // the record cannot be told (`code` says what that adds). A preview's user
  // not recorded goes on, named, and adds 1.
  bool LeftAlone(const Text& sid, int& code) {
    code = NothingLeft;
    if (!records_) return false;
    const bool clean = command_.kind == CommandKind::Clean;
    const OnceRecords::Found found = records_->Find(sid, clean);
    const Text account = AccountText(sid, accounts_.NameOf(sid));
    switch (found.state) {
      case OnceRecords::Found::State::Recorded:
        Line(UserObject(sid, JsonField(u"result", u"already-cleaned") + u"," +
                                 JsonField(u"tag", command_.once) + u"," +
                                 JsonField(u"date", found.date)),
             Text(AlreadyCleanedPrefix) + account + u", " + found.date);
        return true;
      case OnceRecords::Found::State::Unknown:
        // Nothing is deleted for a user whose record cannot be told.
        Line(UserObject(sid, JsonField(u"result", u"record-unreadable") + u"," +
                                 JsonField(u"message", found.reason)),
             u"Cannot tell whether " + account + u" was cleaned under " + command_.once + u": " +
                 VisibleText(found.reason));
        code = clean ? BackupNotWritten : SomethingLeft;
        return true;
      case OnceRecords::Found::State::NotRecorded:
        break;
    }
    if (!clean) {
      Line(UserObject(sid, JsonField(u"result", u"not-cleaned-yet") + u"," +
                               JsonField(u"tag", command_.once)),
           Text(NotCleanedYetPrefix) + account);
      code = SomethingLeft;
    }
    return false;
  }

  // After a clean-up that ended with `code`: the user recorded when it left
  // nothing; a record that cannot be written makes the user's code 1.
  int Recorded(const Text& sid, int code) {
    if (!records_ || command_.kind != CommandKind::Clean || code != NothingLeft) return code;
    if (OutputLost(out_, err_)) return ExceptionLine;
    Text options;
    for (int option = 0; option < CleanupOptionCount; ++option) {
      if (!command_.options[static_cast<std::size_t>(option)]) continue;
      if (!options.empty()) options += u' ';
      options += OptionRow(option).consoleName;
    }
    Text path;
    Text reason;
    const Text account = AccountText(sid, accounts_.NameOf(sid));
    if (!records_->Record(sid, options, path, reason)) {
      Line(UserObject(sid,
                      JsonField(u"result", u"not-recorded") + u"," + JsonField(u"message", reason)),
           Text(NotRecordedAsCleanedPrefix) + account + u": " + VisibleText(reason));
      return SomethingLeft;
    }
    Line(UserObject(sid, JsonField(u"result", u"recorded") + u"," +
                             JsonField(u"tag", command_.once) + u"," + JsonField(u"path", path)),
         Text(RecordedAsCleanedPrefix) + account + u", " + VisibleText(path));
    return code;
  }

 private:
  // The text on standard error, the JSON object on standard output.
  void Line(const Text& json, const Text& text) {
    if (command_.json) {
      out_.Write(json + Text(kEnd));
      out_.Flush();
    }
    err_.Write(text + Text(kEnd));
    err_.Flush();
  }

  Accounts& accounts_;
  const Command& command_;
  OutputStream& out_;
  OutputStream& err_;
  std::optional<OnceRecords> records_;
};

}  // namespace

Text AccountText(TextView sid, TextView name) {
  // A name is the system's to give, and could hold anything: it stays on its line.
  const Text shown = sid.empty() ? Text(u"an account the system cannot name") : VisibleText(sid);
  return name.empty() ? shown : shown + u" (" + VisibleText(name) + u")";
}

int MostSerious(int first, int second) { return Rank(second) > Rank(first) ? second : first; }

int RunForAccounts(Accounts& accounts, const Command& command, const Text& started,
                   BackupSource* file, OutputStream& out, OutputStream& err) {
  const Text caller = accounts.CallerSid();
  const Text callerText = AccountText(caller, accounts.NameOf(caller));
  if (!command.allUsers && (command.user.empty() || command.user == caller)) {
    // By the rule --user takes its argument by: every account that is not a
    // user's (a service's, a virtual account, an application pool) is refused.
    if (!IsUserHiveName(caller)) {
      err.Write(
          Text(ProgramPrefix) + u"this account, " + callerText +
          u", is not a user's account: its registry is not a user's. Name the user with --user "
          u"SID, or take every signed-in user with --all-users" +
          Text(kEnd));
      return UsageError;
    }
    err.Write(started + u", user " + callerText + Text(kEnd));
    err.Flush();
    if (OutputLost(out, err)) return ExceptionLine;
    OncePerUser once(accounts, command, /*machine=*/false, out, err);
    int onceCode = NothingLeft;
    if (once.LeftAlone(caller, onceCode)) return OutputLost(out, err) ? ExceptionLine : onceCode;
    const auto registry = accounts.OwnRegistry();
    const int code = RunOne(command, *registry, accounts.Files(), command.backupFolder, nullptr,
                            file, out, err, caller);
    return MostSerious(onceCode, once.Recorded(caller, code));
  }

  const auto [users, notSignedIn] = ChooseUsers(accounts, command);
  err.Write(started +
            (command.allUsers
                 ? Text(u", every signed-in user")
                 : u", user " + AccountText(command.user, accounts.NameOf(command.user))) +
            u", run as " + callerText + Text(kEnd));
  // A user not reached is one whose settings cannot be read; a preview says
  // so by its code only when asked to.
  const int unreached =
      command.kind == CommandKind::Preview && !command.exitCode ? NothingLeft : SomethingLeft;
  // One user named and not there has not been reached.
  const int notSignedInCode = command.allUsers ? NothingLeft : unreached;
  OncePerUser once(accounts, command, /*machine=*/true, out, err);
  int code = NothingLeft;
  // Left alone: loading another user's hive is for another version.
  for (const Text& sid : notSignedIn) {
    int onceCode = NothingLeft;
    const bool leftAlone = once.LeftAlone(sid, onceCode);
    code = MostSerious(code, onceCode);
    if (leftAlone) continue;
    code = MostSerious(code, notSignedInCode);
    if (command.json) {
      out.Write(UserObject(sid, JsonField(u"result", u"not-signed-in")) + Text(kEnd) +
                UnreachedSummary(command, sid, notSignedInCode) + Text(kEnd));
    }
    err.Write(Text(NotSignedInPrefix) + sid + Text(kEnd));
  }
  out.Flush();
  err.Flush();
  for (const Text& sid : users) {
    // A line that could not be written stops the run before the next user.
    if (OutputLost(out, err)) return ExceptionLine;
    if (command.allUsers) {
      const Text line = Text(UserPrefix) + AccountText(sid, accounts.NameOf(sid)) + Text(kEnd);
      if (!command.json) out.Write(line);
      out.Flush();
      err.Write(line);
      err.Flush();
      if (OutputLost(out, err)) return ExceptionLine;
    }
    int onceCode = NothingLeft;
    const bool leftAlone = once.LeftAlone(sid, onceCode);
    code = MostSerious(code, onceCode);
    if (leftAlone) continue;
    // Below --backup-dir, each user's backups in a folder of their own.
    FileSystem& files = accounts.Files();
    if (sid == caller) {
      const Text folder =
          command.backupFolder.empty() ? Text() : files.Join(command.backupFolder, sid);
      const auto registry = accounts.OwnRegistry();
      const int ownCode = RunOne(command, *registry, files, folder, nullptr, file, out, err, sid);
      code = MostSerious(code, once.Recorded(sid, ownCode));
      continue;
    }
    Text reason;
    const auto registry = accounts.UserRegistry(sid, reason);
    if (!registry) {
      const Text hive = u"HKEY_USERS\\" + sid;
      if (command.json) {
        out.Write(ItemJson(sid, u"cannot-read", ItemKind::Key, hive, {}) + Text(kEnd) +
                  UnreachedSummary(command, sid, unreached) + Text(kEnd));
      }
      err.Write(Text(CannotReadPrefix) + hive + u" (" + reason + u")" + Text(kEnd));
      code = MostSerious(code, unreached);
      continue;
    }
    AccountFolder place(files, command.backupFolder, sid);
    const int userCode = RunOne(command, *registry, files, {}, &place, file, out, err, sid);
    code = MostSerious(code, once.Recorded(sid, userCode));
  }
  out.Flush();
  return OutputLost(out, err) ? ExceptionLine : code;
}

int RunCommand(Accounts& accounts, const Command& command, const Text& started, OutputStream& out,
               OutputStream& err) {
  std::unique_ptr<BackupSource> file;
  if (command.kind == CommandKind::Restore) {
    Text reason;
    file = accounts.Files().OpenForReading(command.file, reason);
    if (!file) {
      err.Write(Text(ProgramPrefix) + u"\"" + command.file + u"\" cannot be read (" + reason +
                u")" + Text(kEnd));
      return FileRefused;
    }
  }
  return RunForAccounts(accounts, command, started, file.get(), out, err);
}

}  // namespace volmarin::cli
