// The HTTP client of the feed updater, on WinINet: one request at a time, a set of
// custom request headers sent with every request, status and response-header queries,
// and a copy of a response body into a file.
//
// Owns the internet handle and the connection and request handles of the current
// request; starting a request closes the previous one. A client is created, used and
// destroyed on one thread. Every call blocks with the platform's default time-outs.
#pragma once

#include <windows.h>

#include <map>
#include <string>

#include "core/result.h"
#include "core/handle.h"

namespace webmoat {

class HttpClient {
 public:
  // Creates the internet handle (direct connection, no proxy, no cache writes). When
  // that fails the handle stays empty and every later request fails with 1.
  void open(const std::wstring& agent);

  // The first value given for a name is the one sent; later ones are ignored. A name
  // or value holding a line break is refused, so that no text can add header lines
  // of its own.
  void add_header(const std::wstring& name, const std::wstring& value);
  void add_supports_patches_header();

  // Opens, sends and completes one request without a body and stores the status code.
  // 0; 1 when the URL is unusable (not http/https, no host, or a control character
  // once decoded) or the connection or request cannot be opened; 2 when the request
  // cannot be sent or no status code comes back.
  // On 0 the request stays open for header queries and reading the body.
  Result send_request(const std::wstring& url, const wchar_t* verb, bool follow_redirects,
                      int& status);

  // A POST that does not follow redirects; location receives the "Location" header
  // and keeps its previous content when there is none. 0, 1 or 2.
  Result post(const std::wstring& url, int& status, std::wstring& location);

  // A GET that follows up to 10 redirects and saves a 200 answer's body in the file at
  // path, replacing any file there. 0, 1, 2; 3 when the file cannot be created; 6 for a
  // status other than 200, or a redirect too many (no file is created). A transfer that breaks off mid-way
  // still gives 0: the file holds what arrived, and the reader of the file decides.
  Result download_to_file(const std::wstring& url, const std::wstring& path);

  // Read a response header of the current request, by WinINet information level or
  // by name. 0, or 6 when the header is absent or cannot be read; value is changed
  // only on 0.
  Result query_header(DWORD level, std::wstring& value);
  Result query_custom_header(const std::wstring& name, std::wstring& value);

 private:
  void close_request();
  Result follow_redirects(const std::wstring& url, int& status);
  Result query_info(DWORD level, const std::wstring& name, std::wstring& value);

  // Declared parent first: members are destroyed in reverse order, so the request
  // closes before its connection and both before the internet handle.
  UniqueHinternet internet_;
  UniqueHinternet connection_;
  UniqueHinternet request_;
  // Ordered by plain code-unit comparison of the names, the order they are sent in.
  std::map<std::wstring, std::wstring> headers_;
};

}  // namespace webmoat
