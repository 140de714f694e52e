"""Whether a BSDIFF40 patch turns an old text into a given new one, without building
the new text.

The patch is applied as a stream: its three bzip2 blocks are decoded a piece at a
time, the old text is read where the control triples point (a buffer or a mapping:
nothing is copied but the piece at hand), and what the patch would write is hashed
(SHA-256) instead of kept. The verdict is the digest and the size compared with the
new text's. So the check holds the patch, a few pieces of a megabyte and the texts the
caller already has; no child process and no second copy of either text.

The check refuses what the library refuses when it applies a patch, so that a patch
it passes is one every client applies: a header value or the old size of 2^31 or more,
a new size above 2^30, a block that is not one complete bzip2 stream, a diff or extra
block that decodes to more than the new size (or both to more than 2^30 together),
more triples than the new size plus one, a length that is negative or reaches past
the new size, a block that runs out, an old position that overflows 64 bits. It is
stricter in one respect: a triple that adds old bytes from outside the old text is
refused. The library (and bspatch) would add nothing there, but no patch this tool
writes does that, and a patch that did would make the new text from the diff bytes
alone.

Every failure is a PatchRefused with its reason; nothing the patch holds makes the
check read outside the texts, loop, or hold more than a piece of a block.
"""

import bz2
import hashlib
import struct

from . import FeedError

HEADER_SIZE = 32
MAGIC = b"BSDIFF40"
# The client's limits: stream positions are 32-bit signed values, and decoded data is
# held in memory, at most 1 GiB of it.
VALUE_LIMIT = 1 << 31
DECODED_LIMIT = 1 << 30
_TRIPLE = struct.Struct("<QQQ")
_PIECE = 1 << 20     # decoded bytes handled at a time
_INPUT = 1 << 16     # compressed bytes handed to a decoder at a time
_SIGN = 1 << 63      # a number's sign bit; the library's positions are 64-bit signed
_LOW = int.from_bytes(b"\x7f" * _PIECE, "little")
_HIGH = int.from_bytes(b"\x80" * _PIECE, "little")


class PatchRefused(FeedError):
    """A patch that does not turn the old text into the new one, with the reason."""


def _integer(value):
    """A BSDIFF40 number: 63 bits of magnitude and a sign bit, little-endian."""
    return -(value & ~_SIGN) if value & _SIGN else value


class _Block:
    """One bzip2 stream of the patch, from its offset on, decoded in pieces. Like the
    library, only the offset matters: the decoder reads on until the stream's end."""

    def __init__(self, patch, offset, name):
        self.name = name
        self.decoded = 0
        self._patch = patch
        self._at = offset
        self._decoder = bz2.BZ2Decompressor()

    def read(self, most):
        """At most `most` decoded bytes (most > 0); b"" once the stream has ended or
        its input has run out."""
        decoder = self._decoder
        while not decoder.eof:
            data = b""
            if decoder.needs_input:
                if self._at >= len(self._patch):
                    return b""
                data = self._patch[self._at:self._at + _INPUT]
                self._at += len(data)
            try:
                piece = decoder.decompress(data, most)
            except (OSError, EOFError, ValueError) as error:
                raise PatchRefused("the %s block is damaged (%s)" % (self.name, error))
            if piece:
                self.decoded += len(piece)
                return piece
        return b""

    def read_exactly(self, count, consume):
        """Hands `count` decoded bytes to consume, a piece at a time."""
        while count:
            piece = self.read(min(count, _PIECE))
            if not piece:
                raise PatchRefused("the %s block runs out" % self.name)
            consume(piece)
            count -= len(piece)

    def finish(self, limit):
        """Decodes the rest of the stream, refusing it past `limit` decoded bytes in
        all or when it is not one complete bzip2 stream."""
        while self.decoded <= limit:
            if not self.read(_PIECE):
                break
        if self.decoded > limit:
            raise PatchRefused("the %s block decodes past what the new size can use" % self.name)
        if not self._decoder.eof:
            raise PatchRefused("the %s block is cut short" % self.name)

    def triples(self):
        """The control triples (add length, copy length, old step) to the end of the
        stream; a partial triple at its end is ignored, as the library does."""
        held = b""
        while True:
            piece = self.read(_PIECE)
            if not piece:
                return
            held += piece
            whole = len(held) - len(held) % _TRIPLE.size
            for x, y, z in _TRIPLE.iter_unpack(memoryview(held)[:whole]):
                yield _integer(x), _integer(y), _integer(z)
            held = held[whole:]


def _added(old, diff):
    """old + diff, byte by byte modulo 256 (old a buffer of diff's length): the low seven
    bits of each byte summed without a carry out of the byte, the top bit by XOR."""
    n = len(diff)
    if n == _PIECE:
        low, high = _LOW, _HIGH
    else:
        mask = (1 << (8 * n)) - 1
        low, high = _LOW & mask, _HIGH & mask
    a, b = int.from_bytes(old, "little"), int.from_bytes(diff, "little")
    return (((a & low) + (b & low)) ^ ((a ^ b) & high)).to_bytes(n, "little")


def _header(patch, old_size, new_size):
    """(control length, diff length) of the patch, checked against the patch, the
    library's limits and the new text's size."""
    if len(patch) < HEADER_SIZE:
        raise PatchRefused("the patch is shorter than its %d-byte header" % HEADER_SIZE)
    if patch[:8] != MAGIC:
        raise PatchRefused("the patch has no BSDIFF40 signature")
    control_length, diff_length, size = (_integer(v) for v in struct.unpack_from("<QQQ", patch, 8))
    if any(v < 0 or v >= VALUE_LIMIT for v in (control_length, diff_length, size)):
        raise PatchRefused("a header length or size out of range")
    extra_offset = HEADER_SIZE + control_length + diff_length
    if extra_offset >= VALUE_LIMIT or extra_offset > len(patch):
        raise PatchRefused("a block offset past the end of the patch")
    if old_size >= VALUE_LIMIT:
        raise PatchRefused("the old text is too large for a patch (2 GiB or more)")
    if size > DECODED_LIMIT:
        raise PatchRefused("the new size is too large for a patch (more than 1 GiB)")
    if size != new_size:
        raise PatchRefused("the patch makes %d bytes, the new text has %d" % (size, new_size))
    return control_length, diff_length


def _apply(old, size, control, diff, extra, digest):
    """Applies the control triples to old (a memoryview), handing every byte the patch
    writes to digest; every length is checked against what remains of the new text,
    and every addition against the old text, before a byte is read."""
    new_at = old_at = triples = 0

    def add(piece):
        nonlocal old_at
        n = len(piece)
        source = old[old_at:old_at + n]
        # A copy from a line diff adds zeros: the old bytes are the new ones.
        digest.update(source if piece.count(0) == n else _added(source, piece))
        old_at += n

    for x, y, z in control.triples():
        triples += 1
        if triples > size + 1:
            raise PatchRefused("more control triples than the new size allows")
        if new_at == size:
            continue  # the library ignores what follows the complete new text
        if x < 0 or x > size - new_at:
            raise PatchRefused("a control triple adds past the new size")
        if x and (old_at < 0 or old_at > len(old) - x):
            raise PatchRefused("a control triple adds old bytes from outside the old text")
        diff.read_exactly(x, add)
        new_at += x
        if y < 0 or y > size - new_at:
            raise PatchRefused("a control triple copies past the new size")
        extra.read_exactly(y, digest.update)
        new_at += y
        old_at += z
        if not -_SIGN <= old_at < _SIGN:
            raise PatchRefused("a control triple moves the old position out of range")
    if new_at < size:
        raise PatchRefused("the control block ends before the new text is complete")


def check(old, patch, new_size, new_sha256):
    """Returns when `patch` (bytes) turns `old` (a buffer: bytes or an mmap) into the
    text of `new_size` bytes whose SHA-256 digest is `new_sha256` (32 bytes); raises
    PatchRefused with the reason otherwise."""
    control_length, diff_length = _header(patch, len(old), new_size)
    control = _Block(patch, HEADER_SIZE, "control")
    diff = _Block(patch, HEADER_SIZE + control_length, "diff")
    extra = _Block(patch, HEADER_SIZE + control_length + diff_length, "extra")
    digest = hashlib.sha256()
    with memoryview(old) as old_view:
        _apply(old_view, new_size, control, diff, extra, digest)
    # Every block is decoded to its end, as the library does: a patch it would refuse
    # for its blocks is refused here.
    control.finish(_TRIPLE.size * (new_size + 2))
    diff.finish(new_size)
    extra.finish(min(new_size, DECODED_LIMIT - diff.decoded))
    if digest.digest() != new_sha256:
        raise PatchRefused("the patch makes another text than the new one")


def gives(old, patch, new_size, new_sha256):
    """Whether check passes."""
    try:
        check(old, patch, new_size, new_sha256)
    except PatchRefused:
        return False
    return True
