#!/usr/bin/env python3
"""An RFC 3161 time-stamp authority of the release test's own, on 127.0.0.1.

    time_stamp_authority.py DIR PORT_FILE

DIR holds tsa.cnf (an `openssl ts` configuration whose [tsa] section names the
signer's certificate and key, the serial file and the policy). Each POST is a
TimeStampReq; `openssl ts -reply` answers it, and the TimeStampResp goes back as
application/timestamp-reply. The port it listens on is written to PORT_FILE once it
listens; it serves until SIGTERM. Every request is counted in DIR/requests, so the test
can tell that the signer did ask.
"""
import http.server
import os
import signal
import subprocess
import sys
import tempfile

DIR, PORT_FILE = sys.argv[1:3]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(length)
        with tempfile.TemporaryDirectory(dir=DIR) as work:
            query_file = os.path.join(work, "query.tsq")
            reply_file = os.path.join(work, "reply.tsr")
            with open(query_file, "wb") as file:
                file.write(query)
            done = subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(DIR, "tsa.cnf"),
                                   "-queryfile", query_file, "-out", reply_file], capture_output=True)
            if done.returncode != 0:
                sys.stderr.write(done.stderr.decode("utf-8", "replace"))
                self.send_error(500)
                return
            with open(reply_file, "rb") as file:
                reply = file.read()
        with open(os.path.join(DIR, "requests"), "a") as file:
            file.write("%s %d bytes\n" % (self.headers.get("Content-Type", ""), length))
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, format, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
with open(PORT_FILE + ".part", "w") as file:
    file.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".part", PORT_FILE)
server.serve_forever()
