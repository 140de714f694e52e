"""Debian's nginx for tests: a configuration in a scratch folder (pid, logs and temporary
paths inside it, in the foreground, on free ports of 127.0.0.1) that includes files
made by `webmoat-feed nginx`. Works as root (workers stay root, so that they can read
scratch folders of mode 0700) and as any other user."""

import os
import shutil
import socket
import subprocess
import time

START_SECONDS = 20


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def available():
    return shutil.which("nginx") is not None or os.path.exists("/usr/sbin/nginx")


class Nginx:
    def __init__(self, folder, includes):
        """includes: paths of files for nginx's http context; each listens on its own port."""
        self.folder = folder
        program = shutil.which("nginx") or "/usr/sbin/nginx"
        paths = "\n".join("    %s_temp_path %s;" % (kind, os.path.join(folder, kind))
                          for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as f:
            f.write("daemon off;\nworker_processes 1;\npid %s;\nerror_log %s notice;\n%s"
                    "events { worker_connections 1024; }\nhttp {\n    access_log %s;\n%s\n%s\n}\n"
                    % (os.path.join(folder, "nginx.pid"), self.error_log(),
                       "user root root;\n" if os.geteuid() == 0 else "",
                       self.access_log(), paths,
                       "\n".join("    include %s;" % path for path in includes)))
        self.process = subprocess.Popen(
            [program, "-p", folder, "-c", config, "-e", self.error_log()],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)

    def error_log(self):
        return os.path.join(self.folder, "error.log")

    def access_log(self):
        return os.path.join(self.folder, "access.log")

    def wait_for(self, port):
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("nginx exited with %d: %s" % (self.process.returncode,
                                                                 self.log_text()))
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx did not listen on port %d: %s" % (port, self.log_text()))

    def log_text(self):
        try:
            with open(self.error_log(), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
