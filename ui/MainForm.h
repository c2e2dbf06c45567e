#pragma once

#include <memory>

#include "cleanup/Backup.h"
#include "cleanup/CleanupPass.h"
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

 private:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  void Layout() override;
  void DpiChanged(UINT dpi) override;
  void ApplyFont(UINT dpi);

  UniqueGdiObject font_;
};

extern TForm3* Form3;

// Where a pass deletes from; the window uses the current user's registry.
Registry& CleanupRegistry();
// Where backups are written.
FileSystem& BackupFiles();

}  // namespace volmarin::ui
