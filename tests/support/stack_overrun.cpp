// Driven by tests/stack_guard_test.cpp, built as every program is:
//   loop N     writes N bytes into an 8-byte buffer one by one, then returns 0
//   memcpy N   copies N bytes into an 8-byte buffer, then returns 0
//   guard      prints the guard as the first constructor saw it and as it is
// Returning at all after an overrun is the fault the tests look for.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "windows/StackGuard.h"

namespace {

std::uintptr_t GuardNow() { return *static_cast<volatile std::uintptr_t*>(&__stack_chk_guard); }

// Read by a constructor, before main and everything it calls.
const std::uintptr_t guardAtConstruction = GuardNow();

const char kFill[64] = "overwritten: the canary, and the return address if it goes on";

[[gnu::noinline]] int OverrunByLoop(std::size_t length) {
  char buffer[8];
  volatile char* bytes = buffer;
  for (std::size_t i = 0; i < length; ++i) bytes[i] = kFill[i % sizeof kFill];
  return bytes[0];
}

[[gnu::noinline]] int OverrunByCopy(std::size_t length) {
  char buffer[8];
  std::memcpy(buffer, kFill, length);
  return *static_cast<volatile char*>(buffer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "guard") == 0) {
    std::printf("%llx %llx\n", static_cast<unsigned long long>(guardAtConstruction),
                static_cast<unsigned long long>(GuardNow()));
    return 0;
  }
  if (argc != 3) return 2;
  const auto length = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
  if (length > sizeof kFill) return 2;
  if (std::strcmp(argv[1], "loop") == 0)
    OverrunByLoop(length);
  else if (std::strcmp(argv[1], "memcpy") == 0)
    OverrunByCopy(length);
  else
    return 2;
  return 0;
}
