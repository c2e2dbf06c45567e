#include "windows/StackGuard.h"

#include <windows.h>
#include <ntsecapi.h>

// Nothing here may itself carry a canary: the callback changes the guard it
// would be checked against, and the failure must not fail again.
#define VOLMARIN_UNPROTECTED __attribute__((no_stack_protector))

extern "C" {

std::uintptr_t __stack_chk_guard = volmarin::kUnseededStackGuard;

// The stack is not to be trusted any more: no message, no unwinding, no
// handler of the program's; the process ends at once.
[[noreturn]] VOLMARIN_UNPROTECTED void __stack_chk_fail() {
  TerminateProcess(GetCurrentProcess(), volmarin::kStackOverrunExitCode);
  __builtin_trap();
}

// A fortified call (_FORTIFY_SOURCE) that would overflow its buffer ends the
// same way; defined here, it keeps libssp's own guard out of the link.
[[noreturn]] VOLMARIN_UNPROTECTED void __chk_fail() { __stack_chk_fail(); }

}  // extern "C"

namespace {

// RtlGenRandom is advapi32's, which every program imports anyway; it loads
// no cryptographic provider. Should it fail, what differs from process to
// process still makes a guard no other process shares.
VOLMARIN_UNPROTECTED void NTAPI SeedStackGuard(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_PROCESS_ATTACH) return;
  std::uintptr_t seed = 0;
  if (!RtlGenRandom(&seed, sizeof seed) || seed == 0) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    seed = (static_cast<std::uintptr_t>(now.dwHighDateTime) << 16) ^ now.dwLowDateTime ^
           (static_cast<std::uintptr_t>(GetCurrentProcessId()) << 8) ^ GetCurrentThreadId() ^
           reinterpret_cast<std::uintptr_t>(&seed) ^ volmarin::kUnseededStackGuard;
  }
  __stack_chk_guard = seed;
}

// The loader calls the callbacks in the order of the sections' names; the
// C runtime's own come after .CRT$XLA, so this one runs first.
[[gnu::used, gnu::section(".CRT$XLAA")]] PIMAGE_TLS_CALLBACK seedStackGuard = SeedStackGuard;

}  // namespace
