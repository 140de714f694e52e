"""The feed key and initialisation vector, shared by the library build and the server.

They come, in this order of preference, from --key/--iv, from --keys FILE, from the
file named by WEBMOAT_KEYS_FILE, or, run from a checkout of the repository, from its
build/webmoat-keys.env.
A keys file has the build directory's format, one NAME=VALUE a line:
    WEBMOAT_FEED_KEY=<64 hex digits>
    WEBMOAT_FEED_IV=<32 hex digits>
Neither value is ever printed.
"""

import argparse
import os
import string

from . import FeedError, InputError

KEY_BYTES = 32
IV_BYTES = 16
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
# An installed package has no build folder beside it: there the keys must be given.
DEFAULT_KEYS_FILE = (os.path.join(REPO, "build", "webmoat-keys.env")
                     if os.path.isfile(os.path.join(REPO, "CMakeLists.txt")) else None)


def add_arguments(parser, subcommand=False):
    """The key options; a subcommand's copies leave values given before it alone."""
    extra = {"default": argparse.SUPPRESS} if subcommand else {"default": None}
    group = parser.add_argument_group("keys")
    group.add_argument("--keys", metavar="FILE", **extra,
                       help="keys file (default: $WEBMOAT_KEYS_FILE; run from a checkout, "
                            "else its build/webmoat-keys.env)")
    group.add_argument("--key", metavar="HEX", help="the AES-256 key, 64 hex digits", **extra)
    group.add_argument("--iv", metavar="HEX", help="the CBC initialisation vector, 32 hex digits",
                       **extra)


def parse_hex(what, text, size):
    text = text.strip()
    if len(text) != 2 * size:
        raise FeedError("the %s must be %d hex digits (%d bytes), not %d"
                        % (what, 2 * size, size, len(text)))
    if any(c not in string.hexdigits for c in text):
        raise FeedError("the %s must be hex digits only" % what)
    return bytes.fromhex(text)


def read_keys_file(path):
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as error:
        raise InputError("cannot read the keys file %s: %s" % (path, error.strerror or error))
    values = {}
    for line in lines:
        name, equals, value = line.partition("=")
        if equals and not name.lstrip().startswith("#"):
            values.setdefault(name.strip(), value.strip())
    for name in ("WEBMOAT_FEED_KEY", "WEBMOAT_FEED_IV"):
        if name not in values:
            raise FeedError("the keys file %s has no %s" % (path, name))
    return values["WEBMOAT_FEED_KEY"], values["WEBMOAT_FEED_IV"]


def load(args):
    """(key, iv) as bytes from parsed arguments; FeedError when unusable."""
    if (args.key is None) != (args.iv is None):
        raise FeedError("--key and --iv go together")
    if args.key is not None:
        key_hex, iv_hex, origin = args.key, args.iv, "given"
    else:
        path = args.keys or os.environ.get("WEBMOAT_KEYS_FILE") or DEFAULT_KEYS_FILE
        if path is None:
            raise FeedError("no feed key: give --keys FILE (a build's webmoat-keys.env), "
                            "--key and --iv, or set WEBMOAT_KEYS_FILE")
        key_hex, iv_hex = read_keys_file(path)
        origin = "in " + path
    try:
        return parse_hex("feed key", key_hex, KEY_BYTES), parse_hex("feed IV", iv_hex, IV_BYTES)
    except FeedError as error:
        raise FeedError("%s (%s)" % (error, origin))
