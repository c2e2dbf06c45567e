#pragma once

#include <functional>

namespace volmarin::testing {

// Runs `work` on a thread with a small stack and waits for it, so that work
// whose stack use grows with its input fails here instead of passing on a
// large default stack.
void RunOnSmallStack(const std::function<void()>& work);

}  // namespace volmarin::testing
