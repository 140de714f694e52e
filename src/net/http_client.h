// The HTTP client of the feed updater, on WinINet: one request at a time, a set of
// custom request headers sent with every request, status and response-header queries,
// and a copy of a response body into a file.
//
// Owns the internet handle and the connection and request handles of the current
// request; starting a request closes the previous one. A client is created, used and
// destroyed on one thread. Every wait is bounded: each connection, send and read by the
// time-out, and the whole exchange by a deadline (set_bounds). A send runs on a thread
// of its own so that the client can stop waiting for it even where the platform never
// gives up (under Wine a TLS handshake with a silent peer ignores every time-out, and
// closing the request handle does not end the call).
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/handle.h"

namespace webmoat {

class File;

// Whether a request for `to`, made on the way from `from` (a redirect, or a Location
// handed on), would leave TLS: `from` is https and `to` is plain http. Once a query
// is made over https, nothing it leads to may travel where anyone on the path can
// change it.
bool is_downgrade(const std::wstring& from, const std::wstring& to);

// Where an earlier download of the same body stopped: the bytes its file holds, and the
// validator (an ETag or a Last-Modified date) that the server sent with that body.
struct ResumePoint {
  std::uint64_t offset = 0;
  std::wstring validator;
};

// What a download learnt of the body it saved.
struct BodyReport {
  std::wstring validator;  // the answer's strong ETag, else its Last-Modified; empty when neither
  std::uint64_t size = 0;  // the whole body's size as the server declared it; 0 when it did not
  std::uint64_t have = 0;  // the bytes the file holds at the end
  bool resumed = false;    // the server took up the range: the file was added to, not replaced
  bool answered = false;   // a 200 or 206 answer came: the file was written, or the answer refused
};

class HttpClient {
 public:
  HttpClient();

  // Creates the internet handle (direct connection, no proxy, no cache writes). When
  // that fails the handle stays empty and every later request fails with 1.
  void open(const std::wstring& agent);

  // The first value given for a name is the one sent; later ones are ignored. A name
  // or value holding a line break is refused, so that no text can add header lines
  // of its own.
  void add_header(const std::wstring& name, const std::wstring& value);

  // Each wait on the network lasts at most timeout_ms; once GetTickCount64() reaches
  // deadline, no request starts and no transfer goes on. Until called: the network
  // time-out of the build and no deadline.
  void set_bounds(std::uint32_t timeout_ms, std::uint64_t deadline);

  // Opens, sends and completes one request without a body and stores the status code.
  // 0; 1 when the URL is unusable (not http/https, no host, or a control character
  // once decoded) or the connection or request cannot be opened; 2 when the request
  // cannot be sent or no status code comes back within the time-out; 6 when the
  // deadline has passed before the answer came.
  // On 0 the request stays open for header queries and reading the body.
  Result send_request(const std::wstring& url, const wchar_t* verb, bool follow_redirects,
                      int& status);

  // A POST that does not follow redirects; location receives the "Location" header,
  // resolved against url when it is relative, and keeps its previous content when there
  // is none. 0, 1, 2 or 6.
  Result post(const std::wstring& url, int& status, std::wstring& location);

  // A GET that follows up to 10 redirects (none from https to http) and saves a 200
  // answer's body in the file at path, replacing any file there (never through a
  // reparse point). 0, 1, 2; 3 when the file cannot be created or written; 6 for a
  // status other than 200, a redirect too many or to plain http from https, a declared
  // length past the download bound, or the deadline passing before the answer (no file
  // is created), and for a body that stalls past the time-out or the deadline or goes on
  // past its Content-Length or the bound (the file then holds what came before). A
  // transfer that the server breaks off mid-way still gives 0: the file holds what
  // arrived, and the reader of the file decides.
  // With `resume`, the request asks for the body from resume->offset on, but only while
  // it is the body of resume->validator ("Range" with "If-Range"): a 206 whose range
  // starts there and runs to the end is added to the file, which must hold exactly
  // offset bytes; a 200 replaces the file as above; a 206 of any other range, or of a
  // whole past the bound, is 6 and leaves the file as it was. `report`, when given,
  // says what the body was and how much of it the file holds, also after a 2, 3 or 6.
  Result download_to_file(const std::wstring& url, const std::wstring& path, const ResumePoint* resume = nullptr,
                          BodyReport* report = nullptr);

  // Read a response header of the current request, by WinINet information level or
  // by name. 0, or 6 when the header is absent or cannot be read; value is changed
  // only on 0.
  Result query_header(DWORD level, std::wstring& value);
  Result query_custom_header(const std::wstring& name, std::wstring& value);

  // Sends of this process that a client gave up on and whose thread still runs; while
  // there is one, every request fails with 2 before it is sent. Any thread.
  static long abandoned_sends();

 private:
  void close_request();
  Result follow_redirects(const std::wstring& url, int& status);
  Result send_within_bounds(const wchar_t* verb);
  Result copy_body(File& file, std::uint64_t limit, std::uint64_t& total);
  std::wstring body_validator();
  Result open_body_file(const std::wstring& path, const ResumePoint* resume, BodyReport& report, File& file,
                        std::uint64_t& limit);
  void limit_waits(std::uint32_t milliseconds);
  // The time-out, shortened to what is left before the deadline; 0 once it has passed.
  std::uint32_t wait_limit() const;
  Result query_info(DWORD level, const std::wstring& name, std::wstring& value);

  // Declared parent first: members are destroyed in reverse order, so the request
  // closes before its connection and both before the internet handle.
  UniqueHinternet internet_;
  UniqueHinternet connection_;
  UniqueHinternet request_;
  // Ordered by plain code-unit comparison of the names, the order they are sent in.
  std::map<std::wstring, std::wstring> headers_;
  // Sent after those with the requests of one download only (its range).
  std::vector<std::pair<std::wstring, std::wstring>> download_headers_;
  std::uint32_t timeout_ms_;
  std::uint64_t deadline_ = UINT64_MAX;
  std::uint64_t max_body_bytes_;
};

}  // namespace webmoat
