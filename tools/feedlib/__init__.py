"""Shared code of the feed publisher's tools (webmoat-feed, webmoat-feed-server).

keys      the feed key and initialisation vector: where they come from, checks
envelope  feed files (bzip2, then AES-256-CBC) and patch files (AES of a BSDIFF40 patch)
grammar   the database text as the library reads it, and the publisher's check of it
store     the directory of published versions that the feed server serves
patches   the BSDIFF40 patch between two texts: line diff, bsdiff fallback, bspatch check
linediff  BSDIFF40 patches written straight from a line diff
nginx     an nginx configuration that serves a store as webmoat-feed-server does
progress  progress of a long step on a terminal
"""


class FeedError(Exception):
    """A failure to report to the user as one line, without a traceback."""
