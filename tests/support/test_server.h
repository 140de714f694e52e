// Client side of the scriptable HTTP test server (tests/support/http_test_server.py),
// for test programs that CTest starts through run_with_test_server.py: that driver
// puts the server's port in WEBMOAT_TEST_SERVER_PORT. The control calls use WinINet
// directly, never the HttpClient under test. One thread at a time.
#pragma once

#include <string>

namespace webmoat::test {

class TestServer {
 public:
  // Reads the port from the environment; port() is 0 when it is not set.
  TestServer();

  unsigned port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::wstring url(const std::string& path) const;

  // Each returns false (and fills error()) when the server refuses or cannot be reached.
  bool reset();
  // One response object or a JSON list of them (format in http_test_server.py).
  bool script(const std::string& json);
  // Opens an extra listener; host_port receives "HOST:PORT".
  bool listen(const std::string& json, std::string& host_port);
  // Records so far, -1 on failure.
  int request_count();
  // The raw request head (or raw bytes) of record index; negative counts from the end.
  bool request_head(int index, std::string& head);
  // Connections accepted by the listener on that port, -1 on failure.
  int connections(unsigned port);

  const std::string& error() const { return error_; }

 private:
  bool control(const wchar_t* verb, const std::string& path, const std::string& body,
               std::string& answer);

  unsigned port_ = 0;
  std::string error_;
};

}  // namespace webmoat::test
