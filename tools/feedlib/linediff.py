"""BSDIFF40 patches written straight from a line diff of two database texts.

A BSDIFF40 patch is a header of 32 bytes ("BSDIFF40", then the compressed lengths of
the control and diff blocks and the new size, each 8 bytes, little-endian sign and
magnitude) and three bzip2 streams: control triples (copy x bytes from the old text,
adding the diff block's bytes; take y bytes from the extra block; move the old position
by z), the diff block and the extra block. Texts of lines that mostly stay put need no
suffix sort: runs of lines that match become copies with a diff of zeros, every other
new line goes to the extra block, and lines that are gone from the old text are
stepped over with z. Memory stays at the two texts and the changed lines, and the
time is a pass over both texts plus a short search after each change.

The patch is exact for any two inputs; it is small when the texts share long runs of
lines in the same order (the common case of a feed that changes a few per cent of its
lines). Texts that were reordered get no benefit, hence `extra_share`: the caller
compares it with a threshold and falls back to Debian's bsdiff.
"""

import bz2
import struct

_FIRST_STEP = 1024
_LONGEST_STEP = 1 << 24
_ZEROS = bytes(1 << 20)
# How far, in lines of each text, a resynchronisation looks before it takes the lines
# looked at as changed. A deleted or inserted block longer than this costs its size in
# extra bytes, no more.
RESYNC_LINES = 1 << 16


def _offtout(value):
    magnitude = -value if value < 0 else value
    return struct.pack("<Q", magnitude | (1 << 63 if value < 0 else 0))


def _common_prefix(a, i, b, j):
    """Length of the longest common prefix of a[i:] and b[j:]: galloping slice compares,
    so that the bytes are compared by memcmp, not one by one in Python."""
    limit = min(len(a) - i, len(b) - j)
    low, step = 0, _FIRST_STEP
    while low < limit:
        high = min(low + step, limit)
        if a[i + low:i + high] == b[j + low:j + high]:
            low = high
            step = min(step * 2, _LONGEST_STEP)
            continue
        while high - low > 32:
            middle = (low + high) // 2
            if a[i + low:i + middle] == b[j + low:j + middle]:
                low = middle
            else:
                high = middle
        while low < high and a[i + low] == b[j + low]:
            low += 1
        return low
    return limit


def _line_end(text, start):
    end = text.find(b"\n", start)
    return len(text) if end < 0 else end + 1


def _resync(old, o, new, n):
    """(old bytes to step over, new bytes to take as extra) until the next line that both
    texts share, found by looking at growing numbers of lines of each."""
    old_seen, new_seen = {}, {}
    po, pn = o, n
    for _ in range(RESYNC_LINES):
        if po >= len(old) and pn >= len(new):
            break
        if po < len(old):
            end = _line_end(old, po)
            line = old[po:end]
            if line in new_seen:
                return po - o, new_seen[line] - n
            old_seen.setdefault(line, po)
            po = end
        if pn < len(new):
            end = _line_end(new, pn)
            line = new[pn:end]
            if line in old_seen:
                return old_seen[line] - o, pn - n
            new_seen.setdefault(line, pn)
            pn = end
    return po - o, pn - n


class LinePatch:
    """The pieces of a patch from old to new (buffers: bytes or mmap)."""

    def __init__(self, old, new, progress=None):
        self.new_size = len(new)
        self.triples = []
        self.extra = bytearray()
        o = n = 0
        copied = 0
        while n < len(new):
            run = _common_prefix(old, o, new, n)
            if n + run < len(new):
                # A copy ends with a whole line, so that the search goes on at line starts.
                last_lf = new.rfind(b"\n", n, n + run)
                run = last_lf + 1 - n if last_lf >= 0 else 0
            o, n = o + run, n + run
            copied += run
            if n >= len(new):
                self.triples.append((run, 0, 0))
                break
            skip, take = _resync(old, o, new, n)
            if skip == take == 0:  # cannot happen after a whole-line copy; never loop on it
                take = _line_end(new, n) - n
            self.extra += new[n:n + take]
            self.triples.append((run, take, skip))
            o, n = o + skip, n + take
            if progress is not None:
                progress.update(n, len(new))
        self.copied = copied

    def extra_share(self):
        return len(self.extra) / self.new_size if self.new_size else 0.0

    def bsdiff40(self):
        control = bz2.BZ2Compressor(9)
        compressed_control = b"".join(control.compress(_offtout(x) + _offtout(y) + _offtout(z))
                                      for x, y, z in self.triples) + control.flush()
        diff = bz2.BZ2Compressor(9)
        pieces = []
        left = self.copied
        while left:
            chunk = min(left, len(_ZEROS))
            pieces.append(diff.compress(_ZEROS[:chunk] if chunk < len(_ZEROS) else _ZEROS))
            left -= chunk
        pieces.append(diff.flush())
        compressed_diff = b"".join(pieces)
        compressed_extra = bz2.compress(bytes(self.extra), 9)
        header = (b"BSDIFF40" + _offtout(len(compressed_control)) + _offtout(len(compressed_diff))
                  + _offtout(self.new_size))
        return header + compressed_control + compressed_diff + compressed_extra
