"""The statement of a published version, and the keys that sign it.

A statement is UTF-8 text, lines ending in LF, exactly these lines in this order:

    webmoat-statement 1
    version <the version as published>
    sequence <1 .. 9223372036854775807, decimal, no sign or leading zeros>
    sha256 <64 lower-case hex digits: SHA-256 of the version's database text>

and, when it is signed, one more line:

    signature <base64 of the 64-byte r||s of an ECDSA P-256 signature with SHA-256
               over the exact bytes of the four lines before it>

The digest is of the decoded text, so one statement holds for a full download and for
a file rebuilt from a patch. ECDSA P-256 with SHA-256 is what Windows' own CNG verifies
on every version the library supports, and a 64-byte signature keeps the response
header short. Keys are PEM: the private key PKCS#8 (created readable by its owner
only), the public key SubjectPublicKeyInfo, as `openssl ec -pubout` writes it.
"""

import base64
import binascii
import hashlib
import os
import re

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (decode_dss_signature,
                                                             encode_dss_signature)

from . import FeedError, envelope

MAGIC = "webmoat-statement 1"
MAX_SEQUENCE = (1 << 63) - 1
SEQUENCE = re.compile(r"[1-9][0-9]{0,18}\Z")
DIGEST = re.compile(r"[0-9a-f]{64}\Z")
SIGNATURE = re.compile(r"[A-Za-z0-9+/]{86}==\Z")  # base64 of 64 bytes, padded
COORDINATE_BYTES = 32


class Statement:
    def __init__(self, version, sequence, sha256, signature=None):
        self.version = version
        self.sequence = sequence
        self.sha256 = sha256
        self.signature = signature  # the 64 raw bytes r||s, or None

    def signed_part(self):
        return ("%s\nversion %s\nsequence %d\nsha256 %s\n"
                % (MAGIC, self.version, self.sequence, self.sha256)).encode("utf-8")

    def encode(self):
        text = self.signed_part()
        if self.signature is not None:
            text += b"signature " + base64.b64encode(self.signature) + b"\n"
        return text

    def signed_by(self, public_key):
        if self.signature is None:
            return False
        r = int.from_bytes(self.signature[:COORDINATE_BYTES], "big")
        s = int.from_bytes(self.signature[COORDINATE_BYTES:], "big")
        try:
            public_key.verify(encode_dss_signature(r, s), self.signed_part(),
                              ec.ECDSA(hashes.SHA256()))
        except InvalidSignature:
            return False
        return True


def digest(text):
    return hashlib.sha256(text).hexdigest()


def make(version, sequence, text, private_key=None):
    statement = Statement(version, sequence, digest(text))
    if private_key is not None:
        der = private_key.sign(statement.signed_part(), ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        statement.signature = (r.to_bytes(COORDINATE_BYTES, "big")
                               + s.to_bytes(COORDINATE_BYTES, "big"))
    return statement


def parse(data):
    """The Statement in data, or FeedError saying what is wrong with it."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise FeedError("not UTF-8")
    if not text.endswith("\n") or "\r" in text:
        raise FeedError("lines must end in LF only")
    lines = text[:-1].split("\n")
    if len(lines) not in (4, 5) or lines[0] != MAGIC:
        raise FeedError("not a statement of the form %r (4 or 5 lines)" % MAGIC)
    fields = []
    for line, name in zip(lines[1:], ("version", "sequence", "sha256", "signature")):
        if not line.startswith(name + " "):
            raise FeedError("line %r should start with %r" % (line[:40], name + " "))
        fields.append(line[len(name) + 1:])
    version, sequence, sha256 = fields[:3]
    if not SEQUENCE.match(sequence) or int(sequence) > MAX_SEQUENCE:
        raise FeedError("sequence %r is not a number from 1 to %d" % (sequence, MAX_SEQUENCE))
    if not DIGEST.match(sha256):
        raise FeedError("sha256 must be 64 lower-case hex digits")
    signature = None
    if len(fields) == 4:
        if not SIGNATURE.match(fields[3]):
            raise FeedError("the signature is not the base64 of 64 bytes")
        signature = base64.b64decode(fields[3], validate=True)
    return Statement(version, int(sequence), sha256, signature)


def header_value(data):
    """X-QORA-Webmoat-Signature: the whole statement file, base64 on one line."""
    return base64.b64encode(data).decode("ascii")


# --- keys -----------------------------------------------------------------------


def _create(path, data, mode):
    """Creates path with mode from the start (never widened, never chmod-ed after);
    an existing file is refused."""
    try:
        handle = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    except FileExistsError:
        raise FeedError("%s exists already: keygen never replaces a key" % path)
    except OSError as error:
        raise FeedError("cannot create %s: %s" % (path, error.strerror or error))
    try:
        with os.fdopen(handle, "wb") as f:
            f.write(data)
    except BaseException:
        os.unlink(path)
        raise


def keygen(private_path, public_path):
    key = ec.generate_private_key(ec.SECP256R1())
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo)
    if os.path.exists(public_path):
        raise FeedError("%s exists already: keygen never replaces a key" % public_path)
    _create(private_path, private, 0o600)
    try:
        _create(public_path, public, 0o644)
    except BaseException:
        os.unlink(private_path)
        raise


def _p256(key, path):
    if not isinstance(key, (ec.EllipticCurvePrivateKey, ec.EllipticCurvePublicKey)) \
            or not isinstance(key.curve, ec.SECP256R1):
        raise FeedError("%s is not a P-256 (prime256v1) key" % path)
    return key


def load_private(path):
    data = envelope.read_file(path, "the signing key")
    try:
        key = serialization.load_pem_private_key(data, password=None)
    except (ValueError, TypeError) as error:
        raise FeedError("%s is not an unencrypted PEM private key: %s" % (path, error))
    return _p256(key, path)


def load_public(path):
    data = envelope.read_file(path, "the public key")
    try:
        key = serialization.load_pem_public_key(data)
    except (ValueError, binascii.Error) as error:
        raise FeedError("%s is not a PEM public key: %s" % (path, error))
    return _p256(key, path)
