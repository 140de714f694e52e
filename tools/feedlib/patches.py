"""Making the BSDIFF40 patch between two database texts: from a line diff when the texts
share their lines in order, with Debian's bsdiff as the fallback, and every line-diff
patch applied before it is used, in a stream that hashes what it would write
(patchcheck.py), so that the check holds no copy of either text."""

import hashlib
import mmap
import os
import shutil
import subprocess
import tempfile

from . import FeedError, envelope, linediff, patchcheck
from .progress import Progress

METHODS = ("auto", "lines", "bsdiff")
# Above this share of the new text in the extra block, the texts were reordered or
# rewritten rather than edited, and bsdiff finds matches that a line diff cannot.
LINE_DIFF_EXTRA_LIMIT = 0.5


def _program(name):
    program = shutil.which(name)
    if program is None:
        raise FeedError("%s not found (Debian package bsdiff)" % name)
    return program


def _run(command, what):
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0:
        raise FeedError("%s failed: %s" % (what, run.stderr.decode(errors="replace").strip()))


class Text:
    """A database text as a buffer (bytes, or a file mapped), with its digest and, for
    bsdiff, a file."""

    def __init__(self, scratch, name, data=None, path=None):
        self._scratch, self._name, self._path = scratch, name, path
        self._file = None
        self._sha256 = None
        if path is None:
            self.data = data
        elif os.path.getsize(path) == 0:
            self.data = b""
        else:
            self._file = open(path, "rb")
            self.data = mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_READ)

    @property
    def path(self):
        """A file with the text: the one it was read from, or one written to the scratch
        folder the first time it is asked for (only bsdiff needs it)."""
        if self._path is None:
            self._path = os.path.join(self._scratch, self._name)
            with open(self._path, "wb") as f:
                f.write(self.data)
        return self._path

    def sha256(self):
        if self._sha256 is None:
            self._sha256 = hashlib.sha256(self.data).digest()
        return self._sha256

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


def check(old, new, patch):
    """Returns when the raw patch turns old into new (Text objects); raises
    patchcheck.PatchRefused with the reason otherwise."""
    patchcheck.check(old.data, patch, len(new.data), new.sha256())


def gives(old, new, patch):
    return patchcheck.gives(old.data, patch, len(new.data), new.sha256())


def make(old, new, scratch, method="auto", label="patch"):
    """(raw BSDIFF40 patch, the method that made it) from old to new (Text objects)."""
    if method not in METHODS:
        raise FeedError("unknown patch method %r (one of %s)" % (method, ", ".join(METHODS)))
    if method != "bsdiff":
        with Progress("%s: line diff" % label) as progress:
            lines = linediff.LinePatch(old.data, new.data, progress)
        if method == "lines" or lines.extra_share() <= LINE_DIFF_EXTRA_LIMIT:
            patch = lines.bsdiff40()
            try:
                check(old, new, patch)
                return patch, "line diff"
            except patchcheck.PatchRefused as refused:
                if method == "lines":
                    raise FeedError("the line-diff patch does not turn the old text into the "
                                    "new one: %s" % refused)
    with Progress("%s: bsdiff" % label):
        return bsdiff(old, new, scratch), "bsdiff"


def scratch_folder(near):
    """A scratch folder in the output's own folder: removed when the step ends, however
    it ends, and never filling a small /tmp with copies of the texts."""
    return tempfile.TemporaryDirectory(prefix=envelope.temporary_prefix(), dir=near)
