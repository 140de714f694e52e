// reliability_host: a host process for the reliability tests. It loads the DLL named by
// WEBMOAT_DLL with LoadLibrary, as a real host does, runs the steps given as arguments
// in order and prints one line per step:
//   init              "init R"
//   update            "update R"                 (foreground update)
//   classify URL      "classify URL R VERDICT"
// Exit code 0 when every step ran (whatever the results), 2 for bad arguments, 100 when
// the DLL cannot be loaded.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

using VoidFn = int(__cdecl*)();
using ClassifyFn = int(__cdecl*)(const wchar_t*, int*);

template <typename Fn>
Fn export_of(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"WEBMOAT_DLL", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 100;
  HMODULE module = LoadLibraryW(path);
  if (!module) return 100;
  const auto init = export_of<VoidFn>(module, "qora_webmoat_init");
  const auto update = export_of<VoidFn>(module, "qora_webmoat_urldb_update");
  const auto classify = export_of<ClassifyFn>(module, "qora_webmoat_classify");
  if (!init || !update || !classify) return 100;

  for (int i = 1; i < argc; ++i) {
    const std::wstring step = argv[i];
    if (step == L"init") {
      std::printf("init %d\n", init());
    } else if (step == L"update") {
      std::printf("update %d\n", update());
    } else if (step == L"classify" && i + 1 < argc) {
      int verdict = 0;
      const int result = classify(argv[++i], &verdict);
      std::printf("classify %ls %d %d\n", argv[i], result, verdict);
    } else {
      std::fprintf(stderr, "reliability_host: bad step %ls\n", argv[i]);
      return 2;
    }
    std::fflush(stdout);
  }
  FreeLibrary(module);
  return 0;
}
