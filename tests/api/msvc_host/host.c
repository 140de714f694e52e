/* A C host built the MSVC way (clang for i686-pc-windows-msvc, lld-link with /SAFESEH)
 * against the installed webmoat.lib. There is no Windows SDK or MSVC runtime here, so it
 * is freestanding: its own entry point, and three kernel32 functions declared by hand. */
#include <webmoat.h>

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static void say(const char* text) {
  unsigned long length = 0, written = 0;
  while (text[length]) ++length;
  WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

void host_entry(void) {
  int32_t verdict = -1;
  const qora_webmoat_classify_mb_fn classify_mb = qora_webmoat_classify_mb;
  const int32_t result = qora_webmoat_classify(L"a.example", &verdict);
  if (result != WEBMOAT_ERROR_NOT_INITIALIZED || verdict != -1 ||
      classify_mb("a.example", 0) != WEBMOAT_ERROR_INVALID_ARGUMENT || qora_webmoat_init_wait() != WEBMOAT_OK) {
    say("unexpected answers\n");
    ExitProcess(1);
  }
  say("MSVC-style host: classify before init gives ");
  say(webmoat_result_text(result));
  say(", as documented\n");
  ExitProcess(0);
}
