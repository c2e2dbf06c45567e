#pragma once

#include <string>

namespace volmarin::testing {

// The program a test drives: the first argument of this test program that
// is not one of GoogleTest's own, a Unix path taken as Wine's drive Z:.
std::wstring ProgramUnderTest();

}  // namespace volmarin::testing
