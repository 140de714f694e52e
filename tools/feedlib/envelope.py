"""Feed files and patch files as the library stores and reads them.

feed file:  AES-256-CBC (PKCS#5 padding) of one bzip2 stream (block size 5) of the
            database text
patch file: AES-256-CBC (PKCS#5 padding) of a BSDIFF40 patch between two database
            texts, as Debian's bsdiff writes it
Every file is encrypted on its own from the same IV; nothing else is in the file.
"""

import bz2
import os
import shutil
import subprocess
import tempfile

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from . import FeedError

BZIP2_LEVEL = 5  # "BZh5": the block size the library's own compressor uses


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


def pack(text, key, iv):
    return encrypt(bz2.compress(text, BZIP2_LEVEL), key, iv)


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


def bsdiff(old_path, new_path):
    """The raw BSDIFF40 patch that turns the file old_path into new_path."""
    program = shutil.which("bsdiff")
    if program is None:
        raise FeedError("bsdiff not found (Debian package bsdiff)")
    with tempfile.TemporaryDirectory(prefix="webmoat-feed-") as scratch:
        out = os.path.join(scratch, "patch")
        run = subprocess.run([program, old_path, new_path, out],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if run.returncode != 0:
            raise FeedError("bsdiff failed: %s" % run.stderr.decode(errors="replace").strip())
        with open(out, "rb") as f:
            patch = f.read()
    if not patch.startswith(b"BSDIFF40"):
        raise FeedError("bsdiff wrote no BSDIFF40 patch")
    return patch


def bsdiff_texts(old_text, new_text):
    with tempfile.TemporaryDirectory(prefix="webmoat-feed-") as scratch:
        old_path, new_path = os.path.join(scratch, "old"), os.path.join(scratch, "new")
        for path, text in ((old_path, old_text), (new_path, new_text)):
            with open(path, "wb") as f:
                f.write(text)
        return bsdiff(old_path, new_path)


def read_file(path, what):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as error:
        raise FeedError("cannot read %s %s: %s" % (what, path, error.strerror or error))


def write_file(path, data):
    """Writes through a temporary file in the same folder, so that no reader ever sees
    half a file."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        handle, temporary = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    except OSError as error:
        raise FeedError("cannot write %s: %s" % (path, error.strerror or error))
    try:
        with os.fdopen(handle, "wb") as f:
            f.write(data)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except OSError as error:
        os.unlink(temporary)
        raise FeedError("cannot write %s: %s" % (path, error.strerror or error))
