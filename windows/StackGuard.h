#pragma once

// The stack protector's guard of every Windows program of the project, in
// place of libssp's, whose set-up loads the system's cryptography libraries
// at each start. windows/StackGuard.cpp seeds it from RtlGenRandom in a TLS
// callback, which the loader runs before the program's entry point and
// before any other of its TLS callbacks.

#include <cstdint>

namespace volmarin {

// The guard until it is seeded; no code of the program runs with it.
inline constexpr std::uintptr_t kUnseededStackGuard =
    static_cast<std::uintptr_t>(0x2f6b1c93d84ea075ULL);
// How a program whose canary was overwritten ends: the system's code for a
// stack buffer overrun (STATUS_STACK_BUFFER_OVERRUN), as its own checks end.
inline constexpr unsigned long kStackOverrunExitCode = 0xC0000409UL;

}  // namespace volmarin

extern "C" {
// The value every protected function's canary is compared with.
extern std::uintptr_t __stack_chk_guard;
}
