/*
 * Drives a scriptable HTTP server on the local machine by sending it control requests and reading
 * back text answers. The constructor takes the port from the environment; the calls that talk to
 * the server turn their arguments into a verb, a path and a body for control(), which opens a new
 * WinINet session for that one request. control() also keeps the error text: it clears it at the
 * start and fills it on failure, so error() speaks of the latest call only.
 */
#include "support/test_server.h"

#include <windows.h>
#include <wininet.h>

#include <cstdlib>
#include <vector>

#include "core/handle.h"

namespace webmoat::test {

TestServer::TestServer() {
  if (const char* port = std::getenv("WEBMOAT_TEST_SERVER_PORT")) {
    // Text that is not a number gives 0, which control() treats like a variable that is not set.
    port_ = static_cast<unsigned>(std::strtoul(port, nullptr, 10));
  }
}

std::wstring TestServer::url(const std::string& path) const {
  // The path is widened byte by byte, so it has to be ASCII.
  return L"http://127.0.0.1:" + std::to_wstring(port_) + std::wstring(path.begin(), path.end());
}

bool TestServer::reset() {
  std::string answer;
  return control(L"POST", "/__reset", "", answer);
}

bool TestServer::script(const std::string& json) {
  std::string answer;
  return control(L"POST", "/__script", json, answer);
}

bool TestServer::listen(const std::string& json, std::string& host_port) {
  return control(L"POST", "/__listen", json, host_port);
}

int TestServer::request_count() {
  std::string answer;
  if (!control(L"GET", "/__requests/count", "", answer)) return -1;
  return std::atoi(answer.c_str());
}

bool TestServer::request_head(int index, std::string& head) {
  return control(L"GET", "/__request/" + std::to_string(index), "", head);
}

int TestServer::connections(unsigned port) {
  std::string answer;
  if (!control(L"GET", "/__connections/" + std::to_string(port), "", answer)) return -1;
  return std::atoi(answer.c_str());
}

bool TestServer::control(const wchar_t* verb, const std::string& path, const std::string& body,
                         std::string& answer) {
  error_.clear();
  if (port_ == 0) {
    error_ = "WEBMOAT_TEST_SERVER_PORT is not set: run through run_with_test_server.py";
    return false;
  }
  // Direct access keeps a proxy configured for the user from coming between the test and
  // 127.0.0.1.
  UniqueHinternet internet(
      InternetOpenW(L"webmoat-test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  UniqueHinternet connection(InternetConnectW(internet.get(), L"127.0.0.1",
                                                   static_cast<INTERNET_PORT>(port_), nullptr,
                                                   nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  const std::wstring object(path.begin(), path.end());
  UniqueHinternet request(HttpOpenRequestW(
      connection.get(), verb, object.c_str(), nullptr, nullptr, nullptr,
      INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_AUTO_REDIRECT, 0));
  // WinINet takes the body through a non-const pointer, hence the copy.
  std::vector<char> payload(body.begin(), body.end());
  // Testing the last handle is enough, as each of the three is opened from the one before.
  if (!request || !HttpSendRequestW(request.get(), nullptr, 0, payload.data(),
                                    static_cast<DWORD>(payload.size()))) {
    error_ = "test server control request failed, error " + std::to_string(GetLastError());
    return false;
  }

  DWORD status = 0;
  DWORD size = sizeof status;
  HttpQueryInfoW(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                 nullptr);
  std::string received;
  char buffer[4096];
  DWORD read = 0;
  while (InternetReadFile(request.get(), buffer, sizeof buffer, &read) && read > 0) {
    received.append(buffer, read);
  }
  // `status` starts at 0, so a failed query ends here too. The caller's `answer` is left
  // untouched.
  if (status != 200) {
    error_ = "test server answered " + std::to_string(status) + ": " + received;
    return false;
  }
  answer = received;
  return true;
}

}  // namespace webmoat::test
