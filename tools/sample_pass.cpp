// Runs one clean-up pass with every option over the current user's registry
// and prints the result lines as UTF-8.
#include <cstdio>

#include "cleanup/CleanupPass.h"
#include "winreg/WindowsRegistry.h"

namespace {

class PrintingLog final : public volmarin::LogView {
 public:
  void AppendLine(const volmarin::Text& line) override {
    std::printf("%s\n", volmarin::Utf8FromText(line).c_str());
  }
};

class AllOptions final : public volmarin::OptionStates {
 public:
  bool IsChecked(int) const override { return true; }
};

}  // namespace

int main() {
  volmarin::WindowsRegistry registry;
  PrintingLog log;
  volmarin::RunCleanupPass(registry, log, AllOptions());
  return 0;
}
