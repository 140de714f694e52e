"""Shared code of the feed publisher's tools (webmoat-feed, webmoat-feed-server).

keys      the feed key and initialisation vector: where they come from, checks
envelope  feed files (bzip2, then AES-256-CBC) and patch files (AES of a BSDIFF40 patch)
store     the directory of published versions that the feed server serves
"""


class FeedError(Exception):
    """A failure to report to the user as one line, without a traceback."""
