// Does nothing: built for 32-bit Windows as MinGW-w64 links by default, it
// lacks the marks the image check asks of a 32-bit program.
int main(void) { return 0; }
