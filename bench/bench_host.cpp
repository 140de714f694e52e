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
//   classify-distinct FILE       each URL of FILE (UTF-8, one a line) classified once, TEMP unset
//   classify-length BYTES...     per-call time of a miss URL of each length, TEMP unset
//   classify-threads on|off SECONDS FILE THREADS...
//                                calls per second in total of THREADS threads, each going
//                                through the URLs of FILE, with the log on or off
//   classify-reload SECONDS FILE FEED2 THREADS...
//                                the same, log off, while another thread loads FEED2 and
//                                the installed feed in turn (the version value toggled)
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
#include <atomic>
#include <cstdio>
#include <fstream>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "api/webmoat.h"
#include "support/loaded_dll.h"

#include "bench_timer.h"

namespace {

using webmoat::bench::now_seconds;
using webmoat::bench::report;

constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\Qora Lumen\\Webmoat\\Url";
constexpr wchar_t kClassifyKey[] = L"---WEBMOAT---qora_webmoat_classify";

using webmoat::test::Exports;
using webmoat::test::LoadedDll;

[[noreturn]] void fail(const char* what, long value = 0) {
  std::printf("error=%s %ld\n", what, value);
  std::fflush(stdout);
  ExitProcess(2);
}

// CPU time of this process, every thread, user and kernel, in seconds.
double process_cpu_seconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) fail("GetProcessTimes");
  const auto seconds = [](const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

// The variables in this process's environment block: GetEnvironmentVariableW walks it.
int environment_variables() {
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return 0;
  int count = 0;
  for (const wchar_t* at = block; *at; at += wcslen(at) + 1) ++count;
  FreeEnvironmentStringsW(block);
  return count;
}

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
  const double cpu_start = process_cpu_seconds();
  int32_t result = dll.init();
  report("init_s", now_seconds() - start);
  report("init_cpu_s", process_cpu_seconds() - cpu_start);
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
  report("environment_variables", environment_variables());
  for (std::size_t u = 0; u < urls.size(); ++u) {
    const wchar_t* url = urls[u].c_str();
    const double first = now_seconds();
    const int32_t verdict = classify_checked(dll, url);
    if (u == 0) report("first_call_us", (now_seconds() - first) * 1e6);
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

// The status export as a UI timer calls it, after a load; a build without it reports
// nothing.
int command_status(const Exports& dll, int calls) {
  if (!dll.status) return 0;
  dll.init();
  webmoat_status status{};
  status.size = sizeof status;
  const double seconds = per_call_median(calls, 21, [&] {
    if (dll.status(&status) != WEBMOAT_OK) fail("status", status.size);
  });
  report("status_us", seconds * 1e6);
  return 0;
}

int command_update(const Exports& dll) {
  time_first_crypto_acquire();
  double start = now_seconds();
  double cpu_start = process_cpu_seconds();
  int32_t result = dll.init();
  report("init_s", now_seconds() - start);
  report("init_cpu_s", process_cpu_seconds() - cpu_start);
  if (result != WEBMOAT_OK) fail("init", result);
  start = now_seconds();
  cpu_start = process_cpu_seconds();
  result = dll.urldb_update();
  report("update_s", now_seconds() - start);
  report("update_cpu_s", process_cpu_seconds() - cpu_start);
  report("update_result", result);
  std::printf("version=%ls\n", read_string(L"version").c_str());
  report("peak_ws_mb", megabytes(memory_counters().PeakWorkingSetSize));
  return result == WEBMOAT_OK ? 0 : 1;
}

// The URLs of a UTF-8 file, one a line.
std::vector<std::wstring> read_urls(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) fail("open URL file");
  std::vector<std::wstring> urls;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const int length = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
    std::wstring url(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), &url[0], length);
    urls.push_back(std::move(url));
  }
  if (urls.empty()) fail("empty URL file");
  return urls;
}

// Every URL once, in file order, then once more: the first pass meets cold caches as a
// host classifying a stream of distinct URLs does.
int command_classify_distinct(const Exports& dll, const std::wstring& file) {
  SetEnvironmentVariableW(L"TEMP", nullptr);
  const std::vector<std::wstring> urls = read_urls(file);
  if (const int32_t result = dll.init(); result != WEBMOAT_OK) fail("init", result);
  report("environment_variables", environment_variables());
  int found = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const double start = now_seconds();
    for (const std::wstring& url : urls) found += classify_checked(dll, url.c_str()) != 1;
    report(pass == 0 ? "distinct_us" : "distinct_again_us", (now_seconds() - start) / urls.size() * 1e6);
  }
  report("distinct_urls", static_cast<double>(urls.size()));
  report("distinct_found", found / 2.0);
  return 0;
}

// The same URLs through this build and others loaded beside it in this one process:
// each build classifies a chunk of the URLs in turn (the order rotating), so that all
// meet the same cache and the same machine at the same moment, which single runs in
// processes of their own do not (their distinct-URL rows move between runs by more
// than two builds differ). The median over `rounds` of each build's time a URL.
int command_classify_in_turn(const Exports& dll, const std::wstring& file, int rounds,
                             const std::vector<std::wstring>& others) {
  SetEnvironmentVariableW(L"TEMP", nullptr);
  const std::vector<std::wstring> urls = read_urls(file);
  std::vector<std::unique_ptr<LoadedDll>> loaded;
  std::vector<const Exports*> builds{&dll};
  for (const std::wstring& path : others) {
    loaded.push_back(std::make_unique<LoadedDll>(path));
    if (!loaded.back()->loaded() || !(*loaded.back())->init || !(*loaded.back())->classify) {
      fail("LoadLibrary", static_cast<long>(GetLastError()));
    }
    builds.push_back(&loaded.back()->exports());
  }
  for (const Exports* build : builds) {
    if (const int32_t result = build->init(); result != WEBMOAT_OK) fail("init", result);
  }
  constexpr std::size_t kChunk = 1000;
  const std::size_t count = builds.size();
  std::vector<std::vector<double>> per_url(count);
  std::vector<long> found(count, 0);
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> spent(count, 0.0);
    for (std::size_t first = 0, chunk = 0; first < urls.size(); first += kChunk, ++chunk) {
      const std::size_t last = std::min(urls.size(), first + kChunk);
      for (std::size_t turn = 0; turn < count; ++turn) {
        const std::size_t b = (turn + chunk + static_cast<std::size_t>(round)) % count;
        const double start = now_seconds();
        for (std::size_t u = first; u < last; ++u) found[b] += classify_checked(*builds[b], urls[u].c_str()) != 1;
        spent[b] += now_seconds() - start;
      }
    }
    for (std::size_t b = 0; b < count; ++b) per_url[b].push_back(spent[b] / urls.size() * 1e6);
  }
  for (std::size_t b = 0; b < count; ++b) {
    std::printf("in_turn%u_us=%.6g\n", static_cast<unsigned>(b), median(per_url[b]));
    std::printf("in_turn%u_found=%.6g\n", static_cast<unsigned>(b), static_cast<double>(found[b]) / rounds);
  }
  return 0;
}

// A miss of about `bytes` characters: the benchmark's miss host and a path of
// two-letter segments.
std::wstring url_of_length(std::size_t bytes) {
  std::wstring url = L"http://www.bench-miss-000000.example/";
  while (url.size() + 3 <= bytes) url += L"ab/";
  while (url.size() < bytes) url += L'c';
  return url;
}

int command_classify_length(const Exports& dll, const std::vector<std::size_t>& lengths) {
  SetEnvironmentVariableW(L"TEMP", nullptr);
  if (const int32_t result = dll.init(); result != WEBMOAT_OK) fail("init", result);
  for (const std::size_t length : lengths) {
    const std::wstring url = url_of_length(length);
    if (classify_checked(dll, url.c_str()) != 1) fail("length URL verdict", static_cast<long>(length));
    const int calls = length > 10000 ? 200 : 5000;
    const double seconds = per_call_median(calls, 11, [&] { classify_checked(dll, url.c_str()); });
    std::printf("length%u_us=%.6g\n", static_cast<unsigned>(length), seconds * 1e6);
  }
  return 0;
}

struct Worker {
  const Exports* dll;
  const std::vector<std::wstring>* urls;
  std::size_t next;
  std::atomic<bool>* stop;
  unsigned long long calls;
};

// The workers' records lie side by side: each thread counts in locals and writes its
// record once at the end, or the counting itself would share cache lines between the
// threads on every call and cap the rate that is being measured.
DWORD WINAPI classify_worker(void* argument) {
  Worker& w = *static_cast<Worker*>(argument);
  const Exports& dll = *w.dll;
  const std::vector<std::wstring>& urls = *w.urls;
  std::size_t next = w.next;
  unsigned long long calls = 0;
  while (!w.stop->load(std::memory_order_relaxed)) {
    classify_checked(dll, urls[next].c_str());
    next = next + 1 == urls.size() ? 0 : next + 1;
    ++calls;
  }
  w.next = next;
  w.calls = calls;
  return 0;
}

// `threads` threads classify the URLs of `urls` in turn, each from its own starting
// point, for `seconds`; the calls of all of them per second.
double calls_per_second(const Exports& dll, const std::vector<std::wstring>& urls, int threads, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<Worker> workers(static_cast<std::size_t>(threads));
  std::vector<HANDLE> handles;
  for (int t = 0; t < threads; ++t) {
    workers[t] = Worker{&dll, &urls, urls.size() * t / threads, &stop, 0};
    HANDLE handle = CreateThread(nullptr, 0, classify_worker, &workers[t], 0, nullptr);
    if (handle == nullptr) fail("CreateThread");
    handles.push_back(handle);
  }
  const double start = now_seconds();
  Sleep(static_cast<DWORD>(seconds * 1000));
  stop = true;
  WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
  const double elapsed = now_seconds() - start;
  unsigned long long calls = 0;
  for (std::size_t t = 0; t < handles.size(); ++t) {
    CloseHandle(handles[t]);
    calls += workers[t].calls;
  }
  return static_cast<double>(calls) / elapsed;
}

int command_classify_threads(const Exports& dll, bool log_on, double seconds, const std::wstring& file,
                             const std::vector<int>& thread_counts) {
  if (!log_on) SetEnvironmentVariableW(L"TEMP", nullptr);
  const std::vector<std::wstring> urls = read_urls(file);
  if (const int32_t result = dll.init(); result != WEBMOAT_OK) fail("init", result);
  const std::wstring path = log_on ? log_path() : std::wstring();
  for (const int threads : thread_counts) {
    if (log_on) DeleteFileW(path.c_str());
    std::printf("threads%d_calls_per_s=%.6g\n", threads, calls_per_second(dll, urls, threads, seconds));
    std::fflush(stdout);
  }
  if (log_on) DeleteFileW(path.c_str());
  return 0;
}

// Installs `feed` beside the stored version 1 as version 2 (an empty signature value).
void install_second_version(const std::wstring& feed) {
  if (!CopyFileW(feed.c_str(), (feed_folder() + L"\\l_2.db").c_str(), FALSE))
    fail("CopyFileW", static_cast<long>(GetLastError()));
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) fail("RegOpenKeyExW");
  set_string(key, L"2_sig", L"");
  RegCloseKey(key);
}

struct Reloader {
  const Exports* dll;
  std::atomic<bool> stop{false};
  int loads = 0;
  int failures = 0;
};

// Loads version 2 and version 1 in turn until stopped.
DWORD WINAPI reload_worker(void* argument) {
  Reloader& r = *static_cast<Reloader*>(argument);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 1;
  while (!r.stop.load()) {
    set_string(key, L"version", r.loads % 2 == 0 ? L"2" : L"1");
    r.failures += r.dll->init() != WEBMOAT_OK;
    ++r.loads;
  }
  set_string(key, L"version", L"1");
  RegCloseKey(key);
  return 0;
}

int command_classify_reload(const Exports& dll, double seconds, const std::wstring& file, const std::wstring& feed2,
                            const std::vector<int>& thread_counts) {
  SetEnvironmentVariableW(L"TEMP", nullptr);
  const std::vector<std::wstring> urls = read_urls(file);
  install_second_version(feed2);
  if (const int32_t result = dll.init(); result != WEBMOAT_OK) fail("init", result);
  Reloader reloader;
  reloader.dll = &dll;
  for (const int threads : thread_counts) {
    reloader.stop = false;
    reloader.loads = 0;
    HANDLE handle = CreateThread(nullptr, 0, reload_worker, &reloader, 0, nullptr);
    if (handle == nullptr) fail("CreateThread");
    const double rate = calls_per_second(dll, urls, threads, seconds);
    reloader.stop = true;
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
    std::printf("reload_threads%d_calls_per_s=%.6g\n", threads, rate);
    std::printf("reload_threads%d_loads=%d\n", threads, reloader.loads);
    std::fflush(stdout);
  }
  if (reloader.failures != 0) fail("a load during the reload rows", reloader.failures);
  return 0;
}

std::vector<int> integers(wchar_t** begin, wchar_t** end) {
  std::vector<int> values;
  for (wchar_t** at = begin; at != end; ++at) values.push_back(_wtoi(*at));
  return values;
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
  if (command == L"status" && argc == 3) return command_status(dll, _wtoi(argv[2]));
  if (command == L"classify-distinct" && argc == 3) return command_classify_distinct(dll, argv[2]);
  if (command == L"classify-in-turn" && argc >= 4) {
    return command_classify_in_turn(dll, argv[2], _wtoi(argv[3]), std::vector<std::wstring>(argv + 4, argv + argc));
  }
  if (command == L"classify-length" && argc >= 3) {
    std::vector<std::size_t> lengths;
    for (const int value : integers(argv + 2, argv + argc)) lengths.push_back(static_cast<std::size_t>(value));
    return command_classify_length(dll, lengths);
  }
  if (command == L"classify-threads" && argc >= 6) {
    return command_classify_threads(dll, std::wstring(argv[2]) == L"on", _wtof(argv[3]), argv[4],
                                    integers(argv + 5, argv + argc));
  }
  if (command == L"classify-reload" && argc >= 6) {
    return command_classify_reload(dll, _wtof(argv[2]), argv[3], argv[4], integers(argv + 5, argv + argc));
  }
  fail("usage");
}
