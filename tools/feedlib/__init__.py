"""Shared code of the feed publisher's tools (webmoat-feed, webmoat-feed-server).

keys      the feed key and initialisation vector: where they come from, checks
envelope  feed files (bzip2, then AES-256-CBC) and patch files (AES of a BSDIFF40 patch)
grammar   the database text as the library reads it, and the publisher's check of it
store     the directory of published versions that the feed server serves
statement the signed statement of a published version, and its keys
patches   the BSDIFF40 patch between two texts: line diff, bsdiff fallback, the check
patchcheck whether a BSDIFF40 patch turns one text into another, applied as a stream
linediff  BSDIFF40 patches written straight from a line diff
nginx     an nginx configuration that serves a store as webmoat-feed-server does
progress  progress of a long step: on a terminal, or a line every few seconds for a log
webmoat_feed, webmoat_feed_server  the two commands (links to tools/webmoat-feed and
          tools/webmoat-feed-server, so that a checkout runs them and the package installs
          them as modules)
"""

import sys

# The project's version (CMakeLists.txt's project(); the tool tests hold them equal).
VERSION = "1.0.0"

# Exit statuses of the tools, in the manner of sysexits.h for the last two.
EXIT_FAILED = 1        # the command failed, or check found a text that publish refuses
EXIT_USAGE = 64        # unknown command or option, a missing or extra argument
EXIT_NO_INPUT = 66     # an input file cannot be read


class FeedError(Exception):
    """A failure to report to the user as one line, without a traceback."""

    status = EXIT_FAILED


class InputError(FeedError):
    """An input file that cannot be read."""

    status = EXIT_NO_INPUT


# What the tools need beyond the standard library: (module, Python package, Debian package).
DEPENDENCIES = (("cryptography", "cryptography", "python3-cryptography"),)


def require_dependencies(program):
    """Exits with one line that says what to install when a dependency is missing: a
    command calls it before it imports the rest of feedlib, so that even --help gets
    the line and not a traceback."""
    for module, package, debian in DEPENDENCIES:
        try:
            __import__(module)
        except ImportError:
            sys.stderr.write("%s: needs the Python package '%s' (Debian: apt install %s)\n"
                             % (program, package, debian))
            sys.exit(EXIT_FAILED)
