// reliability_host: a host process for the reliability tests. It loads the DLL named by
// WEBMOAT_DLL with LoadLibrary, as a real host does, runs the steps given as arguments
// in order and prints one line per step:
//   init              "init R"
//   update            "update R"                 (foreground update)
//   update-async      starts a background update, waits for its callback and then for
//                     its thread: "update-async R MS" (the callback's result, and
//                     when it came)
//   classify URL      "classify URL R VERDICT"
//   unload-during-init MS
//                     starts a background initialisation (a reload when the feed is
//                     loaded already), unloads the DLL MS milliseconds later and waits
//                     for the module to leave the process: "unload MS FREE_MS GONE_MS"
//                     (the time FreeLibrary took, and until the module was gone; -1:
//                     still there after 30 s). It must be the last step.
//   unload-and-exit MS
//                     the same start and unload, then returns from main at once, while
//                     the library's thread may still work or tear the library down:
//                     "unload-and-exit MS FREE_MS". It must be the last step.
//   hold PATH MS      opens PATH with share mode 0 (no other opener may read, write
//                     or delete it), as a scanner or a backup does: "held 0 PATH"
//                     (or the Windows error for 0), then keeps it MS milliseconds
//   squeeze KB        reserves the address space that is free until less than KB
//                     kilobytes are left: "squeeze KB LEFT_KB"
//   fragment KB COUNT reserves all free address space, then gives back COUNT pieces of
//                     KB kilobytes each, no two of them side by side, so that no free
//                     region is larger than KB: "fragment KB FREE_KB"
//   release           gives the reserved address space back: "release"
//   cryptoapi         acquires a context of the AES provider and keeps it, so that the
//                     provider stays loaded, as in a host that uses it too: "cryptoapi 0"
//                     (or the Windows error)
//   sleep MS          waits MS milliseconds: "sleep MS"
// Exit code 0 when every step ran (whatever the results), 2 for bad arguments, 100 when
// the DLL cannot be loaded.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "support/loaded_dll.h"

namespace {

// The file name part of a module path, for GetModuleHandleW.
const wchar_t* base_name(const wchar_t* path) {
  const wchar_t* name = path;
  for (const wchar_t* c = path; *c; ++c) {
    if (*c == L'\\' || *c == L'/') name = c + 1;
  }
  return name;
}

void unload_during_init(webmoat::test::LoadedDll& dll, const wchar_t* path, int delay_ms) {
  const auto init_async = dll->init_async;
  const int started = init_async ? init_async(nullptr, nullptr, nullptr) : -1;
  Sleep(static_cast<DWORD>(delay_ms));
  const DWORD before = GetTickCount();
  dll.unload();
  const DWORD freed = GetTickCount();
  long gone = -1;
  for (int i = 0; i < 3000; ++i) {
    if (!GetModuleHandleW(base_name(path))) {
      gone = static_cast<long>(GetTickCount() - before);
      break;
    }
    Sleep(10);
  }
  std::printf("unload %d %lu %ld (started %d)\n", delay_ms, freed - before, gone, started);
}

void unload_and_exit(webmoat::test::LoadedDll& dll, int delay_ms) {
  const auto init_async = dll->init_async;
  const int started = init_async ? init_async(nullptr, nullptr, nullptr) : -1;
  Sleep(static_cast<DWORD>(delay_ms));
  const DWORD before = GetTickCount();
  dll.unload();
  std::printf("unload-and-exit %d %lu (started %d)\n", delay_ms, GetTickCount() - before, started);
}

struct Completion {
  HANDLE done;
  int result;
};

void __cdecl on_completion(int32_t result, void* user_data) {
  auto* completion = static_cast<Completion*>(user_data);
  completion->result = result;
  SetEvent(completion->done);
}

void update_async(const webmoat::test::LoadedDll& dll) {
  Completion completion{CreateEventW(nullptr, TRUE, FALSE, nullptr), -1};
  const DWORD before = GetTickCount();
  const int started = dll->urldb_update_async ? dll->urldb_update_async(on_completion, &completion) : -1;
  if (started != 0) {
    std::printf("update-async not started %d\n", started);
  } else if (WaitForSingleObject(completion.done, 60000) != WAIT_OBJECT_0) {
    std::printf("update-async no callback\n");
  } else {
    std::printf("update-async %d %lu\n", completion.result, GetTickCount() - before);
    if (dll->urldb_update_wait) dll->urldb_update_wait();
  }
  CloseHandle(completion.done);
}

std::vector<void*> g_reserved;

// Reserves free address space, largest pieces first, until less than `left_kb` is free.
void squeeze(long left_kb) {
  SIZE_T free_bytes = 0;
  for (SIZE_T size = SIZE_T{1} << 30; size >= 4096; size /= 2) {
    while (void* block = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) g_reserved.push_back(block);
  }
  // Give back the last (smallest) pieces until `left_kb` is free again.
  MEMORY_BASIC_INFORMATION info;
  while (!g_reserved.empty() && free_bytes < static_cast<SIZE_T>(left_kb) * 1024) {
    void* block = g_reserved.back();
    if (!VirtualQuery(block, &info, sizeof info)) break;
    free_bytes += info.RegionSize;
    VirtualFree(block, 0, MEM_RELEASE);
    g_reserved.pop_back();
  }
  std::printf("squeeze %ld %lu\n", left_kb, static_cast<unsigned long>(free_bytes / 1024));
}

// Reserves all free address space in pieces of `piece_kb` (and smaller ones for the
// gaps), then gives back `count` of the large pieces, every other one in address order:
// the reserved piece between two given back keeps them apart.
void fragment(long piece_kb, long count) {
  const SIZE_T piece = static_cast<SIZE_T>(piece_kb) * 1024;
  std::vector<void*> pieces;
  while (void* block = VirtualAlloc(nullptr, piece, MEM_RESERVE, PAGE_NOACCESS)) pieces.push_back(block);
  for (SIZE_T size = SIZE_T{1} << 30; size >= 4096; size /= 2) {
    while (void* block = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) g_reserved.push_back(block);
  }
  std::sort(pieces.begin(), pieces.end());
  SIZE_T free_bytes = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i % 2 == 0 && count > 0) {
      VirtualFree(pieces[i], 0, MEM_RELEASE);
      free_bytes += piece;
      --count;
    } else {
      g_reserved.push_back(pieces[i]);
    }
  }
  std::printf("fragment %ld %lu\n", piece_kb, static_cast<unsigned long>(free_bytes / 1024));
}

void release() {
  for (void* block : g_reserved) VirtualFree(block, 0, MEM_RELEASE);
  g_reserved.clear();
  std::printf("release\n");
}

void hold(const wchar_t* path, long ms) {
  HANDLE file = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::printf("held %lu %ls\n", file == INVALID_HANDLE_VALUE ? GetLastError() : 0ul, path);
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(ms));
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"WEBMOAT_DLL", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 100;
  webmoat::test::LoadedDll dll(path);
  const auto init = dll->init;
  const auto update = dll->urldb_update;
  const auto classify = dll->classify;
  if (!init || !update || !classify) return 100;

  for (int i = 1; i < argc; ++i) {
    const std::wstring step = argv[i];
    if (step == L"init") {
      std::printf("init %d\n", init());
    } else if (step == L"update") {
      std::printf("update %d\n", update());
    } else if (step == L"update-async") {
      update_async(dll);
    } else if (step == L"unload-during-init" && i + 1 == argc - 1) {
      unload_during_init(dll, path, std::wcstol(argv[++i], nullptr, 10));
      std::fflush(stdout);
      return 0;
    } else if (step == L"unload-and-exit" && i + 1 == argc - 1) {
      unload_and_exit(dll, std::wcstol(argv[++i], nullptr, 10));
      std::fflush(stdout);
      return 0;
    } else if (step == L"hold" && i + 2 < argc) {
      const wchar_t* file = argv[++i];
      hold(file, std::wcstol(argv[++i], nullptr, 10));
    } else if (step == L"squeeze" && i + 1 < argc) {
      squeeze(std::wcstol(argv[++i], nullptr, 10));
    } else if (step == L"fragment" && i + 2 < argc) {
      const long piece_kb = std::wcstol(argv[++i], nullptr, 10);
      fragment(piece_kb, std::wcstol(argv[++i], nullptr, 10));
    } else if (step == L"cryptoapi") {
      HCRYPTPROV provider = 0;
      const BOOL acquired =
          CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
      std::printf("cryptoapi %lu\n", acquired ? 0ul : GetLastError());
    } else if (step == L"release") {
      release();
    } else if (step == L"sleep" && i + 1 < argc) {
      const long ms = std::wcstol(argv[++i], nullptr, 10);
      Sleep(static_cast<DWORD>(ms));
      std::printf("sleep %ld\n", ms);
    } else if (step == L"classify" && i + 1 < argc) {
      int32_t verdict = 0;
      const int result = classify(argv[++i], &verdict);
      std::printf("classify %ls %d %d\n", argv[i], result, verdict);
    } else {
      std::fprintf(stderr, "reliability_host: bad step %ls\n", argv[i]);
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
