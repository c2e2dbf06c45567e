#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cleanup/Backup.h"
#include "cleanup/CleanupPass.h"
#include "cleanup/RegFileReader.h"
#include "ui/Platform.h"

namespace volmarin::ui {

// The program's one window: the clean-up options, the "Clean-up" button and
// the log of what each pass deleted.
class TForm3 final : public TFormBase {
 public:
  explicit TForm3(TApplication& application);

  std::unique_ptr<TPanel> Panel1;
  std::unique_ptr<TCheckListBox> clbOpts;
  std::unique_ptr<TButton> buttClean;
  std::unique_ptr<TMemo> Memo1;

  void buttCleanClick();
  // The system menu's own items: the Open dialog in the backups folder (in
  // Documents while there is none), a box saying what the chosen file will
  // write and how many existing values are saved first, then the restore's
  // lines in the log, the file's first and the backup of what it overwrites
  // next; and the backups folder in Explorer.
  void RestoreBackupClick();
  void OpenBackupsFolderClick();
  // Where "Restore a backup..." takes its file from; the Open dialog unless
  // a test says otherwise. Empty: none was chosen.
  std::function<std::wstring(const std::wstring& folder)> chooseBackup;

 private:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  void Layout() override;
  void DpiChanged(UINT dpi) override;
  void ApplyFont(UINT dpi);
  std::wstring BackupsFolder(bool create);
  std::wstring DocumentsFolder();
  // The box saying the file is refused and nothing was written.
  void Refuse(const std::wstring& file, const BackupRefusal& refusal);

  UniqueGdiObject font_;
};

extern TForm3* Form3;

// Where a pass deletes from; the window uses the current user's registry.
Registry& CleanupRegistry();
// Where backups are written.
FileSystem& BackupFiles();

}  // namespace volmarin::ui
