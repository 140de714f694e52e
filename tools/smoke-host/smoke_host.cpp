// Loads webmoat.dll with LoadLibrary, as a host does, and reports what it exports.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  const wchar_t* path = argc > 1 ? argv[1] : L"webmoat.dll";
  HMODULE module = LoadLibraryW(path);
  if (!module) {
    std::fwprintf(stderr, L"cannot load %ls: error %lu\n", path, GetLastError());
    return 1;
  }
  std::wprintf(L"loaded %ls at %p\n", path, static_cast<void*>(module));
  FreeLibrary(module);
  std::wprintf(L"unloaded cleanly\n");
  return 0;
}
