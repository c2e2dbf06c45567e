#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "cleanup/FileSystem.h"

namespace volmarin::testing {

enum class FileOperation {
  DocumentsFolder,
  MachineDataFolder,
  FullPath,
  CreateFolder,
  CreateFile,
  Write,
  Flush,
  Close,
  Rename,
  Open,  // for reading
  Read
};

// Files and folders in memory, with a hook before every operation that can
// fail it (as a full disk or a denied access would) or throw.
class MemoryFileSystem final : public FileSystem {
 public:
  static constexpr TextView kDocuments = u"C:\\Users\\Test\\Documents";

  MemoryFileSystem();

  static constexpr TextView kProgramData = u"C:\\ProgramData";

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
  bool Exists(const Text& path) noexcept override {
    return files.contains(path) || folders.contains(path) || links.contains(path);
  }
  std::unique_ptr<BackupSource> OpenForReading(const Text& path, Text& reason) override;
  LocalTime Now() override { return now; }

  // Returns false to make the operation fail.
  std::function<bool(FileOperation)> beforeOperation;
  LocalTime now{2026, 12, 16, 9, 5, 7};
  std::map<Text, std::vector<std::uint8_t>> files;  // by full path
  std::set<Text> folders;
  // Folders that refuse to be made, as an access list would.
  std::set<Text> readOnlyParents;
  // Temporary files open now: a leftover's removal passes them by.
  std::set<Text> openFiles;
  // Folders and files that are links to elsewhere; what is below a folder
  // link is not kept (nothing may be written through one).
  std::set<Text> links;
  // Each folder's owner, when it is not the Administrators'.
  std::map<Text, Text> owners;
  // The guarded folders made, each with the one user it lets read (or none).
  std::map<Text, Text> guardedReaders;

 private:
  friend class MemoryOutputFile;
  friend class MemoryInputFile;
  bool Allowed(FileOperation operation, Text& reason);
  int nextTemporary_ = 0;
};

}  // namespace volmarin::testing
