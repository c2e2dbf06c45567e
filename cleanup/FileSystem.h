#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cleanup/Text.h"

namespace volmarin {

// The file system as a backup and a restore need it. Failures are results:
// false or null, with the system's own words for why in `reason`.

struct LocalTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// A new file being written; destroying it closes it.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  virtual ~OutputFile() = default;

  virtual bool Write(const std::uint8_t* data, std::size_t size, Text& reason) = 0;
  // Everything written so far reaches the disk.
  virtual bool Flush(Text& reason) = 0;
  // Closes the file and keeps it; one destroyed unclosed goes.
  virtual bool Close(Text& reason) = 0;
};

// Where a backup's bytes come from, each reading from the first byte on.
class BackupSource {
 public:
  BackupSource() = default;
  BackupSource(const BackupSource&) = delete;
  BackupSource& operator=(const BackupSource&) = delete;
  virtual ~BackupSource() = default;

  // Goes back to the first byte; false with the system's reason.
  virtual bool Rewind(Text& reason) = 0;
  // Up to `size` more bytes; `got` is 0 at the end.
  virtual bool Read(std::uint8_t* into, std::size_t size, std::size_t& got, Text& reason) = 0;
};

inline constexpr TextView TemporaryFilePrefix = u"~Volmarin backup ";

enum class RenameResult { Renamed, NameTaken, SystemError };

class FileSystem {
 public:
  FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  virtual ~FileSystem() = default;

  // The user's Documents folder, wherever it is redirected.
  virtual bool DocumentsFolder(Text& path, Text& reason) = 0;
  // The machine's own folder for programs' data (ProgramData), as the
  // system gives it, whoever the run is for.
  virtual bool MachineDataFolder(Text& path, Text& reason) = 0;
  virtual Text Join(const Text& folder, TextView name) const = 0;
  // The path as a full one, from the root of its drive or share.
  virtual bool FullPath(const Text& path, Text& full, Text& reason) = 0;
  // Makes the folder and any missing folders above it; one that exists is
  // fine unless it is itself a link (a symbolic link, a junction, a mount
  // point), which is refused.
  virtual bool CreateFolder(const Text& path, Text& reason) = 0;
  // For a run on another account's behalf: makes the folder, whose parent
  // must exist, with an access list of its own, full control for SYSTEM and
  // Administrators and reading for `reader` (when not empty; a user's SID),
  // nothing inherited; or takes one that exists when it is no link and
  // belongs to SYSTEM, Administrators or the account this process runs as.
  // False, with why, otherwise.
  virtual bool CreateGuardedFolder(const Text& path, TextView reader, Text& reason) = 0;
  // A new file of a name of its own in `folder`, beginning with
  // TemporaryFilePrefix, never one that existed and never through a link:
  // its real place is `path`, in `folder`, and `folder` itself is no link.
  // Null when it cannot be made. Until it is closed it
  // goes with the last handle to it, so that not even a killed process
  // leaves it behind.
  virtual std::unique_ptr<OutputFile> CreateTemporaryFile(const Text& folder, Text& path,
                                                          Text& reason) = 0;
  // Best effort: removes the temporary files in `folder` that no process
  // holds open, as a process killed between closing and renaming one (or an
  // older version) left them. Only for a folder that CreateFolder or
  // CreateGuardedFolder took.
  virtual void RemoveLeftoverTemporaryFiles(const Text& folder) noexcept = 0;
  // Gives the file `from` the name `to` unless a file already has it.
  virtual RenameResult RenameWithoutReplacing(const Text& from, const Text& to, Text& reason) = 0;
  // The file at `path`, open until the source goes and shared only with
  // readers meanwhile, so that every reading of it reads the same bytes;
  // null when it cannot be opened.
  virtual std::unique_ptr<BackupSource> OpenForReading(const Text& path, Text& reason) = 0;
  // Best effort, and never throws: it runs while unwinding.
  virtual void RemoveFile(const Text& path) noexcept = 0;
  // Whether anything has the name (a file, a folder, a link); true when the
  // system cannot tell, so that a missing name is never assumed.
  virtual bool Exists(const Text& path) noexcept = 0;
  virtual LocalTime Now() = 0;
};

// Where a run's backups go: the folder, found and made only once there is
// something to save in it. A run on another account's behalf has one of its
// own, found and made its own way.
class BackupFolder {
 public:
  BackupFolder() = default;
  BackupFolder(const BackupFolder&) = delete;
  BackupFolder& operator=(const BackupFolder&) = delete;
  virtual ~BackupFolder() = default;

  // The folder as a full path; false, with why (a whole phrase), when it
  // cannot be found.
  virtual bool Find(Text& path, Text& reason) = 0;
  // Makes the folder Find gave, with any missing above it, or takes it as
  // it is when a backup may be written there; false with why.
  virtual bool Make(const Text& path, Text& reason) = 0;
};

}  // namespace volmarin
