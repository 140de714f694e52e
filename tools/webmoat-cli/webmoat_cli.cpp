// webmoat-cli: a command-line host for webmoat.dll. It loads the DLL from its own
// folder (or WEBMOAT_DLL) with LoadLibrary and calls the exports by name.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <iostream>
#include <string>
#include <vector>

#include "api/webmoat.h"

namespace {

const wchar_t kUsage[] =
    L"usage: webmoat-cli COMMAND [ARGS]\n"
    L"\n"
    L"  init                       load the stored feed\n"
    L"  update [--background]      fetch and install a newer feed (or wait for another\n"
    L"                             process to do so, and reload)\n"
    L"  set-server URL             store the feed server URL\n"
    L"  interval-support on|off    honour the server's update interval or not\n"
    L"  classify [URL...]          classify URLs (from standard input, one per line,\n"
    L"                             when none are given)\n"
    L"  status                     installed version, update times, interval, feed loaded\n"
    L"  hoverlens                  whether Hoverlens is enabled\n"
    L"\n"
    L"Loads webmoat.dll from this program's folder, or from the path in WEBMOAT_DLL.\n"
    L"Exits 0 on success; otherwise prints the result code and exits 1 (2 for usage).\n";

struct Library {
  HMODULE module = nullptr;
  template <typename Fn>
  Fn get(const char* name) const {
    auto fn = reinterpret_cast<Fn>(GetProcAddress(module, name));
    if (!fn) {
      std::fwprintf(stderr, L"webmoat-cli: webmoat.dll has no export %hs\n", name);
      std::exit(1);
    }
    return fn;
  }
};

using VoidFn = int32_t(__cdecl*)();
using ClassifyFn = int32_t(__cdecl*)(const wchar_t*, int32_t*);
using UrlFn = int32_t(__cdecl*)(const wchar_t*);
using IntFn = int32_t(__cdecl*)(int32_t);

const wchar_t* result_name(int32_t result) {
  static const wchar_t* const names[] = {
      L"ok",          L"general error",     L"HTTP request failed", L"file error",
      L"no stored feed or unreadable stream", L"bad data",          L"unusable server answer",
      L"registry error", L"not initialised / no feed loaded", L"busy: an update is going on",
      L"initialisation running", L"invalid argument"};
  return result >= 0 && result < 12 ? names[result] : L"unknown";
}

int report(const wchar_t* what, int32_t result) {
  if (result == WEBMOAT_OK) return 0;
  std::fwprintf(stderr, L"webmoat-cli: %ls failed: result %d (%ls)\n", what, result, result_name(result));
  return 1;
}

const wchar_t* verdict_words(int32_t verdict) {
  switch (verdict) {
    case WEBMOAT_VERDICT_NO_ENTRY: return L"no entry";
    case WEBMOAT_VERDICT_CLASS_2: return L"class 2";
    case WEBMOAT_VERDICT_CLASS_3: return L"class 3";
    case WEBMOAT_VERDICT_CLASS_4: return L"class 4";
    default: return L"unknown verdict";
  }
}

std::wstring dll_path() {
  wchar_t value[MAX_PATH];
  if (GetEnvironmentVariableW(L"WEBMOAT_DLL", value, MAX_PATH) - 1 < MAX_PATH - 1) return value;
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self);
  return path.substr(0, path.find_last_of(L'\\') + 1) + L"webmoat.dll";
}

// The settings key the library uses: below the product named in the registry, or the default.
std::wstring settings_key() {
  wchar_t product[256];
  DWORD size = sizeof product;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qora Ravel", L"Product Name", RRF_RT_REG_SZ, nullptr, product,
                   &size) == ERROR_SUCCESS &&
      product[0] != L'\0')
    return std::wstring(L"SOFTWARE\\") + product + L"\\Webmoat\\Url";
  return L"SOFTWARE\\Qora Lumen\\Webmoat\\Url";
}

void print_time_value(const std::wstring& key, const wchar_t* name) {
  SYSTEMTIME time{};
  DWORD size = sizeof time;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_BINARY, nullptr, &time, &size) != ERROR_SUCCESS ||
      size != sizeof time) {
    std::wprintf(L"%-12ls (none)\n", name);
    return;
  }
  std::wprintf(L"%-12ls %04u-%02u-%02u %02u:%02u:%02u\n", name, time.wYear, time.wMonth, time.wDay, time.wHour,
               time.wMinute, time.wSecond);
}

int status(const Library& dll) {
  const std::wstring key = settings_key();
  wchar_t text[1024];
  DWORD size = sizeof text;
  std::wprintf(L"%-12ls %ls\n", L"settings", key.c_str());
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"version", RRF_RT_REG_SZ, nullptr, text, &size) == ERROR_SUCCESS) {
    std::wprintf(L"%-12ls %ls\n", L"version", text);
  } else {
    std::wprintf(L"%-12ls (none installed)\n", L"version");
  }
  print_time_value(key, L"lastUpdate");
  print_time_value(key, L"nextUpdate");
  DWORD interval = 0;
  size = sizeof interval;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"interval", RRF_RT_REG_DWORD, nullptr, &interval, &size) ==
      ERROR_SUCCESS) {
    std::wprintf(L"%-12ls %lu minutes\n", L"interval", interval);
  } else {
    std::wprintf(L"%-12ls (not set: 1440 minutes)\n", L"interval");
  }
  dll.get<VoidFn>("qora_webmoat_init")();
  int32_t verdict = 0;
  const int32_t probe = dll.get<ClassifyFn>("qora_webmoat_classify")(L"", &verdict);
  std::wprintf(L"%-12ls %ls\n", L"feed", probe == WEBMOAT_ERROR_NOT_INITIALIZED ? L"not loaded" : L"loaded");
  return 0;
}

int classify(const Library& dll, const std::vector<std::wstring>& urls) {
  const int32_t init = dll.get<VoidFn>("qora_webmoat_init")();
  if (init != WEBMOAT_OK) report(L"init", init);
  auto classify_fn = dll.get<ClassifyFn>("qora_webmoat_classify");
  int failures = 0;
  auto one = [&](const std::wstring& url) {
    int32_t verdict = 0;
    const int32_t result = classify_fn(url.c_str(), &verdict);
    if (result == WEBMOAT_OK) {
      std::wprintf(L"%ls\t%ls\n", url.c_str(), verdict_words(verdict));
    } else {
      std::wprintf(L"%ls\tresult %d (%ls)\n", url.c_str(), result, result_name(result));
      ++failures;
    }
  };
  if (!urls.empty()) {
    for (const std::wstring& url : urls) one(url);
  } else {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      const int length = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
      std::wstring url(static_cast<std::size_t>(length), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), url.data(), length);
      one(url);
    }
  }
  std::fflush(stdout);
  return failures ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || !std::wcscmp(argv[1], L"--help") || !std::wcscmp(argv[1], L"-h")) {
    std::fwprintf(argc < 2 ? stderr : stdout, L"%ls", kUsage);
    return argc < 2 ? 2 : 0;
  }
  const std::wstring command = argv[1];
  const std::wstring path = dll_path();
  Library dll{LoadLibraryW(path.c_str())};
  if (!dll.module) {
    std::fwprintf(stderr, L"webmoat-cli: cannot load %ls (error %lu)\n", path.c_str(), GetLastError());
    return 1;
  }
  if (command == L"init") return report(L"init", dll.get<VoidFn>("qora_webmoat_init")());
  if (command == L"update") {
    const int32_t init = dll.get<VoidFn>("qora_webmoat_init")();
    if (init != WEBMOAT_OK && init != WEBMOAT_ERROR_STREAM) report(L"init", init);
    if (argc > 2 && !std::wcscmp(argv[2], L"--background")) {
      using AsyncFn = int32_t(__cdecl*)(CompletionCallback, void*);
      static int32_t outcome = -1;
      CompletionCallback done = [](int32_t result, void*) { outcome = result; };
      const int32_t started = dll.get<AsyncFn>("qora_webmoat_urldb_update_async")(done, nullptr);
      if (started != WEBMOAT_OK) return report(L"update --background", started);
      const int32_t waited = dll.get<VoidFn>("qora_webmoat_urldb_update_wait")();
      if (waited != WEBMOAT_OK) return report(L"update wait", waited);
      return report(L"background update", outcome);
    }
    return report(L"update", dll.get<VoidFn>("qora_webmoat_urldb_update")());
  }
  if (command == L"set-server" && argc == 3) {
    return report(L"set-server", dll.get<UrlFn>("qora_webmoat_set_feed_server_url")(argv[2]));
  }
  if (command == L"interval-support" && argc == 3 && (!std::wcscmp(argv[2], L"on") || !std::wcscmp(argv[2], L"off"))) {
    return report(L"interval-support", dll.get<IntFn>("qora_webmoat_update_interval_support")(
                                           !std::wcscmp(argv[2], L"on") ? 1 : 0));
  }
  if (command == L"classify") return classify(dll, std::vector<std::wstring>(argv + 2, argv + argc));
  if (command == L"status") return status(dll);
  if (command == L"hoverlens") {
    const int32_t answer = dll.get<VoidFn>("qora_webmoat_hoverlens_is_enabled")();
    std::wprintf(L"hoverlens %ls (%d)\n", answer ? L"enabled" : L"disabled", answer);
    return 0;
  }
  std::fwprintf(stderr, L"webmoat-cli: unknown command or arguments\n\n%ls", kUsage);
  return 2;
}
