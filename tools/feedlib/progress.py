"""Progress of a long step on standard error, only when that is a terminal: logs and
pipes get the tools' ordinary output and nothing else."""

import sys
import time

_QUIET_SECONDS = 1.0  # a step shorter than this shows nothing
_REDRAW_SECONDS = 0.2


class Progress:
    def __init__(self, label, stream=None):
        self.label = label
        self.stream = stream or sys.stderr
        self.active = self.stream.isatty()
        self.started = time.monotonic()
        self.drawn = 0.0

    def update(self, done, total):
        if not self.active:
            return
        now = time.monotonic()
        if now - self.started < _QUIET_SECONDS or now - self.drawn < _REDRAW_SECONDS:
            return
        self.drawn = now
        share = "%3d%%" % (100 * done // total) if total else ""
        self.stream.write("\rwebmoat-feed: %s %s " % (self.label, share))
        self.stream.flush()

    def finish(self):
        if self.active and self.drawn:
            self.stream.write("\rwebmoat-feed: %s done in %.1f s\n"
                              % (self.label, time.monotonic() - self.started))
            self.stream.flush()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.finish()
        elif self.active and self.drawn:
            self.stream.write("\n")
        return False
