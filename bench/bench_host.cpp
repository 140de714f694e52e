// webmoat-bench: the benchmark host. It loads webmoat.dll with LoadLibrary, as a real
// host does, and times the exports from inside one process with the performance
// counter, so that Wine's process start never enters a figure; bench/run starts it once
// per measurement and prints the table. Every command writes "name=value" lines.
//
//   noop                         exits at once (bench/run times the process start)
//   setup FEED VERSION URL       installs FEED as the stored VERSION, clean settings
//   load RELOADS                 first CryptoAPI acquire, first init, RELOADS reloads
//   classify-off CALLS URL...    per-call time of qora_webmoat_classify, TEMP unset
//   classify-on CALLS URL        the same with the log on, beside the bare log line
//   update                       init, then one foreground update
//   address-space                how much this process can allocate
//
// Linked without large-address-awareness on purpose: the 10M-line feed must load in
// the 2 GB that an ordinary 32-bit host gets.
#include <windows.h>
#include <psapi.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "api/webmoat.h"
#include "support/loaded_dll.h"

namespace {

constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\Qora Lumen\\Webmoat\\Url";
constexpr wchar_t kClassifyKey[] = L"---WEBMOAT---qora_webmoat_classify";

using webmoat::test::Exports;
using webmoat::test::LoadedDll;

[[noreturn]] void fail(const char* what, long value = 0) {
  std::printf("error=%s %ld\n", what, value);
  std::fflush(stdout);
  ExitProcess(2);
}

double now_seconds() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / frequency;
}

void report(const char* name, double value) { std::printf("%s=%.9g\n", name, value); }

double megabytes(SIZE_T bytes) { return static_cast<double>(bytes) / 1e6; }

PROCESS_MEMORY_COUNTERS memory_counters() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) fail("GetProcessMemoryInfo");
  return counters;
}

// The library for the whole run; it is freed when wmain returns.
const Exports& load_library(LoadedDll& dll) {
  wchar_t path[MAX_PATH] = {};
  if (!GetEnvironmentVariableW(L"WEBMOAT_DLL", path, MAX_PATH)) wcscpy(path, L"webmoat.dll");
  if (!dll.load(path)) fail("LoadLibrary", static_cast<long>(GetLastError()));
  if (!dll->init || !dll->urldb_update || !dll->classify) fail("GetProcAddress");
  return dll.exports();
}

std::wstring feed_folder() {
  wchar_t local[MAX_PATH] = {};
  SHGetSpecialFolderPathW(nullptr, local, CSIDL_LOCAL_APPDATA, FALSE);
  return std::wstring(local) + L"\\Qora Lumen\\Webmoat";
}

void set_string(HKEY key, const wchar_t* name, const std::wstring& value) {
  const LSTATUS status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) fail("RegSetValueExW", status);
}

std::wstring read_string(const wchar_t* name) {
  wchar_t buffer[256] = {};
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
    return L"<missing>";
  return buffer;
}

// A fresh installation of one stored version: the feed folder holds only its file,
// and the settings key only "url", "serverInterval", "version" and its signature value.
int command_setup(const std::wstring& feed, const std::wstring& version, const std::wstring& url) {
  RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\Qora Lumen");
  const std::wstring folder = feed_folder();
  SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\l_*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      DeleteFileW((folder + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  if (!CopyFileW(feed.c_str(), (folder + L"\\l_" + version + L".db").c_str(), FALSE))
    fail("CopyFileW", static_cast<long>(GetLastError()));
  HKEY key = nullptr;
  const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                         &key, nullptr);
  if (status != ERROR_SUCCESS) fail("RegCreateKeyExW", status);
  set_string(key, L"url", url);
  const DWORD no_interval = 0;
  RegSetValueExW(key, L"serverInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&no_interval), sizeof no_interval);
  set_string(key, L"version", version);
  set_string(key, (version + L"_sig").c_str(), L"");
  RegCloseKey(key);
  std::printf("setup=ok\n");
  return 0;
}

// The first acquire of an AES provider loads the provider DLLs; every later one in the
// process is cheap. Timed here apart, and paid before the timed init.
void time_first_crypto_acquire() {
  const double start = now_seconds();
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
    fail("CryptAcquireContextW", static_cast<long>(GetLastError()));
  CryptReleaseContext(provider, 0);
  report("first_crypto_acquire_s", now_seconds() - start);
}

int command_load(const Exports& dll, int reloads) {
  time_first_crypto_acquire();
  report("ws_before_mb", megabytes(memory_counters().WorkingSetSize));
  report("peak_ws_before_mb", megabytes(memory_counters().PeakWorkingSetSize));
  double start = now_seconds();
  int32_t result = dll.init();
  report("init_s", now_seconds() - start);
  report("init_result", result);
  if (result != WEBMOAT_OK) return 1;
  PROCESS_MEMORY_COUNTERS counters = memory_counters();
  report("peak_ws_first_load_mb", megabytes(counters.PeakWorkingSetSize));
  report("ws_after_first_load_mb", megabytes(counters.WorkingSetSize));
  for (int i = 0; i < reloads; ++i) {
    start = now_seconds();
    result = dll.init();
    report("reload_s", now_seconds() - start);
    report("reload_result", result);
    if (result != WEBMOAT_OK) return 1;
  }
  counters = memory_counters();
  report("peak_ws_after_reloads_mb", megabytes(counters.PeakWorkingSetSize));
  report("peak_virtual_mb", megabytes(counters.PeakPagefileUsage));
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Per-call time of a batch, median over batches: one batch is long enough for the
// counter's resolution, and the median drops batches that another process disturbed.
template <typename Call>
double per_call_median(int calls, int batches, Call call) {
  std::vector<double> samples;
  for (int b = 0; b < batches; ++b) {
    const double start = now_seconds();
    for (int i = 0; i < calls; ++i) call();
    samples.push_back((now_seconds() - start) / calls);
  }
  return median(samples);
}

int32_t classify_checked(const Exports& dll, const wchar_t* url) {
  int32_t verdict = 0;
  const int32_t result = dll.classify(url, &verdict);
  if (result != WEBMOAT_OK) fail("classify", result);
  return verdict;
}

int command_classify_off(const Exports& dll, int calls, const std::vector<std::wstring>& urls) {
  SetEnvironmentVariableW(L"TEMP", nullptr);  // the log writes nothing without TEMP
  if (const int32_t result = dll.init(); result != WEBMOAT_OK) fail("init", result);
  for (std::size_t u = 0; u < urls.size(); ++u) {
    const wchar_t* url = urls[u].c_str();
    const int32_t verdict = classify_checked(dll, url);
    for (int i = 0; i < 1000; ++i) classify_checked(dll, url);  // warm caches
    const double seconds = per_call_median(calls, 21, [&] { classify_checked(dll, url); });
    std::printf("url%u_verdict=%d\n", static_cast<unsigned>(u), verdict);
    std::printf("url%u_classify_off_us=%.6g\n", static_cast<unsigned>(u), seconds * 1e6);
  }
  return 0;
}

std::wstring log_path() {
  wchar_t folder[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(L"TEMP", folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) fail("TEMP");
  std::wstring path(folder, length);
  if (path.back() != L'\\') path += L'\\';
  return path + L"toolbar_log.txt";
}

// The bytes the log writes for this classification, with a time stamp of the same form.
std::string classify_line(const std::wstring& url) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char line[1024];
  std::snprintf(line, sizeof line, "%02u:%02u:%02u | %ls = |%ls ||\r\n", now.wHour, now.wMinute, now.wSecond,
                kClassifyKey, url.c_str());
  return line;
}

ULONGLONG file_size(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The bare log line: the open, append, write and close that every log line costs.
void bare_log_line(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("CreateFileW", static_cast<long>(GetLastError()));
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

// Batches of the two alternate, so that both see the same file sizes and the same
// disturbance from other processes.
int command_classify_on(const Exports& dll, int calls, const std::wstring& url) {
  if (const int32_t result = dll.init(); result != WEBMOAT_OK) fail("init", result);
  const std::wstring path = log_path();
  DeleteFileW(path.c_str());
  const std::string bytes = classify_line(url);
  std::vector<double> bare, classify, wait;
  for (int b = 0; b < 21; ++b) {
    bare.push_back(per_call_median(calls, 1, [&] { bare_log_line(path, bytes); }));
    // A log that wrote nothing would read as a faster classification: each call must
    // have added its line.
    const ULONGLONG before = file_size(path);
    classify.push_back(per_call_median(calls, 1, [&] { classify_checked(dll, url.c_str()); }));
    const ULONGLONG grown = file_size(path) - before;
    if (grown != static_cast<ULONGLONG>(calls) * bytes.size()) fail("classify-on: log bytes a batch wrote", static_cast<long>(grown));
    wait.push_back(per_call_median(calls, 1, [&] { dll.init_wait(); }));
  }
  report("init_wait_us", median(wait) * 1e6);
  report("log_line_bytes", static_cast<double>(bytes.size()));
  report("bare_log_line_us", median(bare) * 1e6);
  report("classify_on_us", median(classify) * 1e6);
  DeleteFileW(path.c_str());
  return 0;
}

int command_update(const Exports& dll) {
  time_first_crypto_acquire();
  double start = now_seconds();
  int32_t result = dll.init();
  report("init_s", now_seconds() - start);
  if (result != WEBMOAT_OK) fail("init", result);
  start = now_seconds();
  result = dll.urldb_update();
  report("update_s", now_seconds() - start);
  report("update_result", result);
  std::printf("version=%ls\n", read_string(L"version").c_str());
  report("peak_ws_mb", megabytes(memory_counters().PeakWorkingSetSize));
  return result == WEBMOAT_OK ? 0 : 1;
}

// Allocates 1 MB blocks until none is left: the user address space this process has.
int command_address_space() {
  std::size_t blocks = 0;
  while (VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_NOACCESS) != nullptr) ++blocks;
  report("address_space_mb", static_cast<double>(blocks) * 1048576.0 / 1e6);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) fail("usage");
  const std::wstring command = argv[1];
  if (command == L"noop") return 0;
  if (command == L"address-space") return command_address_space();
  if (command == L"setup" && argc == 5) return command_setup(argv[2], argv[3], argv[4]);
  LoadedDll library;
  const Exports& dll = load_library(library);
  if (command == L"load" && argc == 3) return command_load(dll, _wtoi(argv[2]));
  if (command == L"update") return command_update(dll);
  if (command == L"classify-off" && argc >= 4) {
    return command_classify_off(dll, _wtoi(argv[2]), std::vector<std::wstring>(argv + 3, argv + argc));
  }
  if (command == L"classify-on" && argc == 4) return command_classify_on(dll, _wtoi(argv[2]), argv[3]);
  fail("usage");
}
