"""Making the BSDIFF40 patch between two database texts: from a line diff when the texts
share their lines in order, with Debian's bsdiff as the fallback, and every line-diff
patch applied by Debian's bspatch before it is used, as an independent check."""

import mmap
import os
import shutil
import subprocess
import tempfile

from . import FeedError, envelope, linediff
from .progress import Progress

METHODS = ("auto", "lines", "bsdiff")
# Above this share of the new text in the extra block, the texts were reordered or
# rewritten rather than edited, and bsdiff finds matches that a line diff cannot.
LINE_DIFF_EXTRA_LIMIT = 0.5
_COMPARE_CHUNK = 1 << 24


def _program(name):
    program = shutil.which(name)
    if program is None:
        raise FeedError("%s not found (Debian package bsdiff)" % name)
    return program


def _run(command, what):
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0:
        raise FeedError("%s failed: %s" % (what, run.stderr.decode(errors="replace").strip()))


def _same_file(path, data):
    with open(path, "rb") as f:
        for start in range(0, max(len(data), 1), _COMPARE_CHUNK):
            chunk = f.read(_COMPARE_CHUNK)
            if chunk != data[start:start + _COMPARE_CHUNK]:
                return False
        return f.read(1) == b""


class Text:
    """A database text both as a buffer and as a file, for the external programs."""

    def __init__(self, scratch, name, data=None, path=None):
        self.path = path
        self._file = None
        if path is None:
            self.path = os.path.join(scratch, name)
            with open(self.path, "wb") as f:
                f.write(data)
            self.data = data
        elif os.path.getsize(path) == 0:
            self.data = b""
        else:
            self._file = open(path, "rb")
            self.data = mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_READ)

    def close(self):
        if self._file is not None:
            self.data.close()
            self._file.close()


def bsdiff(old, new, scratch):
    out = os.path.join(scratch, "bsdiff.patch")
    if not new.data:
        # bsdiff cannot map an empty file; the patch to nothing is one empty copy.
        return linediff.LinePatch(old.data, new.data).bsdiff40()
    _run([_program("bsdiff"), old.path, new.path, out], "bsdiff")
    with open(out, "rb") as f:
        patch = f.read()
    os.unlink(out)
    if not patch.startswith(b"BSDIFF40"):
        raise FeedError("bsdiff wrote no BSDIFF40 patch")
    return patch


def bspatch_gives(old, new, patch, scratch):
    patch_path, out = os.path.join(scratch, "check.patch"), os.path.join(scratch, "check.new")
    with open(patch_path, "wb") as f:
        f.write(patch)
    try:
        _run([_program("bspatch"), old.path, out, patch_path], "bspatch")
        return _same_file(out, new.data)
    finally:
        for path in (patch_path, out):
            if os.path.exists(path):
                os.unlink(path)


def make(old, new, scratch, method="auto", label="patch"):
    """(raw BSDIFF40 patch, the method that made it) from old to new (Text objects)."""
    if method not in METHODS:
        raise FeedError("unknown patch method %r (one of %s)" % (method, ", ".join(METHODS)))
    if method != "bsdiff":
        with Progress("%s: line diff" % label) as progress:
            lines = linediff.LinePatch(old.data, new.data, progress)
        if method == "lines" or lines.extra_share() <= LINE_DIFF_EXTRA_LIMIT:
            patch = lines.bsdiff40()
            if bspatch_gives(old, new, patch, scratch):
                return patch, "line diff"
            if method == "lines":
                raise FeedError("bspatch does not turn the old text into the new one with the "
                                "line-diff patch")
    with Progress("%s: bsdiff" % label):
        return bsdiff(old, new, scratch), "bsdiff"


def scratch_folder(near):
    """A scratch folder in the output's own folder: removed when the step ends, however
    it ends, and never filling a small /tmp with copies of the texts."""
    return tempfile.TemporaryDirectory(prefix=envelope.temporary_prefix(), dir=near)
