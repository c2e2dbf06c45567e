// Imports a function that Windows Vista lacks, and is linked as MinGW-w64
// links by default: the image check must reject it for each of those.
#include <windows.h>
int main(void) { FILETIME t; GetSystemTimePreciseAsFileTime(&t); return (int)t.dwLowDateTime; }
