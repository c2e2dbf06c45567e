#pragma once

#include "cleanup/FileSystem.h"

namespace volmarin {

// Files through the Windows API: the Documents and ProgramData known
// folders, folders made level by level, each backup's folder and file
// opened as themselves, never through a link, a temporary file flushed to
// the disk and renamed into place without replacing anything. Paths of any length are used in their
// extended form; failures carry the system's message.
class WindowsFileSystem final : public FileSystem {
 public:
  bool DocumentsFolder(Text& path, Text& reason) override;
  bool MachineDataFolder(Text& path, Text& reason) override;
  Text Join(const Text& folder, TextView name) const override;
  bool FullPath(const Text& path, Text& full, Text& reason) override;
  bool CreateFolder(const Text& path, Text& reason) override;
  bool CreateGuardedFolder(const Text& path, TextView reader, Text& reason) override;
  std::unique_ptr<OutputFile> CreateTemporaryFile(const Text& folder, Text& path,
                                                  Text& reason) override;
  RenameResult RenameWithoutReplacing(const Text& from, const Text& to, Text& reason) override;
  void RemoveLeftoverTemporaryFiles(const Text& folder) noexcept override;
  void RemoveFile(const Text& path) noexcept override;
  bool Exists(const Text& path) noexcept override;
  std::unique_ptr<BackupSource> OpenForReading(const Text& path, Text& reason) override;
  LocalTime Now() override;
};

// The system's message for an error code, without its closing full stop.
Text SystemMessage(unsigned long error);

}  // namespace volmarin
