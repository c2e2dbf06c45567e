// A backup's temporary file never outlives the process writing it: until it
// is closed it goes with its last handle, killed process or not, and what
// an earlier run left is removed once nobody holds it.
#include <gtest/gtest.h>

#include "cleanup/CleanUp.h"
#include "cleanup/Backup.h"
#include "cleanup/ProductWords.h"
#include "memreg/MemoryRegistry.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/RecordingLog.h"

#ifdef _WIN32
#include <windows.h>

#include "windows/WideText.h"
#include "windows/WindowsFileSystem.h"
#endif

namespace volmarin::testing {
namespace {

// The "Bars" key gives ToolbarSetup something to delete, and the run is expected to log its backup
// first. That backup has to clear the one leftover in its folder while sparing every file that
// only resembles it.
TEST(TemporaryFile, ABackupRemovesWhatEarlierRunsLeftAndNothingElse) {
  MemoryRegistry store;
  ASSERT_TRUE(store.CreateKey(Text(BasePath) + u"Bars"));
  MemoryFileSystem files;
  const Text folder = Text(MemoryFileSystem::kDocuments) + u"\\" + Text(BackupFolderName);
  files.folders.insert(folder);
  // Near misses for the match on the name: a finished .reg, a .tmp under another kind of name, and
  // a .txt that starts much like a temporary file.
  const std::vector<Text> kept = {folder + u"\\Ombrelith 2026-12-01 10.00.00.reg",
                                  folder + u"\\notes.tmp", folder + u"\\~Volmarin backup 1.txt"};
  const Text leftover = folder + u"\\" + Text(TemporaryFilePrefix) + u"4711-9-0.tmp";
  for (const Text& path : kept) files.files[path] = {1, 2};
  files.files[leftover] = {3};

  RecordingLog log;
  RunCleanup(store, files, log, FixedOptions({ToolbarSetup}), {});
  // Stops the test here if nothing was logged, because the next line reads the first entry.
  ASSERT_FALSE(log.lines.empty());
  EXPECT_TRUE(log.lines[0].starts_with(BackupPrefix)) << EscapedText(log.lines[0]);
  EXPECT_FALSE(files.files.contains(leftover));
  for (const Text& path : kept) EXPECT_TRUE(files.files.contains(path)) << EscapedText(path);
  EXPECT_TRUE(files.openFiles.empty());
}

#ifdef _WIN32
bool FileExists(const Text& path) {
  // False means the attributes could not be read, which covers a missing file. The query leaves no
  // handle open, so it cannot itself keep a file alive that goes with its last handle.
  return GetFileAttributesW(WideFromText(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A missing file gives INVALID_FILE_ATTRIBUTES, which has every bit set, so a test of one bit
// would pass for it. Check FileExists first, as the tests below do.
DWORD Attributes(const Text& path) { return GetFileAttributesW(WideFromText(path).c_str()); }

// The folder has a fixed name below the user's temporary path, so two runs at the same time would
// share it.
class WindowsTemporaryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    // GetTempPathW's result ends in a backslash, so the name is appended directly.
    folder_ = TextFromWide(temp) + u"volmarin temporary file test";
    Text reason;
    ASSERT_TRUE(files_.CreateFolder(folder_, reason)) << EscapedText(reason);
  }
  void TearDown() override {
    // RemoveDirectoryW only removes an empty folder, so leftovers go first. Files under other
    // names must be deleted by the test that made them.
    files_.RemoveLeftoverTemporaryFiles(folder_);
    RemoveDirectoryW(WideFromText(folder_).c_str());
  }
  std::unique_ptr<OutputFile> Create(Text& path) {
    Text reason;
    // A failure is recorded but returns null, since ASSERT macros cannot be used in a function
    // that returns a value; callers assert the pointer themselves.
    auto file = files_.CreateTemporaryFile(folder_, path, reason);
    EXPECT_TRUE(file) << EscapedText(reason);
    return file;
  }

  WindowsFileSystem files_;
  Text folder_;
};

TEST_F(WindowsTemporaryFile, GoesWithItsLastHandleUnlessClosedWhole) {
  Text unclosedPath;
  auto unclosed = Create(unclosedPath);
  ASSERT_TRUE(unclosed);
  Text reason;
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(unclosed->Write(bytes, sizeof bytes, reason));
  ASSERT_TRUE(unclosed->Flush(reason));
  EXPECT_TRUE(FileExists(unclosedPath));
  EXPECT_TRUE(Attributes(unclosedPath) & FILE_ATTRIBUTE_HIDDEN) << "hidden while incomplete";
  // Only the system closes it, as for a killed process.
  unclosed.reset();
  EXPECT_FALSE(FileExists(unclosedPath));

  Text closedPath;
  auto closed = Create(closedPath);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(closed->Write(bytes, sizeof bytes, reason));
  ASSERT_TRUE(closed->Close(reason)) << EscapedText(reason);
  closed.reset();
  EXPECT_TRUE(FileExists(closedPath));
  const Text renamed = files_.Join(folder_, u"kept.reg");
  EXPECT_EQ(files_.RenameWithoutReplacing(closedPath, renamed, reason), RenameResult::Renamed);
  EXPECT_TRUE(FileExists(renamed));
  // Both bits must be clear: either one left set makes the masked value nonzero.
  EXPECT_EQ(Attributes(renamed) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY), 0u)
      << "a whole file shows as any other";
  DeleteFileW(WideFromText(renamed).c_str());
}

TEST_F(WindowsTemporaryFile, ALeftoverGoesButOneBeingWrittenStays) {
  Text leftoverPath;
  auto leftover = Create(leftoverPath);
  ASSERT_TRUE(leftover);
  Text reason;
  ASSERT_TRUE(leftover->Close(reason));
  leftover.reset();
  Text writingPath;
  auto writing = Create(writingPath);
  ASSERT_TRUE(writing);
  const Text other = files_.Join(folder_, u"notes.tmp");
  // CREATE_NEW makes an empty file, and its handle is closed at once, so only its name can protect
  // it from the removal below.
  CloseHandle(CreateFileW(WideFromText(other).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));

  files_.RemoveLeftoverTemporaryFiles(folder_);
  EXPECT_FALSE(FileExists(leftoverPath));
  EXPECT_TRUE(FileExists(writingPath));
  EXPECT_TRUE(FileExists(other));
  // Closed whole, this file outlives its handle and becomes a leftover, which TearDown then
  // removes.
  ASSERT_TRUE(writing->Close(reason));
  writing.reset();
  DeleteFileW(WideFromText(other).c_str());
}
#endif

}  // namespace
}  // namespace volmarin::testing
