"""Progress of a long step on standard error. On a terminal, one line redrawn in place;
elsewhere (a cron job's mail, a log, a pipe) a plain line every few seconds, so that a
long publish shows it is alive without filling the log. A step shorter than a second
shows nothing, and outside a terminal nothing before the first interval has passed."""

import sys
import time

_QUIET_SECONDS = 1.0  # a step shorter than this shows nothing
_REDRAW_SECONDS = 0.2
_LOG_SECONDS = 5.0  # between two lines outside a terminal


class Progress:
    def __init__(self, label, stream=None, clock=time.monotonic):
        self.label = label
        self.stream = stream or sys.stderr
        self.terminal = self.stream.isatty()
        self.clock = clock
        self.started = clock()
        self.drawn = 0.0

    def update(self, done, total):
        now = self.clock()
        if self.terminal:
            if now - self.started < _QUIET_SECONDS or now - self.drawn < _REDRAW_SECONDS:
                return
        elif now - max(self.started, self.drawn) < _LOG_SECONDS:
            return
        self.drawn = now
        share = "%3d%%" % (100 * done // total) if total else ""
        if self.terminal:
            self.stream.write("\rwebmoat-feed: %s %s " % (self.label, share))
        else:
            self.stream.write("webmoat-feed: %s %s\n" % (self.label, share.strip()))
        self.stream.flush()

    def finish(self):
        if self.drawn:
            self.stream.write("%swebmoat-feed: %s done in %.1f s\n"
                              % ("\r" if self.terminal else "", self.label,
                                 self.clock() - self.started))
            self.stream.flush()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.finish()
        elif self.terminal and self.drawn:
            self.stream.write("\n")
        return False
