/*
 * Keeps files as byte vectors in a map by full path, and folders, links and owners as sets and
 * maps of paths, so that file code runs in tests without a disk. Calls that a test can make fail
 * ask Allowed before they change anything. An output file is made under a temporary name, written
 * and closed through its stream, then renamed to its final name. Both streams hold a reference to
 * the file system and look their path up in its map, so the file system must outlive them.
 */
#include "tests/support/MemoryFileSystem.h"

#include <algorithm>

namespace volmarin::testing {
namespace {

// "C:\Users" gives "C:", and "C:", having no backslash, gives an empty text, which ends the climb
// in CreateFolder.
Text ParentOf(const Text& path) {
  const std::size_t separator = path.rfind(u'\\');
  return separator == Text::npos ? Text() : path.substr(0, separator);
}

}  // namespace

class MemoryOutputFile final : public OutputFile {
 public:
  MemoryOutputFile(MemoryFileSystem& files, Text path) : files_(files), path_(std::move(path)) {}

  bool Write(const std::uint8_t* data, std::size_t size, Text& reason) override {
    if (!files_.Allowed(FileOperation::Write, reason)) return false;
    // at() throws if the entry has been removed or renamed meanwhile, where operator[] would
    // quietly make a second file.
    auto& contents = files_.files.at(path_);
    contents.insert(contents.end(), data, data + size);
    return true;
  }
  bool Flush(Text& reason) override { return files_.Allowed(FileOperation::Flush, reason); }
  bool Close(Text& reason) override {
    // A refused close leaves closed_ false and the path in openFiles, so the destructor still
    // takes the unfinished file away.
    if (!files_.Allowed(FileOperation::Close, reason)) return false;
    files_.openFiles.erase(path_);
    closed_ = true;
    return true;
  }
  // Unclosed, it goes, as the real one does with its last handle.
  ~MemoryOutputFile() override {
    files_.openFiles.erase(path_);
    if (!closed_) files_.files.erase(path_);
  }

 private:
  MemoryFileSystem& files_;
  Text path_;
  bool closed_ = false;
};

// A file being read: its bytes as they are at each read.
class MemoryInputFile final : public BackupSource {
 public:
  MemoryInputFile(MemoryFileSystem& files, Text path) : files_(files), path_(std::move(path)) {}

  // Does not ask the hook, so a test can fail a reading only at a Read or when the file is opened.
  bool Rewind(Text&) override {
    at_ = 0;
    return true;
  }
  bool Read(std::uint8_t* into, std::size_t size, std::size_t& got, Text& reason) override {
    if (!files_.Allowed(FileOperation::Read, reason)) return false;
    // Looked up anew at each read, so that a file removed after it was opened gives a failed read
    // and not a dangling reference.
    const auto found = files_.files.find(path_);
    if (found == files_.files.end()) {
      reason = u"the file is gone";
      return false;
    }
    const std::vector<std::uint8_t>& bytes = found->second;
    // With 10 bytes, at_ at 8 and a size of 4, got is 2; the next read gives 0 and still returns
    // true, which is how the end is told from a failure.
    got = at_ < bytes.size() ? std::min(size, bytes.size() - at_) : 0;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at_), got, into);
    at_ += got;
    return true;
  }

 private:
  MemoryFileSystem& files_;
  Text path_;
  std::size_t at_ = 0;
};

// "C:" itself must be here: CreateFolder makes a folder only below one that exists, so on a drive
// not listed, such as "D:", it is refused as access denied.
MemoryFileSystem::MemoryFileSystem() {
  for (TextView folder : {TextView(u"C:"), TextView(u"C:\\Users"), TextView(u"C:\\Users\\Test"),
                          kDocuments, kProgramData}) {
    folders.insert(Text(folder));
  }
}

// With no hook set, everything is allowed. What the hook throws passes through to the caller, so
// the noexcept methods do not come here.
bool MemoryFileSystem::Allowed(FileOperation operation, Text& reason) {
  if (beforeOperation && !beforeOperation(operation)) {
    reason = u"the disk is full";
    return false;
  }
  return true;
}

bool MemoryFileSystem::DocumentsFolder(Text& path, Text& reason) {
  if (!Allowed(FileOperation::DocumentsFolder, reason)) return false;
  path = Text(kDocuments);
  return true;
}

bool MemoryFileSystem::MachineDataFolder(Text& path, Text& reason) {
  if (!Allowed(FileOperation::MachineDataFolder, reason)) return false;
  path = Text(kProgramData);
  return true;
}

Text MemoryFileSystem::Join(const Text& folder, TextView name) const {
  return folder + u'\\' + Text(name);
}

bool MemoryFileSystem::FullPath(const Text& path, Text& full, Text& reason) {
  if (!Allowed(FileOperation::FullPath, reason)) return false;
  // A path without a colon counts as relative to the documents folder: "a.reg" becomes
  // "C:\Users\Test\Documents\a.reg".
  full = path.find(u':') == Text::npos ? Join(Text(kDocuments), path) : path;
  return true;
}

bool MemoryFileSystem::CreateFolder(const Text& path, Text& reason) {
  if (!Allowed(FileOperation::CreateFolder, reason)) return false;
  std::vector<Text> missing;
  // Climbs until a folder exists, so the deepest missing one comes first: for A\B below the
  // documents folder, `missing` holds B's path and then A's.
  for (Text folder = path; !folder.empty() && !folders.contains(folder);
       folder = ParentOf(folder)) {
    if (files.contains(folder)) {
      reason = u"a file has its name";
      return false;
    }
    missing.push_back(folder);
  }
  // Walked backwards to make each parent before its child. If one is refused on the way, those
  // already made stay.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!folders.contains(ParentOf(*it)) || readOnlyParents.contains(ParentOf(*it))) {
      reason = u"access is denied";
      return false;
    }
    folders.insert(*it);
  }
  if (links.contains(path)) {
    reason = u"it is a link";
    return false;
  }
  return true;
}

// Unlike CreateFolder it makes one level only, so the parent must exist. The hook sees the same
// CreateFolder operation for both.
bool MemoryFileSystem::CreateGuardedFolder(const Text& path, TextView reader, Text& reason) {
  if (!Allowed(FileOperation::CreateFolder, reason)) return false;
  if (links.contains(path)) {
    reason = u"it is a link";
    return false;
  }
  if (files.contains(path)) {
    reason = u"a file has its name";
    return false;
  }
  if (folders.contains(path)) {
    // A folder with no owner recorded counts as the Administrators', and S-1-5-18 is the SYSTEM
    // account. A folder accepted here keeps the reader it had: guardedReaders is written only for
    // a new one.
    const auto owner = owners.find(path);
    if (owner == owners.end() || owner->second == u"S-1-5-18") return true;
    reason = u"it belongs to " + owner->second + u", neither SYSTEM nor Administrators";
    return false;
  }
  if (!folders.contains(ParentOf(path)) || readOnlyParents.contains(ParentOf(path))) {
    reason = u"access is denied";
    return false;
  }
  folders.insert(path);
  guardedReaders[path] = Text(reader);
  return true;
}

std::unique_ptr<OutputFile> MemoryFileSystem::CreateTemporaryFile(const Text& folder, Text& path,
                                                                  Text& reason) {
  if (!Allowed(FileOperation::CreateFile, reason)) return nullptr;
  if (!folders.contains(folder) || readOnlyParents.contains(folder)) {
    reason = u"access is denied";
    return nullptr;
  }
  if (links.contains(folder)) {
    reason = u"it is a link";
    return nullptr;
  }
  // Made new: a name that exists, a link's included, is passed by.
  do {
    // The number grows over the life of the file system, so a name is not given twice even when
    // its first file is gone: 1 and then 2, whatever became of 1.
    path = Join(folder, Text(TemporaryFilePrefix) + TextFromUtf8(std::to_string(++nextTemporary_)) +
                            u".tmp");
  } while (files.contains(path) || links.contains(path));
  auto file = std::make_unique<MemoryOutputFile>(*this, path);
  // Makes the empty entry that Write's at() relies on. The stream exists first, so if this line or
  // the next throws, its destructor clears up.
  files[path];
  openFiles.insert(path);
  return file;
}

RenameResult MemoryFileSystem::RenameWithoutReplacing(const Text& from, const Text& to,
                                                      Text& reason) {
  if (!Allowed(FileOperation::Rename, reason)) return RenameResult::SystemError;
  // Checked before anything moves: when the name is taken, `from` is still in place and the caller
  // can try another name.
  if (files.contains(to) || links.contains(to)) return RenameResult::NameTaken;
  // Taking the node out and changing its key moves the file without copying its bytes. The insert
  // cannot collide, since `to` was just found free.
  auto node = files.extract(from);
  if (node.empty()) {
    reason = u"the file is gone";
    return RenameResult::SystemError;
  }
  node.key() = to;
  files.insert(std::move(node));
  return RenameResult::Renamed;
}

void MemoryFileSystem::RemoveLeftoverTemporaryFiles(const Text& folder) noexcept {
  try {
    const Text prefix = Join(folder, TemporaryFilePrefix);
    // The search for a backslash starts after the prefix, which holds some of its own, so files in
    // deeper folders are left alone. Files whose stream is still open stay too.
    std::erase_if(files, [&](const auto& file) {
      const Text& path = file.first;
      return path.starts_with(prefix) && path.ends_with(u".tmp") &&
             path.find(u'\\', prefix.size()) == Text::npos && !openFiles.contains(path);
    });
  } catch (...) {
    // Out of memory, as the real one can be: they stay.
  }
}

std::unique_ptr<BackupSource> MemoryFileSystem::OpenForReading(const Text& path, Text& reason) {
  Text full;
  // Asks the hook twice, for FullPath and then for Open, so a test that counts operations sees
  // both.
  if (!FullPath(path, full, reason) || !Allowed(FileOperation::Open, reason)) return nullptr;
  if (!files.contains(full)) {
    // A folder opened as a file is refused as Windows does it, with access denied, not as missing.
    reason = folders.contains(full) ? u"access is denied" : u"the file cannot be found";
    return nullptr;
  }
  return std::make_unique<MemoryInputFile>(*this, full);
}

void MemoryFileSystem::RemoveFile(const Text& path) noexcept { files.erase(path); }

}  // namespace volmarin::testing
