#!/usr/bin/env python3
"""Scriptable HTTP server for the test programs.

It answers every request with the next scripted response, records each request head
exactly as it came over the wire, and can misbehave on demand (any status, missing or
huge headers, a wrong Content-Length, a body that stops mid-way, a slow answer, an
answer that never comes, a body that stalls or trickles). Test
programs script it over HTTP through control endpoints under /__ , which are never
recorded and never consume a scripted response.

Control endpoints (request bodies are JSON, answers are plain text unless noted):
  POST /__reset            forget the script, the records and the extra listeners
  POST /__script           append responses to the script: one object or a list
  POST /__listen           open an extra listener: {"host": H, "port": P, "mode": M}
                           host "auto" (default) is 127.X.Y.1 derived from the main
                           port, so that servers running side by side never collide;
                           mode "http" (default), "raw" (records the first bytes the
                           client sends, answers nothing, closes) or "silent" (reads
                           and answers nothing until the client hangs up, for at most
                           SILENT_LIMIT seconds, or "hold" seconds when given, then
                           closes the connection). Answer "HOST:PORT";
                           409 with the reason when the address cannot be bound.
  GET  /__requests         every record, as JSON
  GET  /__requests/count   the number of records
  GET  /__request/N        the raw bytes of record N (the request head for HTTP, the
                           first bytes received for a raw listener); negative N counts
                           from the end; 404 when there is none
  GET  /__connections/P    connections accepted so far by the listener on port P

A scripted response is an object; every key is optional:
  status        status code (200)
  reason        reason phrase (the standard one)
  headers       list of [name, value], sent in this order; a value is a string, in
                which "{base}" becomes http://HOST:PORT of the listener that got the
                request, or {"fill": "a", "size": N} for N copies of a character
  body          text (UTF-8); or body_hex: hex digits; or body_size: N bytes whose
                byte i is i % 251
  content_length  the Content-Length to declare (default: the body's length,
                unless headers already hold one); null sends none and closes the
                connection after the body
  truncate_at   send only this many bytes of the body, then close the connection
  delay         seconds to wait before answering
  hold          seconds of silence instead of an answer; ends early when the client
                hangs up; then the connection closes without a byte sent
  hold_after_headers  seconds of silence after the status line and headers (the body
                is never sent); ends early when the client hangs up, then closes
  trickle       seconds between the body's bytes, sent one at a time
  endless       true: after the headers, a body that never ends (bytes i % 251, as fast
                as the client takes them) until the client hangs up, for at most
                SILENT_LIMIT seconds; with content_length null nothing declares its end
  close         true: answer with "Connection: close" and close
  method, path  the response is used only for a request with this method / this
                path (the target without its query); the first matching response
                in the script is taken
  repeat        true: the response stays in the script after use

A request that no scripted response matches gets a 404.
"""

import argparse
import base64
import json
import os
import select
import signal
import socket
import socketserver
import sys
import threading
import time
from http import HTTPStatus

MAX_LINE = 1 << 20  # one request line or header line
MAX_HEAD = 4 << 20  # the whole request head
RAW_IDLE_SECONDS = 0.5
RAW_LIMIT = 16384
SILENT_LIMIT = 120  # the longest a stall lasts, so that no test leaves a thread for ever
POLL_SECONDS = 0.05  # how soon a listener notices that it is to stop


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.script = []
        self.records = []
        self.connections = {}
        self.listeners = {}  # port -> Listener, the main one included
        self.main_port = 0

    def count_connection(self, port):
        with self.lock:
            self.connections[port] = self.connections.get(port, 0) + 1

    def record(self, entry):
        with self.lock:
            entry["index"] = len(self.records)
            self.records.append(entry)

    def take_response(self, method, path):
        with self.lock:
            for i, response in enumerate(self.script):
                if response.get("method", method) != method:
                    continue
                if response.get("path", path) != path:
                    continue
                if not response.get("repeat"):
                    del self.script[i]
                return response
        return None


STATE = State()


def log(message):
    sys.stderr.write("http-test-server: %s\n" % message)
    sys.stderr.flush()


def body_of(response):
    if "body_hex" in response:
        return bytes.fromhex(response["body_hex"])
    if "body_size" in response:
        return bytes(i % 251 for i in range(int(response["body_size"])))
    return str(response.get("body", "")).encode("utf-8")


def header_value(value, base):
    if isinstance(value, dict):
        return str(value.get("fill", "a"))[:1] * int(value.get("size", 0))
    return str(value).replace("{base}", base)


def hold_silence(connection, seconds):
    """Waits up to `seconds` while answering nothing; False when the client hung up."""
    end = time.monotonic() + min(float(seconds), SILENT_LIMIT)
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return True
        readable, _, _ = select.select([connection], [], [], min(left, POLL_SECONDS * 4))
        if readable:
            try:
                if not connection.recv(RAW_LIMIT):
                    return False
            except (ConnectionError, socket.timeout, OSError):
                return False


def reason_of(status):
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Status"


class HttpHandler(socketserver.StreamRequestHandler):
    """HTTP/1.1 with keep-alive; parses by hand so that nothing is normalised."""

    def handle(self):
        port = self.server.server_address[1]
        STATE.count_connection(port)
        try:
            while self.handle_one(port):
                pass
        except (ConnectionError, socket.timeout):
            pass

    def read_head(self):
        head = b""
        while True:
            line = self.rfile.readline(MAX_LINE + 1)
            if not line:
                return None
            if len(line) > MAX_LINE or len(head) + len(line) > MAX_HEAD:
                raise ConnectionError("request head too long")
            if not head and line in (b"\r\n", b"\n"):
                continue  # stray line end between requests
            head += line
            if line in (b"\r\n", b"\n"):
                return head

    def read_body(self, header_lines):
        length = 0
        for line in header_lines:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip() or 0)
        return self.rfile.read(length) if length > 0 else b""

    def handle_one(self, port):
        head = self.read_head()
        if head is None:
            return False
        text = head.decode("latin-1")
        lines = text.split("\r\n") if "\r\n" in text else text.split("\n")
        request_line, header_lines = lines[0], [l for l in lines[1:] if l]
        parts = request_line.split(" ")
        record = {
            "kind": "http", "listener_port": port, "request_line": request_line,
            "header_lines": header_lines, "head": base64.b64encode(head).decode("ascii"),
        }
        if len(parts) != 3:
            STATE.record(record)  # kept: a test may be looking for exactly this
            self.send(400, [], b"bad request line\n", close=True)
            return False
        method, target, version = parts
        body = self.read_body(header_lines)
        path = target.split("?", 1)[0]
        client_closes = any(l.lower().replace(" ", "") == "connection:close" for l in header_lines)

        if path.startswith("/__"):
            status, answer, content_type = control(method, path, body)
            self.send(status, [("Content-Type", content_type)], answer, close=client_closes)
            return not client_closes

        record.update(method=method, target=target, version=version, body_hex=body.hex())
        STATE.record(record)
        response = STATE.take_response(method, path)
        if response is None:
            log("%s %s: no scripted response" % (method, target))
            self.send(404, [], b"no scripted response\n", close=client_closes)
            return not client_closes
        return self.answer(response, port) and not client_closes

    def base_url(self):
        host, port = self.connection.getsockname()[:2]
        return "http://%s:%d" % (host, port)

    def answer(self, response, port):
        time.sleep(float(response.get("delay", 0)))
        if "hold" in response:
            hold_silence(self.connection, response["hold"])
            return False
        status = int(response.get("status", 200))
        reason = str(response.get("reason", reason_of(status)))
        base = self.base_url()
        headers = [(str(n), header_value(v, base)) for n, v in response.get("headers", [])]
        body = body_of(response)
        close = bool(response.get("close"))
        length = response.get("content_length", len(body))
        if length is None:
            close = True
        elif not any(n.lower() == "content-length" for n, _ in headers):
            headers.append(("Content-Length", str(int(length))))
        truncate_at = response.get("truncate_at")
        if truncate_at is not None:
            body = body[: int(truncate_at)]
            close = True
        if "hold_after_headers" in response:
            self.send(status, headers, b"", reason=reason)
            hold_silence(self.connection, response["hold_after_headers"])
            return False
        if response.get("endless"):
            self.send(status, headers, b"", close=True, reason=reason)
            block = bytes(i % 251 for i in range(65536))
            end = time.monotonic() + SILENT_LIMIT
            try:
                while time.monotonic() < end:
                    self.wfile.write(block)
                    self.wfile.flush()
            except (ConnectionError, OSError):
                pass
            return False
        if "trickle" in response:
            self.send(status, headers, b"", close=close, reason=reason)
            for i in range(len(body)):
                time.sleep(float(response["trickle"]))
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
            return not close
        self.send(status, headers, body, close=close, reason=reason)
        return not close

    def send(self, status, headers, body, close=False, reason=None):
        lines = ["HTTP/1.1 %d %s" % (status, reason or reason_of(status))]
        names = [n.lower() for n, _ in headers]
        if "content-length" not in names and not close:
            headers = headers + [("Content-Length", str(len(body)))]
        if close:
            headers = headers + [("Connection", "close")]
        lines += ["%s: %s" % (n, v) for n, v in headers]
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        self.wfile.flush()


class RawHandler(socketserver.BaseRequestHandler):
    """Takes whatever the client sends first (a TLS hello, say) and hangs up."""

    def handle(self):
        port = self.server.server_address[1]
        STATE.count_connection(port)
        received = b""
        self.request.settimeout(RAW_IDLE_SECONDS)
        try:
            while len(received) < RAW_LIMIT:
                chunk = self.request.recv(RAW_LIMIT - len(received))
                if not chunk:
                    break
                received += chunk
        except (socket.timeout, ConnectionError):
            pass
        STATE.record({"kind": "raw", "listener_port": port,
                      "head": base64.b64encode(received).decode("ascii")})


class SilentHandler(socketserver.BaseRequestHandler):
    """Takes the connection and whatever comes over it, and answers nothing."""

    def handle(self):
        port = self.server.server_address[1]
        STATE.count_connection(port)
        hold_silence(self.request, getattr(self.server, "hold", SILENT_LIMIT))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


class Listener:
    def __init__(self, host, port, mode, hold=SILENT_LIMIT):
        handler = {"raw": RawHandler, "silent": SilentHandler}.get(mode, HttpHandler)
        self.server = Server((host, port), handler)
        self.server.hold = hold
        self.thread = threading.Thread(target=self.server.serve_forever, args=(POLL_SECONDS,),
                                       daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def auto_host():
    port = STATE.main_port
    return "127.%d.%d.1" % (port >> 8, port & 0xFF)


def open_listener(spec):
    host = spec.get("host", "auto")
    if host == "auto":
        host = auto_host()
    port = int(spec.get("port", 0))
    mode = spec.get("mode", "http")
    if mode not in ("http", "raw", "silent"):
        return 400, "unknown mode %r\n" % mode
    try:
        listener = Listener(host, port, mode, float(spec.get("hold", SILENT_LIMIT)))
    except OSError as error:
        return 409, "cannot listen on %s:%d: %s\n" % (host, port, error.strerror or error)
    with STATE.lock:
        STATE.listeners[listener.port] = listener
    return 200, "%s:%d" % (host, listener.port)


def control(method, path, body):
    """Returns (status, answer bytes, content type)."""
    text = "text/plain"
    try:
        if method == "POST" and path == "/__reset":
            with STATE.lock:
                STATE.script.clear()
                STATE.records.clear()
                extra = [l for p, l in STATE.listeners.items() if p != STATE.main_port]
                STATE.listeners = {p: l for p, l in STATE.listeners.items()
                                   if p == STATE.main_port}
            for listener in extra:
                listener.stop()
            return 200, b"ok", text
        if method == "POST" and path == "/__script":
            responses = json.loads(body.decode("utf-8") or "[]")
            if isinstance(responses, dict):
                responses = [responses]
            if not all(isinstance(r, dict) for r in responses):
                return 400, b"a script is an object or a list of objects\n", text
            with STATE.lock:
                STATE.script.extend(responses)
            return 200, b"ok", text
        if method == "POST" and path == "/__listen":
            status, answer = open_listener(json.loads(body.decode("utf-8") or "{}"))
            return status, answer.encode("utf-8"), text
        if method == "GET" and path == "/__requests":
            with STATE.lock:
                answer = json.dumps(STATE.records, indent=1)
            return 200, answer.encode("utf-8"), "application/json"
        if method == "GET" and path == "/__requests/count":
            with STATE.lock:
                return 200, str(len(STATE.records)).encode("ascii"), text
        if method == "GET" and path.startswith("/__request/"):
            index = int(path[len("/__request/"):])
            with STATE.lock:
                if not -len(STATE.records) <= index < len(STATE.records):
                    return 404, b"no such record\n", text
                raw = base64.b64decode(STATE.records[index]["head"])
            return 200, raw, "application/octet-stream"
        if method == "GET" and path.startswith("/__connections/"):
            port = int(path[len("/__connections/"):])
            with STATE.lock:
                return 200, str(STATE.connections.get(port, 0)).encode("ascii"), text
    except (ValueError, TypeError) as error:
        return 400, ("bad control request: %s\n" % error).encode("utf-8"), text
    return 404, b"unknown control endpoint\n", text


def write_port_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w") as f:
        f.write("%d\n" % port)
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1", help="address of the main listener")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--port-file", help="write the port here once listening")
    args = parser.parse_args()
    # Handlers first: whoever sees the port file may signal at once.
    stop = threading.Event()
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: stop.set())

    try:
        main_listener = Listener(args.host, args.port, "http")
    except OSError as error:
        sys.exit("http-test-server: cannot listen on %s:%d: %s"
                 % (args.host, args.port, error.strerror or error))
    STATE.main_port = main_listener.port
    STATE.listeners[main_listener.port] = main_listener
    if args.port_file:
        write_port_file(args.port_file, main_listener.port)
    print(main_listener.port, flush=True)

    while not stop.wait(0.5):
        pass
    with STATE.lock:
        listeners = list(STATE.listeners.values())
    for listener in listeners:
        listener.stop()


if __name__ == "__main__":
    main()
