// webmoat-cli: a command-line host for webmoat.dll. It loads the DLL from its own
// folder (or WEBMOAT_DLL) with LoadLibrary and calls the exports by name.
//
// Everything it writes goes out as UTF-8 (as UTF-16 to a console), so a URL comes back
// exactly as it was given whatever the ANSI code page. The arguments are checked in
// full before the DLL is loaded: a usage error runs nothing.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "api/webmoat.h"
#include "core/product.h"

namespace {

const wchar_t kUsage[] =
    L"usage: webmoat-cli COMMAND [OPTIONS] [ARGS]\n"
    L"       webmoat-cli --version | --help | /? | help [COMMAND]\n"
    L"       webmoat-cli COMMAND --help     that command's help\n"
    L"\n"
    L"  init                       load the stored feed\n"
    L"  update [--background]      fetch and install a newer feed (or wait for another\n"
    L"                             process to do so, and reload)\n"
    L"  set-server URL             store the feed server URL (http:// or https:// only)\n"
    L"  interval-support on|off    honour the server's update interval or not\n"
    L"  classify [--json] [URL...] classify URLs; without URLs, read them from standard\n"
    L"                             input, one per line (UTF-8), each answer written as\n"
    L"                             soon as its line is read (at a console, Ctrl-Z then\n"
    L"                             Enter ends the input)\n"
    L"  status [--json]            server, installed version and its sequence, update times\n"
    L"                             (ISO 8601, UTC), interval, feed loaded\n"
    L"  hoverlens                  whether Hoverlens is enabled\n"
    L"\n"
    L"  --json writes one JSON object per line. \"--\" ends the options (for a URL that\n"
    L"  begins with \"-\"). Output is UTF-8.\n"
    L"\n"
    L"Loads webmoat.dll from this program's folder, or from the path in WEBMOAT_DLL.\n"
    L"\n"
    L"Exit status:\n"
    L"  0-11  the library's result code (webmoat.h; 0 is success):\n"
    L"        init, status: loading the stored feed (4: no feed installed yet)\n"
    L"        update: the update (9: another update is going on)\n"
    L"        classify: the first URL that could not be classified (8: no feed loaded)\n"
    L"        set-server, interval-support: storing the setting\n"
    L"        hoverlens: always 0; the answer is printed\n"
    L"  64    usage: unknown command or option, missing or extra argument, a server\n"
    L"        URL that is not http:// or https://; nothing was run\n"
    L"  69    webmoat.dll cannot be loaded or lacks an export\n";

// Both exit codes lie above 0-11, the range the usage text gives to library results, so a script
// can tell "nothing was run" from a result.
const int kExitUsage = 64;
const int kExitUnavailable = 69;

// One of the standard handles: a console gets UTF-16, anything else UTF-8 bytes.
// Each write goes straight to the handle, so a reader of a pipe sees every line at once.
class Output {
 public:
  // GetConsoleMode succeeds only on a console handle, so its failure marks a pipe or a file; the
  // mode itself is not used.
  explicit Output(DWORD which) : handle_(GetStdHandle(which)) {
    DWORD mode = 0;
    console_ = GetConsoleMode(handle_, &mode) != 0;
  }
  void write(const std::wstring& text) const {
    DWORD written = 0;
    if (console_) {
      WriteConsoleW(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      return;
    }
    const std::string bytes = to_utf8(text);
    WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }

  // The first conversion has no buffer and only returns the length, the second fills the string.
  // Empty text leaves early because WideCharToMultiByte fails on a size of 0. As the size is
  // passed explicitly, no terminating NUL is counted: "é" is one UTF-16 unit and gives a length of
  // 2.
  static std::string to_utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, &bytes[0], length, nullptr, nullptr);
    return bytes;
  }

 private:
  HANDLE handle_;
  bool console_ = false;
};

// Built on first use and kept for the life of the process, so the console test runs once per
// handle.
const Output& out() {
  static const Output output(STD_OUTPUT_HANDLE);
  return output;
}
const Output& err() {
  static const Output output(STD_ERROR_HANDLE);
  return output;
}

// Each char becomes one wchar_t with no decoding, so this suits ASCII text only.
std::wstring widen(const char* ascii) { return std::wstring(ascii, ascii + std::strlen(ascii)); }

// "error N: the system's text for it", in the system's language, with `insert` for the
// "%1" that some texts hold; the number alone when the system has no text for it.
// The inserts are put in here rather than by FormatMessageW, which would read as many
// arguments as a text names.
std::wstring error_text(DWORD error, const std::wstring& insert) {
  wchar_t text[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                512, nullptr);
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' ' ||
                        text[length - 1] == L'.'))
    --length;
  const std::wstring number = L"error " + std::to_wstring(error);
  if (length == 0) return number;
  std::wstring message(text, length);
  const std::size_t at = message.find(L"%1");
  if (at != std::wstring::npos) message.replace(at, 2, insert);
  return number + L": " + message;
}

// Standard input, line by line: UTF-8 (a leading byte order mark skipped) from a pipe or
// a file, UTF-16 from a console. Reads only what is there, so answers keep pace with
// a writer that sends one line at a time.
class LineInput {
 public:
  LineInput() : handle_(GetStdHandle(STD_INPUT_HANDLE)) {
    DWORD mode = 0;
    console_ = GetConsoleMode(handle_, &mode) != 0;
  }

  bool next(std::wstring& line) {
    for (;;) {
      const std::size_t end = console_ ? wide_.find(L'\n') : bytes_.find('\n');
      if (end != std::string::npos || ended_) return take(end, line) && !ends_console_input(line);
      ended_ = !fill();
    }
  }

 private:
  // A failed read and a read of nothing both count as the end of input: a pipe whose writer has
  // closed reports an error rather than zero bytes.
  bool fill() {
    DWORD got = 0;
    if (console_) {
      wchar_t chunk[4096];
      if (!ReadConsoleW(handle_, chunk, 4096, &got, nullptr) || got == 0) return false;
      wide_.append(chunk, got);
      return true;
    }
    char chunk[65536];
    if (!ReadFile(handle_, chunk, sizeof chunk, &got, nullptr) || got == 0) return false;
    bytes_.append(chunk, got);
    // The check waits for three buffered bytes, since a pipe may deliver the mark in pieces. Once
    // it has been made, the mark is not looked for again.
    if (first_ && bytes_.size() >= 3) {
      if (bytes_.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes_.erase(0, 3);
      first_ = false;
    }
    return true;
  }

  // The text before `end` (or all that is left at the end of input), without a CR.
  bool take(std::size_t end, std::wstring& line) {
    if (console_) {
      // This is the end of input, not an empty line: an empty line still has its newline, so it
      // passes here and comes out as empty text.
      if (end == std::wstring::npos && wide_.empty()) return false;
      line = wide_.substr(0, end);
      wide_.erase(0, end == std::wstring::npos ? end : end + 1);
    } else {
      if (end == std::string::npos && bytes_.empty()) return false;
      // Decoding waits until the line is complete, so a character whose bytes were split between
      // two reads is whole again. Cutting at the byte '\n' is sound because that byte never occurs
      // inside a longer UTF-8 sequence.
      line = from_utf8(bytes_.substr(0, end));
      // The newline goes together with the line. For "a\r\nb" `end` is 2: the line is "a\r", three
      // bytes are erased and "b" stays for the next call; the CR is dropped below. With npos as
      // the count, everything is erased.
      bytes_.erase(0, end == std::string::npos ? end : end + 1);
    }
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    return true;
  }

  // A console has no end of input of its own: Ctrl-Z at the start of a line, then
  // Enter, is how a user at a Windows console says it (as cmd.exe and the C runtime
  // take it). A pipe or a file ends by itself, and its bytes are passed on as they are.
  bool ends_console_input(const std::wstring& line) {
    if (!console_ || line.empty() || line[0] != L'\x1a') return false;
    ended_ = true;
    wide_.clear();
    return true;
  }

  // Mirrors Output::to_utf8, with the same two passes. With no flags set, malformed bytes do not
  // fail the conversion but turn into replacement characters.
  static std::wstring from_utf8(const std::string& bytes) {
    if (bytes.empty()) return std::wstring();
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, &text[0], length);
    return text;
  }

  HANDLE handle_;
  bool console_ = false;
  bool ended_ = false;
  bool first_ = true;
  std::string bytes_;
  std::wstring wide_;
};

std::wstring json_string(const std::wstring& text) {
  std::wstring quoted = L"\"";
  for (const wchar_t c : text) {
    if (c == L'"' || c == L'\\') {
      quoted += L'\\';
      quoted += c;
    } else if (c < 0x20) {
      // An escape takes six characters and a NUL, so eight are enough.
      wchar_t escape[8];
      std::swprintf(escape, 8, L"\\u%04x", static_cast<unsigned>(c));
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + L"\"";
}

std::wstring padded(const wchar_t* name) {
  std::wstring text(name);
  text.resize(14 > text.size() ? 14 : text.size() + 1, L' ');
  return text;
}

struct Library {
  HMODULE module = nullptr;
  // `Fn` must be the type that belongs to the named export: the cast checks nothing, and a wrong
  // pair would compile and then break the call. A missing export ends the process here, so callers
  // can use the returned pointer without a null test.
  template <typename Fn>
  Fn get(const char* name) const {
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (!fn) {
      err().write(L"webmoat-cli: webmoat.dll has no export " + widen(name) + L"\n");
      std::exit(kExitUnavailable);
    }
    return fn;
  }
};

// Hands the result back unchanged, so that callers can report and return the exit status in one
// statement. Success prints nothing.
int report(const wchar_t* what, int32_t result) {
  if (result != WEBMOAT_OK) {
    err().write(std::wstring(L"webmoat-cli: ") + what + L" failed: result " + std::to_wstring(result) + L" (" +
                widen(webmoat_result_text(result)) + L")\n");
  }
  return result;
}

const wchar_t* verdict_words(int32_t verdict) {
  switch (verdict) {
    case WEBMOAT_VERDICT_NO_ENTRY: return L"no entry";
    case WEBMOAT_VERDICT_CLASS_2: return L"class 2";
    case WEBMOAT_VERDICT_CLASS_3: return L"class 3";
    case WEBMOAT_VERDICT_CLASS_4: return L"class 4";
    // A value outside the four above still gets words, so callers never receive a null pointer.
    default: return L"unknown verdict";
  }
}

std::wstring dll_path() {
  wchar_t value[MAX_PATH];
  // One comparison covers both failures, because the subtraction is unsigned. A variable that is
  // missing gives 0, and 0 - 1 wraps to the largest DWORD, which is not below 259. A value too
  // long for the buffer gives the size it needs, at least 261, so 260 is not below 259 either. The
  // longest value that fits has 259 characters, and 258 passes.
  if (GetEnvironmentVariableW(L"WEBMOAT_DLL", value, MAX_PATH) - 1 < MAX_PATH - 1) return value;
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self);
  // The cut keeps the last backslash, so the name can be appended directly. A full path also makes
  // LoadLibraryW take this very file instead of searching the DLL search path.
  return path.substr(0, path.find_last_of(L'\\') + 1) + L"webmoat.dll";
}

// The file version of a module's version resource as "major.minor.patch", or empty.
std::wstring file_version(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return std::wstring();
  std::vector<char> block(size);
  // VerQueryValueW points this into `block`, so it is valid only as long as the vector lives; the
  // numbers are copied into the returned string before that ends.
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
      !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || length < sizeof *info)
    return std::wstring();
  // Each DWORD holds two 16-bit parts, the higher one first. With dwFileVersionMS 0x00010002 and
  // dwFileVersionLS 0x00030004 the result is "1.2.3"; the fourth part, 4, is left out.
  return std::to_wstring(HIWORD(info->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(info->dwFileVersionMS)) +
         L"." + std::to_wstring(HIWORD(info->dwFileVersionLS));
}

// Reads the version resources from the files and does not load the DLL, so the version can be
// shown even for a DLL that would fail to load. A missing resource is printed as such and is no
// error; a missing DLL file is.
int version() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring own = file_version(self);
  out().write(L"webmoat-cli " + (own.empty() ? L"(no version resource)" : own) + L"\n");
  const std::wstring path = dll_path();
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    err().write(L"webmoat-cli: no webmoat.dll at " + path + L"\n");
    return kExitUnavailable;
  }
  const std::wstring dll = file_version(path);
  out().write(L"webmoat.dll " + (dll.empty() ? L"(no version resource)" : dll) + L" (" + path + L")\n");
  return 0;
}

// The settings key the library uses: below the product named in the registry (in the
// 32-bit view, as the library of either architecture reads it), or the default. Read
// without the library, which would log the read.
std::wstring settings_key() {
  wchar_t product[256];
  DWORD size = sizeof product;
  // After a failure the buffer holds nothing usable, so it is made an empty string before
  // product_or_default reads it.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, webmoat::kProductKey, webmoat::kProductNameValue,
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, product, &size) != ERROR_SUCCESS)
    product[0] = L'\0';
  return webmoat::settings_path_of(webmoat::product_or_default(product));
}

// A server URL as shown: user information (a password, say) becomes "***".
std::wstring shown_url(const std::wstring& url) {
  const std::size_t scheme = url.find(L"://");
  if (scheme == std::wstring::npos) return url;
  const std::size_t host = scheme + 3;
  const std::size_t at = url.find(L'@', host);
  if (at == std::wstring::npos || at > url.find_first_of(L"/?#", host)) return url;
  return url.substr(0, host) + L"***" + url.substr(at);
}

// Seconds since 1970 UTC as ISO 8601 ("2027-01-05T04:03:14Z"); empty for 0.
std::wstring iso_time(int64_t seconds) {
  if (seconds <= 0) return std::wstring();
  ULARGE_INTEGER units;
  units.QuadPart = static_cast<unsigned long long>(seconds) * 10000000ULL + 116444736000000000ULL;
  const FILETIME file_time{units.LowPart, units.HighPart};
  SYSTEMTIME time{};
  if (!FileTimeToSystemTime(&file_time, &time)) return std::wstring();
  wchar_t text[32];
  std::swprintf(text, 32, L"%04u-%02u-%02uT%02u:%02u:%02uZ", time.wYear, time.wMonth, time.wDay, time.wHour,
                time.wMinute, time.wSecond);
  return text;
}

// A text value as the library reads it: whatever type it was stored with, its bytes as
// UTF-16 up to the first NUL, nothing expanded. False when it is missing.
bool text_value(const std::wstring& key, const wchar_t* name, std::wstring& text) {
  DWORD size = 0;
  const DWORD flags = RRF_RT_ANY | RRF_NOEXPAND;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, flags, nullptr, nullptr, &size) != ERROR_SUCCESS) return false;
  // The two spare units leave room for a NUL that RegGetValueW may add and for an odd byte count.
  // "1.2" stored with its NUL takes 8 bytes, so 4 + 2 = 6 units are reserved; the second call
  // reports 8 bytes again, `stored` is 4, and the search stops at the NUL at index 3, which gives
  // "1.2".
  std::vector<wchar_t> chars(size / sizeof(wchar_t) + 2, L'\0');
  size = static_cast<DWORD>(chars.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, flags, nullptr, chars.data(), &size) != ERROR_SUCCESS)
    return false;
  // The size comes from the second call, as the value may have changed since the first. The
  // minimum keeps the search inside the buffer.
  const std::size_t stored = std::min<std::size_t>(size / sizeof(wchar_t), chars.size());
  text.assign(chars.data(), std::find(chars.data(), chars.data() + stored, L'\0'));
  return true;
}

// The library's status after a load: what it reports of the table, the installed
// version and the update times, with the settings it reads itself (the server and the
// interval), which the status does not carry.
int status(const Library& dll, bool json) {
  const std::wstring key = settings_key();
  std::wstring server;
  const bool has_server = text_value(key, L"url", server) && !server.empty();
  DWORD interval = 0;
  DWORD size = sizeof interval;
  const bool has_interval = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"interval", RRF_RT_REG_DWORD, nullptr,
                                         &interval, &size) == ERROR_SUCCESS;
  const int32_t init = dll.get<qora_webmoat_init_fn>("qora_webmoat_init")();
  webmoat_status state{};
  state.size = sizeof state;
  dll.get<qora_webmoat_status_fn>("qora_webmoat_status")(&state);
  const std::wstring installed = state.installed_version;
  const std::wstring last = iso_time(state.last_update);
  const std::wstring confirmed = iso_time(state.last_confirmed);
  const std::wstring next = iso_time(state.next_update);
  const bool has_sequence = state.sequence != 0;
  if (json) {
    auto optional = [](bool present, const std::wstring& value) { return present ? json_string(value) : L"null"; };
    out().write(L"{\"settings\":" + json_string(key) + L",\"server\":" + optional(has_server, shown_url(server)) +
                L",\"version\":" + optional(!installed.empty(), installed) + L",\"sequence\":" +
                (has_sequence ? std::to_wstring(state.sequence) : L"null") + L",\"signed\":" +
                (state.is_signed ? L"true" : L"false") + L",\"entries\":" + std::to_wstring(state.table_entries) +
                L",\"lastUpdate\":" + optional(!last.empty(), last) + L",\"lastConfirmed\":" +
                optional(!confirmed.empty(), confirmed) + L",\"nextUpdate\":" + optional(!next.empty(), next) +
                L",\"interval\":" + (has_interval ? std::to_wstring(interval) : L"null") + L",\"init\":" +
                std::to_wstring(init) + L",\"feedLoaded\":" + (state.table_loaded ? L"true" : L"false") + L"}\n");
    return init;
  }
  out().write(padded(L"settings") + key + L"\n");
  out().write(padded(L"server") + (has_server ? shown_url(server) : L"(not set: the build's default)") + L"\n");
  out().write(padded(L"version") + (installed.empty() ? L"(none installed)" : installed) + L"\n");
  out().write(padded(L"sequence") +
              (has_sequence ? std::to_wstring(state.sequence) + (state.is_signed ? L" (signed)" : L" (unsigned)")
                            : L"(no statement)") +
              L"\n");
  out().write(padded(L"lastUpdate") + (last.empty() ? L"(none)" : last) + L"\n");
  out().write(padded(L"lastConfirmed") + (confirmed.empty() ? L"(none)" : confirmed) + L"\n");
  out().write(padded(L"nextUpdate") + (next.empty() ? L"(none)" : next) + L"\n");
  out().write(padded(L"interval") +
              (has_interval ? std::to_wstring(interval) + L" minutes" : L"(not set: 1440 minutes)") + L"\n");
  out().write(padded(L"feed") +
              (state.table_loaded ? L"loaded, " + std::to_wstring(state.table_entries) + L" entries" : L"not loaded") +
              L"\n");
  return init;
}

// What a foreground update did, as its status tells it: "installed 43 (patch from 42)",
// "current at 43", "refused version 44: unsigned: ..."; a failure names the server.
int report_update(const Library& dll, int32_t result) {
  webmoat_status state{};
  state.size = sizeof state;
  dll.get<qora_webmoat_status_fn>("qora_webmoat_status")(&state);
  const std::wstring installed = state.installed_version;
  const std::wstring previous = state.previous_version;
  switch (state.last_outcome) {
    case WEBMOAT_OUTCOME_INSTALLED_FULL:
      out().write(L"installed " + installed + L" (full download)\n");
      break;
    case WEBMOAT_OUTCOME_INSTALLED_PATCH:
      out().write(L"installed " + installed + L" (patch from " + previous + L")\n");
      break;
    case WEBMOAT_OUTCOME_CURRENT:
      out().write(L"current at " + installed + L"\n");
      break;
    case WEBMOAT_OUTCOME_REFUSED:
      err().write(L"webmoat-cli: refused version " + std::wstring(state.offered_version) + L": " +
                  std::wstring(state.last_cause) + L"\n");
      break;
    default:
      break;
  }
  if (result != WEBMOAT_OK && state.last_outcome != WEBMOAT_OUTCOME_REFUSED) {
    std::wstring server;
    const bool has_server = text_value(settings_key(), L"url", server) && !server.empty();
    report(L"update", result);
    err().write(L"webmoat-cli: the feed server: " + (has_server ? shown_url(server) : L"the build's default") + L"\n");
  }
  return result;
}

int classify(const Library& dll, const std::vector<std::wstring>& urls, bool json) {
  const int32_t init = dll.get<qora_webmoat_init_fn>("qora_webmoat_init")();
  if (init != WEBMOAT_OK) report(L"init", init);
  auto classify_fn = dll.get<qora_webmoat_classify_fn>("qora_webmoat_classify");
  int32_t first_failure = WEBMOAT_OK;
  auto one = [&](const std::wstring& url) {
    int32_t verdict = 0;
    const int32_t result = classify_fn(url.c_str(), &verdict);
    if (result != WEBMOAT_OK && first_failure == WEBMOAT_OK) first_failure = result;
    const std::wstring text = widen(webmoat_result_text(result));
    if (json) {
      out().write(L"{\"url\":" + json_string(url) + L",\"result\":" + std::to_wstring(result) +
                  (result == WEBMOAT_OK ? L",\"verdict\":" + std::to_wstring(verdict)
                                        : L",\"error\":" + json_string(text)) +
                  L"}\n");
    } else {
      out().write(url + L"\t" +
                  (result == WEBMOAT_OK ? verdict_words(verdict)
                                        : L"result " + std::to_wstring(result) + L" (" + text + L")") +
                  L"\n");
    }
  };
  if (!urls.empty()) {
    for (const std::wstring& url : urls) one(url);
    return first_failure;
  }
  LineInput input;
  std::wstring line;
  while (input.next(line)) {
    // The library reads a URL up to its first NUL: such a line would be answered for
    // another URL than the one it shows.
    if (line.find(L'\0') != std::wstring::npos) {
      err().write(L"webmoat-cli: classify: refusing a line that holds a NUL character\n");
      if (first_failure == WEBMOAT_OK) first_failure = WEBMOAT_ERROR_INVALID_ARGUMENT;
      continue;
    }
    if (!line.empty()) one(line);
  }
  return first_failure;
}

int update(const Library& dll, bool background) {
  const int32_t init = dll.get<qora_webmoat_init_fn>("qora_webmoat_init")();
  if (init != WEBMOAT_OK && init != WEBMOAT_ERROR_STREAM) report(L"init", init);
  if (!background) return report_update(dll, dll.get<qora_webmoat_urldb_update_fn>("qora_webmoat_urldb_update")());
  static int32_t outcome = WEBMOAT_ERROR_GENERAL;
  WEBMOAT_COMPLETION_CALLBACK done = [](int32_t result, void*) { outcome = result; };
  const int32_t started =
      dll.get<qora_webmoat_urldb_update_async_fn>("qora_webmoat_urldb_update_async")(done, nullptr);
  if (started != WEBMOAT_OK) return report(L"update --background", started);
  const int32_t waited = dll.get<qora_webmoat_urldb_update_wait_fn>("qora_webmoat_urldb_update_wait")();
  if (waited != WEBMOAT_OK) return report(L"update wait", waited);
  return report(L"background update", outcome);
}

bool starts_with_nocase(const std::wstring& text, const wchar_t* prefix) {
  const std::size_t length = std::wcslen(prefix);
  return text.size() >= length && _wcsnicmp(text.c_str(), prefix, length) == 0;
}

// An http:// or https:// URL with a host, and no blank or control character anywhere.
bool is_http_url(const std::wstring& url) {
  // The length of the matched prefix serves both as the answer and as the place where the host
  // starts; 0 means neither scheme.
  const std::size_t scheme = starts_with_nocase(url, L"http://") ? 7 : starts_with_nocase(url, L"https://") ? 8 : 0;
  if (scheme == 0) return false;
  for (const wchar_t c : url) {
    if (c <= L' ' || c == 0x7f) return false;
  }
  std::wstring host = url.substr(scheme, url.find_first_of(L"/?#", scheme) - scheme);
  host = host.substr(host.find_last_of(L'@') + 1);
  return !host.empty() && host[0] != L':';
}

// A command line split into the command, its options and its other arguments.
struct Request {
  std::wstring command;
  std::vector<std::wstring> options;
  std::vector<std::wstring> arguments;
  bool has(const wchar_t* option) const {
    for (const std::wstring& given : options) {
      if (given == option) return true;
    }
    return false;
  }
};

struct CommandRule {
  const wchar_t* name;
  std::vector<std::wstring> options;
  std::size_t min_arguments;
  std::size_t max_arguments;  // SIZE_MAX: any number
  const wchar_t* synopsis;    // the arguments, as "COMMAND --help" shows them
  const wchar_t* help;        // what it does
  const wchar_t* status;      // what its result code is
};

const std::vector<CommandRule>& command_rules() {
  static const std::vector<CommandRule> rules = {
      {L"init", {}, 0, 0, L"",
       L"Loads the stored feed into the library (qora_webmoat_init).\n",
       L"the load's result code (webmoat.h): 0 loaded, 4 no feed installed yet"},
      {L"update", {L"--background"}, 0, 0, L" [--background]",
       L"Asks the feed server for a newer feed and installs it\n"
       L"(qora_webmoat_urldb_update). With --background it installs nothing itself: it\n"
       L"waits for another process of this user to install one, then reloads\n"
       L"(qora_webmoat_urldb_update_async).\n",
       L"the update's result code (webmoat.h): 0 done or current, 9 another\n"
       L"        update is going on"},
      {L"set-server", {}, 1, 1, L" URL",
       L"Stores the feed server URL (http:// or https:// only) that later updates ask\n"
       L"(qora_webmoat_set_feed_server_url).\n",
       L"always 0: the library does not report whether the store worked"},
      {L"interval-support", {}, 1, 1, L" on|off",
       L"Whether updates honour the interval the feed server sends; read at the next\n"
       L"initialisation (qora_webmoat_update_interval_support).\n",
       L"storing the setting's result code (webmoat.h): 0 stored, 7 the settings\n"
       L"        key cannot be opened or written"},
      {L"classify", {L"--json"}, 0, SIZE_MAX, L" [--json] [URL...]",
       L"Classifies each URL: no entry, or class 2, 3 or 4 (qora_webmoat_classify).\n"
       L"Without URLs it reads them from standard input, one per line (UTF-8), and\n"
       L"writes each answer as soon as its line is read; at a console, Ctrl-Z then Enter\n"
       L"ends the input. --json writes one JSON object per line: url, result, and\n"
       L"verdict or error. \"--\" ends the options (for a URL that begins with \"-\").\n",
       L"the result code (webmoat.h) of the first URL that could not be\n"
       L"        classified (8: no feed loaded), else 0"},
      {L"status", {L"--json"}, 0, 0, L" [--json]",
       L"Shows the settings key, the installed version, the last and the next update,\n"
       L"the interval and whether a feed is loaded. --json writes one JSON object.\n",
       L"the load's result code (webmoat.h): 0 loaded, 4 no feed installed yet"},
      {L"hoverlens", {}, 0, 0, L"",
       L"Whether Hoverlens is enabled (qora_webmoat_hoverlens_is_enabled).\n",
       L"always 0: the answer is printed"},
  };
  return rules;
}

const CommandRule* find_rule(const std::wstring& command) {
  for (const CommandRule& rule : command_rules()) {
    if (command == rule.name) return &rule;
  }
  return nullptr;
}

std::wstring command_help(const CommandRule& rule) {
  return std::wstring(L"usage: webmoat-cli ") + rule.name + rule.synopsis + L"\n\n" + rule.help +
         L"\nExit status:\n  0-11  " + rule.status + L"\n"
         L"  64    usage: unknown option, missing or extra argument; nothing was run\n"
         L"  69    webmoat.dll cannot be loaded or lacks an export\n";
}

bool asks_for_help(const std::wstring& arg) { return arg == L"--help" || arg == L"-h" || arg == L"/?"; }

// Empty when the request is well formed; otherwise what is wrong with it.
std::wstring check(const Request& request) {
  const CommandRule* rule = find_rule(request.command);
  if (!rule) return L"unknown command '" + request.command + L"'";
  for (const std::wstring& option : request.options) {
    bool known = false;
    for (const std::wstring& allowed : rule->options) known = known || option == allowed;
    if (!known) return L"unknown option '" + option + L"' for " + request.command;
  }
  const std::size_t count = request.arguments.size();
  if (count < rule->min_arguments) return request.command + L": missing argument";
  if (count > rule->max_arguments) return request.command + L": unexpected argument '" + request.arguments.back() + L"'";
  if (request.command == L"set-server" && !is_http_url(request.arguments[0]))
    return L"set-server: not an http:// or https:// URL: '" + request.arguments[0] + L"'";
  if (request.command == L"interval-support" && request.arguments[0] != L"on" && request.arguments[0] != L"off")
    return L"interval-support takes on or off, not '" + request.arguments[0] + L"'";
  return std::wstring();
}

int run(const Library& dll, const Request& request) {
  const std::wstring& command = request.command;
  if (command == L"init") return report(L"init", dll.get<qora_webmoat_init_fn>("qora_webmoat_init")());
  if (command == L"update") return update(dll, request.has(L"--background"));
  if (command == L"set-server") {
    return report(L"set-server", dll.get<qora_webmoat_set_feed_server_url_fn>("qora_webmoat_set_feed_server_url")(
                                     request.arguments[0].c_str()));
  }
  if (command == L"interval-support") {
    // Every argument other than "on" means off here; check() has let only the two words through.
    return report(L"interval-support", dll.get<qora_webmoat_update_interval_support_fn>(
                                           "qora_webmoat_update_interval_support")(request.arguments[0] == L"on"));
  }
  if (command == L"classify") return classify(dll, request.arguments, request.has(L"--json"));
  if (command == L"status") return status(dll, request.has(L"--json"));
  // Reached for hoverlens alone, as check() has refused names outside the table and the others
  // have returned above. The answer is a yes or no, not a result code, so it is printed and does
  // not become the exit status.
  const int32_t answer = dll.get<qora_webmoat_hoverlens_is_enabled_fn>("qora_webmoat_hoverlens_is_enabled")();
  out().write(std::wstring(L"hoverlens ") + (answer ? L"enabled" : L"disabled") + L" (" + std::to_wstring(answer) +
              L")\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    err().write(kUsage);
    return kExitUsage;
  }
  Request request;
  request.command = argv[1];
  if (request.command == L"help" && argc > 2) {
    const CommandRule* rule = find_rule(argv[2]);
    if (!rule || argc > 3) {
      err().write(L"webmoat-cli: help takes one command of those webmoat-cli --help lists\n");
      return kExitUsage;
    }
    out().write(command_help(*rule));
    return 0;
  }
  if (request.command == L"help") {
    out().write(kUsage);
    return 0;
  }
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (!options_end && asks_for_help(arg)) {
      const CommandRule* rule = i > 1 ? find_rule(request.command) : nullptr;
      out().write(rule ? command_help(*rule) : kUsage);
      return 0;
    }
    if (i == 1) continue;
    if (!options_end && arg == L"--") {
      options_end = true;
    } else if (!options_end && arg.size() > 1 && arg[0] == L'-') {
      request.options.push_back(arg);
    } else {
      request.arguments.push_back(arg);
    }
  }
  if (request.command == L"--version") {
    if (argc > 2) {
      err().write(L"webmoat-cli: --version takes no arguments\n");
      return kExitUsage;
    }
    return version();
  }
  const std::wstring problem = check(request);
  if (!problem.empty()) {
    err().write(L"webmoat-cli: " + problem + L"\n(webmoat-cli --help lists the commands)\n");
    return kExitUsage;
  }
  const std::wstring path = dll_path();
  Library dll{LoadLibraryW(path.c_str())};
  if (!dll.module) {
    // Read before anything else runs: the first use of err() asks for the console mode,
    // which sets the last error when standard error is no console.
    const DWORD error = GetLastError();
    err().write(L"webmoat-cli: cannot load " + path + L" (" + error_text(error, path) + L")\n");
    return kExitUnavailable;
  }
  return run(dll, request);
}
