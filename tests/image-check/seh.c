// Registers an SEH handler by hand, as 32-bit code may: the image check must
// see it in the code.
int main(void) {
  void* frame[2] = {0, 0};
  __asm__ volatile("movl %%fs:0, %%eax\n\tmovl %%eax, (%0)\n\tmovl %0, %%fs:0" : : "r"(frame) : "eax", "memory");
  return 0;
}
