// Has a stack protector, but GCC's libssp's own guard, seeded by its
// constructor: the image check must tell it from the project's.
#include <string.h>
int main(int argc, char** argv) {
  char name[16];
  strncpy(name, argv[0], sizeof name - 1);
  name[sizeof name - 1] = 0;
  return (int)strlen(name) + argc;
}
