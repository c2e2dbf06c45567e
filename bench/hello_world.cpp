// The smallest console program: the yardstick for volmarin-cli's start-up.
#include <cstdio>

int main() {
  std::puts("Hello, world!");
  return 0;
}
