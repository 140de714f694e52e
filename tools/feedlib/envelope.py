"""Feed files and patch files as the library stores and reads them.

feed file:  AES-256-CBC (PKCS#5 padding) of one bzip2 stream (block size 5) of the
            database text
patch file: AES-256-CBC (PKCS#5 padding) of a BSDIFF40 patch between two database
            texts (see patches.py)
Every file is encrypted on its own from the same IV; nothing else is in the file.
"""

import bz2
import os
import stat
import sys
import tempfile

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from . import FeedError, InputError
from .progress import Progress

BZIP2_LEVEL = 5  # "BZh5": the block size the library's own compressor uses
PACK_PIECE = 1 << 22
TEMPORARY_PREFIX = ".webmoat-feed-tmp-"


def temporary_prefix():
    """The start of this process's temporary names: the tools' own prefix and the process
    id, so that a clean-up of what a killed run left never takes anyone else's file."""
    return "%s%d-" % (TEMPORARY_PREFIX, os.getpid())


def encrypt(data, key, iv):
    padder = padding.PKCS7(128).padder()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encryptor.update(padder.update(data) + padder.finalize()) + encryptor.finalize()


def decrypt(data, key, iv, what="the file"):
    if not data or len(data) % 16:
        raise FeedError("%s is not AES-CBC ciphertext: %d bytes is not a positive multiple of 16"
                        % (what, len(data)))
    decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = decryptor.update(data) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        raise FeedError("%s does not decrypt with this key and IV (bad padding)" % what)


def pack(text, key, iv, label="pack"):
    # Fed in pieces for the progress only: the stream is the same as bz2.compress's.
    compressor = bz2.BZ2Compressor(BZIP2_LEVEL)
    pieces = []
    with Progress(label) as progress:
        for start in range(0, len(text), PACK_PIECE):
            pieces.append(compressor.compress(text[start:start + PACK_PIECE]))
            progress.update(start, len(text))
        pieces.append(compressor.flush())
    return encrypt(b"".join(pieces), key, iv)


def unpack(feed, key, iv, what="the feed"):
    compressed = decrypt(feed, key, iv, what)
    try:
        decompressor = bz2.BZ2Decompressor()
        text = decompressor.decompress(compressed)
    except (OSError, ValueError) as error:
        raise FeedError("%s holds no valid bzip2 stream: %s" % (what, error))
    if not decompressor.eof or decompressor.unused_data:
        raise FeedError("%s does not hold exactly one whole bzip2 stream" % what)
    return text


def read_file(path, what):
    """The bytes of path; "-" is standard input."""
    if path == "-":
        return sys.stdin.buffer.read()
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as error:
        raise InputError("cannot read %s %s: %s" % (what, path, error.strerror or error))


def write_file(path, data):
    """Writes through a temporary file in the same folder, so that no reader ever sees
    half a file. "-" is standard output. A symbolic link stays and its target is written;
    a target that is no regular file (a terminal, a pipe, /dev/stdout) is written into,
    never replaced; a folder is refused."""
    if path == "-":
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        mode = None
    except OSError as error:
        raise FeedError("cannot write %s: %s" % (path, error.strerror or error))
    if mode is not None and stat.S_ISDIR(mode):
        raise FeedError("cannot write %s: it is a folder" % path)
    if mode is not None and not stat.S_ISREG(mode):
        try:
            with open(path, "wb") as f:
                f.write(data)
        except OSError as error:
            raise FeedError("cannot write %s: %s" % (path, error.strerror or error))
        return
    real = os.path.realpath(path)
    folder = os.path.dirname(real)
    try:
        handle, temporary = tempfile.mkstemp(prefix=temporary_prefix(), dir=folder)
    except OSError as error:
        raise FeedError("cannot write %s: %s" % (path, error.strerror or error))
    try:
        with os.fdopen(handle, "wb") as f:
            f.write(data)
        os.chmod(temporary, 0o644)
        os.replace(temporary, real)
    except BaseException as error:
        os.unlink(temporary)
        if not isinstance(error, OSError):
            raise
        raise FeedError("cannot write %s: %s" % (path, error.strerror or error))
