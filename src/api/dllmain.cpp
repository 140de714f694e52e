#include <windows.h>

// The entry routine does nothing of its own: the service object is created by the
// first export call that needs it and torn down when the module unloads.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
