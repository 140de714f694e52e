#include "net/http_client.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include "core/files.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/network_bounds.h"
#include "core/thread.h"

namespace webmoat {
namespace {

// The body moves through a 512-byte buffer, at most 511 bytes per read.
constexpr DWORD kTransferBufferSize = 512;
constexpr DWORD kTransferReadSize = 511;
// Redirects a download follows at most (as many as WinHTTP follows by default). The
// platform's own following has no limit under Wine: a server that redirects a download
// to itself would hold the update, and with it the update lock, for ever.
constexpr int kMaxRedirects = 10;

// One HttpSendRequestW on a thread of its own, shared by the client and that thread;
// whichever lets go last deletes it. The thread pins the module (start_pinned_thread),
// so that a call the client gave up on can still return into this code after the host
// unloaded the DLL.
struct PendingSend {
  enum State : long { kRunning, kFinished, kAbandoned };
  explicit PendingSend(HINTERNET handle) : request(handle) {}
  HINTERNET request;
  BOOL sent = FALSE;
  DWORD error = 0;  // GetLastError of a failed send, which only the sending thread sees
  std::atomic<long> owners{2};
  std::atomic<long> state{kRunning};
};

// Sends the client gave up on whose thread still runs, in this process. Under Wine a
// TLS handshake with a silent peer ignores every time-out and outlives its closed handle,
// so each such send keeps a thread (and the module) until the peer hangs up: while one
// lives, no other send starts, so that a server that never answers costs one thread.
std::atomic<long> g_abandoned_sends{0};

void let_go(PendingSend* send) {
  if (--send->owners == 0) delete send;
}

// The client counts the send before marking it, the thread uncounts it once it finds it
// marked: the count is right whichever comes first.
void abandon(PendingSend* send) {
  ++g_abandoned_sends;
  if (send->state.exchange(PendingSend::kAbandoned) == PendingSend::kFinished) --g_abandoned_sends;
  let_go(send);
}

DWORD WINAPI send_on_own_thread(void* parameter) {
  auto* send = static_cast<PendingSend*>(parameter);
  send->sent = HttpSendRequestW(send->request, nullptr, 0, nullptr, 0);
  if (!send->sent) send->error = GetLastError();
  if (send->state.exchange(PendingSend::kFinished) == PendingSend::kAbandoned) --g_abandoned_sends;
  let_go(send);
  return 0;
}

// A read that failed because nothing arrived in time: WinINet's own code, or the socket
// error that Wine hands through.
// A Content-Length value: decimal digits only, at most 2^63.
bool parse_length(const std::wstring& text, std::uint64_t& length) {
  if (text.empty() || text.size() > 18) return false;
  std::uint64_t value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  length = value;
  return true;
}

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t whole = 0;
};

// "bytes FIRST-LAST/WHOLE" with FIRST <= LAST < WHOLE; nothing else (no "*", no spaces).
bool parse_content_range(const std::wstring& text, ContentRange& range) {
  const std::wstring unit = L"bytes ";
  if (text.compare(0, unit.size(), unit) != 0) return false;
  const std::size_t dash = text.find(L'-', unit.size());
  const std::size_t slash = text.find(L'/', unit.size());
  if (dash == std::wstring::npos || slash == std::wstring::npos || dash > slash) return false;
  if (!parse_length(text.substr(unit.size(), dash - unit.size()), range.first) ||
      !parse_length(text.substr(dash + 1, slash - dash - 1), range.last) ||
      !parse_length(text.substr(slash + 1), range.whole)) {
    return false;
  }
  return range.first <= range.last && range.last < range.whole;
}

bool is_time_out(DWORD error) { return error == ERROR_INTERNET_TIMEOUT || error == WSAETIMEDOUT; }

// Where a URL sends its request: the parts that InternetConnectW and HttpOpenRequestW need.
struct RequestTarget {
  std::wstring host;
  std::wstring object;  // path, "/" when empty, then the query and fragment part
  INTERNET_PORT port = 0;
  bool secure = false;
};

bool has_line_break(const std::wstring& text) {
  return text.find_first_of(L"\r\n") != std::wstring::npos;
}

bool has_control_character(const std::wstring& text) {
  return std::any_of(text.begin(), text.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; });
}

// 0, or 1 when the URL cannot be split, has no scheme or host, is not http/https, or
// decodes to a control character.
Result crack_url(const std::wstring& url, RequestTarget& target) {
  // Each part is at most as long as the whole URL.
  const DWORD part_length = static_cast<DWORD>(url.size() + 1);
  std::vector<wchar_t> scheme(part_length), host(part_length), path(part_length),
      extra(part_length);

  URL_COMPONENTSW parts = {};
  parts.dwStructSize = sizeof parts;
  parts.lpszScheme = scheme.data();
  parts.dwSchemeLength = part_length;
  parts.nScheme = static_cast<INTERNET_SCHEME>(-1);
  parts.lpszHostName = host.data();
  parts.dwHostNameLength = part_length;
  parts.nPort = 0;
  parts.lpszUrlPath = path.data();
  parts.dwUrlPathLength = part_length;
  parts.lpszExtraInfo = extra.data();
  parts.dwExtraInfoLength = part_length;
  if (!InternetCrackUrlW(url.c_str(), 0, ICU_DECODE, &parts)) return WEBMOAT_ERROR_GENERAL;
  if (parts.dwSchemeLength == 0 || parts.dwHostNameLength == 0) return WEBMOAT_ERROR_GENERAL;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return WEBMOAT_ERROR_GENERAL;
  }

  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(host.data(), parts.dwHostNameLength);
  target.object.assign(path.data(), parts.dwUrlPathLength);
  if (target.object.empty()) target.object = L"/";
  target.object.append(extra.data(), parts.dwExtraInfoLength);
  // Decoding can turn "%0D%0A" into a real line break, which would split the request
  // line and let a URL (a server's Location, say) write header lines of its own.
  if (has_control_character(target.host) || has_control_character(target.object)) {
    return WEBMOAT_ERROR_GENERAL;
  }
  target.port = parts.nPort != 0 ? parts.nPort
                : target.secure  ? INTERNET_DEFAULT_HTTPS_PORT
                                 : INTERNET_DEFAULT_HTTP_PORT;
  return WEBMOAT_OK;
}

// The decimal number at the start of a status text; 0 when it starts with no digit.
int parse_status(const std::wstring& text) {
  int status = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') break;
    if (status > (INT_MAX - 9) / 10) break;  // no real status is that long
    status = status * 10 + (c - L'0');
  }
  return status;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL a redirect names: its Location, which may be relative, resolved against the
// URL that was asked for. False when they do not combine.
bool resolve_location(const std::wstring& base, const std::wstring& location, std::wstring& target) {
  DWORD length = static_cast<DWORD>(base.size() + location.size() + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<wchar_t> combined(length + 1, L'\0');
    if (InternetCombineUrlW(base.c_str(), location.c_str(), combined.data(), &length, ICU_NO_ENCODE)) {
      target.assign(combined.data(), length);
      return true;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  }
  return false;
}

// The scheme a URL would be requested with, as the request itself would crack it.
INTERNET_SCHEME scheme_of(const std::wstring& url) {
  URL_COMPONENTSW parts = {};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = 1;  // asks for the scheme without a buffer of its own
  if (!InternetCrackUrlW(url.c_str(), 0, 0, &parts)) return INTERNET_SCHEME_UNKNOWN;
  return parts.nScheme;
}

}  // namespace

bool is_downgrade(const std::wstring& from, const std::wstring& to) {
  return scheme_of(from) == INTERNET_SCHEME_HTTPS && scheme_of(to) == INTERNET_SCHEME_HTTP;
}

HttpClient::HttpClient()
    : timeout_ms_(network_bounds().timeout_ms), max_body_bytes_(network_bounds().max_download_bytes) {}

long HttpClient::abandoned_sends() { return g_abandoned_sends.load(); }

void HttpClient::open(const std::wstring& agent) {
  internet_.reset(InternetOpenW(agent.c_str(), INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr,
                                INTERNET_FLAG_NO_CACHE_WRITE));
}

void HttpClient::add_header(const std::wstring& name, const std::wstring& value) {
  if (has_line_break(name) || has_line_break(value)) return;
  headers_.emplace(name, value);
}

void HttpClient::set_bounds(std::uint32_t timeout_ms, std::uint64_t deadline) {
  timeout_ms_ = timeout_ms;
  deadline_ = deadline;
}

std::uint32_t HttpClient::wait_limit() const {
  const std::uint64_t now = GetTickCount64();
  if (now >= deadline_) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(timeout_ms_, deadline_ - now));
}

// The platform's own bounds: honoured for connecting, sending and reading on a plain
// connection (under Wine only when set on the connection or request handle, not on the
// internet handle).
void HttpClient::limit_waits(std::uint32_t milliseconds) {
  DWORD value = milliseconds;
  for (const DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                             INTERNET_OPTION_RECEIVE_TIMEOUT}) {
    InternetSetOptionW(request_.get(), option, &value, sizeof value);
  }
}

void HttpClient::close_request() {
  request_.reset();
  connection_.reset();
}

Result HttpClient::send_request(const std::wstring& url, const wchar_t* verb,
                                bool follow_redirects, int& status) {
  close_request();
  if (wait_limit() == 0) return WEBMOAT_ERROR_HTTP_RESPONSE;

  RequestTarget target;
  if (const Result result = crack_url(url, target); result != WEBMOAT_OK) return result;

  connection_.reset(InternetConnectW(internet_.get(), target.host.c_str(), target.port, nullptr,
                                     nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection_) return WEBMOAT_ERROR_GENERAL;

  DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE;
  if (target.secure) flags |= INTERNET_FLAG_SECURE;
  if (!follow_redirects) flags |= INTERNET_FLAG_NO_AUTO_REDIRECT;
  request_.reset(HttpOpenRequestW(connection_.get(), verb, target.object.c_str(), nullptr,
                                  nullptr, nullptr, flags, 0));
  if (!request_) {
    connection_.reset();
    return WEBMOAT_ERROR_GENERAL;
  }

  for (const auto& [name, value] : download_headers_) {
    const std::wstring line = name + L": " + value;
    HttpAddRequestHeadersW(request_.get(), line.c_str(), static_cast<DWORD>(line.size()), HTTP_ADDREQ_FLAG_ADD);
  }
  for (const auto& [name, value] : headers_) {
    const std::wstring line = name + L": " + value;
    HttpAddRequestHeadersW(request_.get(), line.c_str(), static_cast<DWORD>(line.size()),
                           HTTP_ADDREQ_FLAG_ADD);
  }

  if (const Result sent = send_within_bounds(verb); sent != WEBMOAT_OK) {
    close_request();
    return sent;
  }
  std::wstring status_text;
  if (query_header(HTTP_QUERY_STATUS_CODE, status_text) != WEBMOAT_OK) {
    close_request();
    return WEBMOAT_ERROR_HTTP_REQUEST;
  }
  status = parse_status(status_text);
  return WEBMOAT_OK;
}

// Sends the current request (never with a body) and waits for its answer's head for at
// most the wait limit: 0, 2 when it fails or the time-out ends the wait, 6 when the
// deadline does. A send the platform does not end in time is abandoned: the request
// handle is closed (which ends the call on Windows) and its thread ends by itself. While
// an abandoned send still runs, nothing is sent: 2 at once.
Result HttpClient::send_within_bounds(const wchar_t* verb) {
  const std::uint32_t limit = wait_limit();
  if (limit == 0) return WEBMOAT_ERROR_HTTP_RESPONSE;
  if (abandoned_sends() > 0) {
    log_message(L"---WEBMOAT---HttpClient::send_request refused: a send given up on still runs");
    return WEBMOAT_ERROR_HTTP_REQUEST;
  }
  limit_waits(limit);
  const Result late = limit < timeout_ms_ ? WEBMOAT_ERROR_HTTP_RESPONSE : WEBMOAT_ERROR_HTTP_REQUEST;

  auto* send = new PendingSend(request_.get());
  const UniqueHandle thread = start_pinned_thread(&send_on_own_thread, send);
  if (!thread) {
    delete send;
    return WEBMOAT_ERROR_HTTP_REQUEST;
  }
  if (WaitForSingleObject(thread.get(), limit) != WAIT_OBJECT_0) {
    request_.reset();
    abandon(send);
    return late;
  }
  const bool sent = send->sent;
  const DWORD error = send->error;
  let_go(send);
  if (sent) return WEBMOAT_OK;
  // The WinINet error names the cause, which the result code does not: a certificate
  // from an unknown issuer (12045), for another name (12038), out of date (12037), a
  // refused connection (12029).
  log_key_int(std::wstring(L"---WEBMOAT---HttpClient::send_request ") + verb + L" HttpSendRequestW error",
              static_cast<std::int32_t>(error));
  return wait_limit() == 0 ? WEBMOAT_ERROR_HTTP_RESPONSE : WEBMOAT_ERROR_HTTP_REQUEST;
}

Result HttpClient::post(const std::wstring& url, int& status, std::wstring& location) {
  if (const Result result = send_request(url, L"POST", false, status); result != WEBMOAT_OK) {
    return result;
  }
  std::wstring named;
  if (query_header(HTTP_QUERY_LOCATION, named) != WEBMOAT_OK) return WEBMOAT_OK;  // location keeps its content
  // A relative Location means a place on the server that was asked; one that does not
  // combine with the URL is handed on as it came, and the download refuses it.
  if (!resolve_location(url, named, location)) location = named;
  return WEBMOAT_OK;
}

Result HttpClient::download_to_file(const std::wstring& url, const std::wstring& path, const ResumePoint* resume,
                                    BodyReport* report) {
  BodyReport seen;
  if (resume && resume->offset > 0 && !resume->validator.empty() && !has_line_break(resume->validator)) {
    download_headers_ = {{L"Range", L"bytes=" + std::to_wstring(resume->offset) + L"-"},
                         {L"If-Range", resume->validator}};
  } else {
    resume = nullptr;
  }
  int status = 0;
  const Result answered = follow_redirects(url, status);
  download_headers_.clear();
  if (answered != WEBMOAT_OK) return answered;
  if (status != 200 && !(status == 206 && resume)) {
    close_request();
    if (report) report->answered = true;
    return WEBMOAT_ERROR_HTTP_RESPONSE;
  }
  seen.answered = true;
  File file;
  std::uint64_t limit = 0;
  Result result = open_body_file(path, status == 206 ? resume : nullptr, seen, file, limit);
  if (result == WEBMOAT_OK) {
    std::uint64_t copied = 0;
    result = copy_body(file, limit, copied);
    seen.have += copied;
  } else {
    close_request();
  }
  if (report) *report = std::move(seen);
  return result;
}

// The file a 200 or a 206 answer's body goes to, and how many bytes of body it may still
// take: 0, 3 when the file cannot be opened, 6 when the answer's lengths do not fit.
Result HttpClient::open_body_file(const std::wstring& path, const ResumePoint* resume, BodyReport& report, File& file,
                                  std::uint64_t& limit) {
  // The body may hold no more than it declares, nor more than the bound.
  limit = max_body_bytes_;
  std::wstring declared;
  std::uint64_t length = 0;
  const bool has_length = query_header(HTTP_QUERY_CONTENT_LENGTH, declared) == WEBMOAT_OK && parse_length(declared, length);
  if (has_length) limit = std::min(limit, length);
  report.validator = body_validator();
  if (resume) {
    // "bytes FIRST-LAST/WHOLE": the rest of the very body the file holds the start of.
    std::wstring range;
    ContentRange parsed;
    if (query_header(HTTP_QUERY_CONTENT_RANGE, range) != WEBMOAT_OK || !parse_content_range(range, parsed) ||
        parsed.first != resume->offset || parsed.last + 1 != parsed.whole || parsed.whole > max_body_bytes_ ||
        (has_length && length != parsed.whole - parsed.first)) {
      log_key_value(L"---WEBMOAT---HttpClient::download_to_file refusing a range that does not continue the file",
                    range);
      return WEBMOAT_ERROR_HTTP_RESPONSE;
    }
    std::uint64_t held = 0;
    if (file.open_to_append(path) != WEBMOAT_OK || file.size(held) != WEBMOAT_OK || held != resume->offset) {
      return WEBMOAT_ERROR_FILE;
    }
    if (report.validator.empty()) report.validator = resume->validator;
    report.size = parsed.whole;
    report.have = held;
    report.resumed = true;
    limit = parsed.whole - parsed.first;
    return WEBMOAT_OK;
  }
  if (has_length && length > max_body_bytes_) {
    log_key_int(L"---WEBMOAT---HttpClient::download_to_file refusing a body larger than the bound, MiB",
                static_cast<std::int32_t>(std::min<std::uint64_t>(length >> 20, INT32_MAX)));
    return WEBMOAT_ERROR_HTTP_RESPONSE;
  }
  if (has_length) report.size = length;
  return file.create_to_write(path, true) == WEBMOAT_OK ? WEBMOAT_OK : WEBMOAT_ERROR_FILE;
}

// What names this very body to a later request: a strong ETag, which "If-Range" may
// carry, else the Last-Modified date; empty when the answer has neither.
std::wstring HttpClient::body_validator() {
  std::wstring tag;
  if (query_header(HTTP_QUERY_ETAG, tag) == WEBMOAT_OK && tag.size() >= 2 && tag.front() == L'"' &&
      tag.back() == L'"' && !has_control_character(tag)) {
    return tag;
  }
  std::wstring modified;
  if (query_header(HTTP_QUERY_LAST_MODIFIED, modified) == WEBMOAT_OK && !modified.empty() &&
      !has_control_character(modified)) {
    return modified;
  }
  return std::wstring();
}

// 0 when the body has ended; a server that breaks it off also gives 0, and whoever
// reads the file back finds out whether it is whole. 3 when a write fails (a full disk).
// 6 when the server's answer is at fault: the body stalls past the time-out or the
// deadline, or goes on past `limit` bytes (its Content-Length, or the bound).
Result HttpClient::copy_body(File& file, std::uint64_t limit, std::uint64_t& total) {
  std::vector<char> buffer(kTransferBufferSize, 0);
  total = 0;
  for (;;) {
    const std::uint32_t wait = wait_limit();
    if (wait == 0) return WEBMOAT_ERROR_HTTP_RESPONSE;
    if (wait < timeout_ms_) limit_waits(wait);  // the deadline is nearer than one time-out
    // A read waits until its whole size has arrived, however slowly it comes; asking
    // first what is there makes each read return with what has arrived, so that the
    // deadline is looked at again between the server's pieces.
    DWORD available = 0;
    if (!InternetQueryDataAvailable(request_.get(), &available, 0, 0)) {
      return is_time_out(GetLastError()) ? WEBMOAT_ERROR_HTTP_RESPONSE : WEBMOAT_OK;
    }
    DWORD read = 0;
    if (available == 0 ||
        !InternetReadFile(request_.get(), buffer.data(), std::min(available, kTransferReadSize), &read)) {
      return WEBMOAT_OK;
    }
    if (read == 0) return WEBMOAT_OK;
    if (total + read > limit) {
      log_key_int(L"---WEBMOAT---HttpClient::download_to_file body longer than declared or than the bound, MiB",
                  static_cast<std::int32_t>(std::min<std::uint64_t>(limit >> 20, INT32_MAX)));
      return WEBMOAT_ERROR_HTTP_RESPONSE;
    }
    if (file.write(buffer.data(), read) != WEBMOAT_OK) return WEBMOAT_ERROR_FILE;
    total += read;
  }
}

// GETs `url`, following up to kMaxRedirects redirects; the last answer stays open. 0, 1
// or 2 as send_request; 6 for one redirect too many or one without a usable Location.
Result HttpClient::follow_redirects(const std::wstring& url, int& status) {
  std::wstring target = url;
  for (int hop = 0;; ++hop) {
    if (const Result result = send_request(target, L"GET", false, status); result != WEBMOAT_OK) return result;
    if (!is_redirect(status)) return WEBMOAT_OK;
    std::wstring location;
    std::wstring next;
    if (hop == kMaxRedirects || query_header(HTTP_QUERY_LOCATION, location) != WEBMOAT_OK ||
        !resolve_location(target, location, next)) {
      close_request();
      return WEBMOAT_ERROR_HTTP_RESPONSE;
    }
    if (is_downgrade(target, next)) {
      log_key_url(L"---WEBMOAT---HttpClient::download_to_file refusing a redirect from https to http", next);
      close_request();
      return WEBMOAT_ERROR_HTTP_RESPONSE;
    }
    target = std::move(next);
  }
}

Result HttpClient::query_header(DWORD level, std::wstring& value) {
  return query_info(level, std::wstring(), value);
}

Result HttpClient::query_custom_header(const std::wstring& name, std::wstring& value) {
  if (name.empty()) return WEBMOAT_ERROR_HTTP_RESPONSE;
  return query_info(HTTP_QUERY_CUSTOM, name, value);
}

// Under HTTP_QUERY_CUSTOM the platform reads the header name from the buffer, so the
// name stays at the buffer's start each time the buffer grows.
Result HttpClient::query_info(DWORD level, const std::wstring& name, std::wstring& value) {
  std::vector<wchar_t> buffer(name.begin(), name.end());
  if (!buffer.empty()) buffer.push_back(L'\0');
  for (;;) {
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (HttpQueryInfoW(request_.get(), level, buffer.empty() ? nullptr : buffer.data(), &bytes,
                       nullptr)) {
      const std::size_t chars = std::min<std::size_t>(bytes / sizeof(wchar_t), buffer.size());
      value.assign(buffer.data(), chars);
      return WEBMOAT_OK;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return WEBMOAT_ERROR_HTTP_RESPONSE;
    const std::size_t needed = (bytes + sizeof(wchar_t) - 1) / sizeof(wchar_t);
    // A platform that asks for no more room than it had would make this loop forever.
    if (needed <= buffer.size()) return WEBMOAT_ERROR_HTTP_RESPONSE;
    buffer.assign(name.begin(), name.end());
    buffer.resize(needed, L'\0');
  }
}

}  // namespace webmoat
