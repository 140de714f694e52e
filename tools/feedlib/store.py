"""The directory of published feed versions, written by `webmoat-feed publish` and
served by webmoat-feed-server:

    DIR/latest                      the latest version, one line
    DIR/feeds/V.db                  the full feed of version V (feed file)
    DIR/patches/A-to-B.update       the patch from version A to version B (patch file)

Publishing writes the new feed and its patches first and switches DIR/latest last, so
the server never offers a file that is not there yet. Versions are short texts of
letters, digits, '.', '_' and '-' that start with a letter or digit: they become file
names here and on every client.
"""

import os
import re

from . import FeedError, envelope

VERSION = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}\Z")
FEED_NAME = re.compile(r"([A-Za-z0-9][A-Za-z0-9._-]{0,63})\.db\Z")
PATCH_NAME = re.compile(r"([A-Za-z0-9][A-Za-z0-9._-]{0,63})-to-([A-Za-z0-9][A-Za-z0-9._-]{0,63})"
                        r"\.update\Z")


def is_version(text):
    return text is not None and VERSION.match(text) is not None


def check_version(text):
    if not is_version(text):
        raise FeedError("%r is not a version: use up to 64 letters, digits, '.', '_' or '-', "
                        "starting with a letter or digit" % text)
    return text


def feed_name(version):
    return "%s.db" % version


def patch_name(old, new):
    return "%s-to-%s.update" % (old, new)


class Store:
    def __init__(self, root):
        self.root = root

    def feed_path(self, version):
        return os.path.join(self.root, "feeds", feed_name(version))

    def patch_path(self, old, new):
        return os.path.join(self.root, "patches", patch_name(old, new))

    def latest(self):
        """The latest version, or None when nothing is published (or the file is bad)."""
        try:
            with open(os.path.join(self.root, "latest"), encoding="utf-8") as f:
                version = f.read().strip()
        except OSError:
            return None
        return version if is_version(version) else None

    def has_patch(self, old, new):
        return is_version(old) and is_version(new) and os.path.isfile(self.patch_path(old, new))

    def file_for_download(self, kind, name):
        """The path of a published file named by a download URL, or None."""
        pattern = {"feeds": FEED_NAME, "patches": PATCH_NAME}.get(kind)
        if pattern is None or not pattern.match(name):
            return None
        path = os.path.join(self.root, kind, name)
        return path if os.path.isfile(path) else None

    def publish(self, version, text, key, iv, patch_from=(), previous_patch=True):
        """Adds version with the database text; patches come from the previous latest
        version (unless previous_patch is false) and from every version in patch_from.
        Returns the patch files written."""
        check_version(version)
        if os.path.exists(self.feed_path(version)):
            raise FeedError("version %s is already published in %s" % (version, self.root))
        sources = []
        previous = self.latest()
        if previous_patch and previous is not None:
            sources.append(previous)
        for old in patch_from:
            check_version(old)
            if old != version and old not in sources:
                sources.append(old)

        old_texts = {old: self.published_text(old, key, iv) for old in sources}
        for folder in ("feeds", "patches"):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        envelope.write_file(self.feed_path(version), envelope.pack(text, key, iv))
        written = []
        for old, old_text in old_texts.items():
            patch = envelope.bsdiff_texts(old_text, text)
            envelope.write_file(self.patch_path(old, version), envelope.encrypt(patch, key, iv))
            written.append(self.patch_path(old, version))
        envelope.write_file(os.path.join(self.root, "latest"), (version + "\n").encode("utf-8"))
        return written

    def published_text(self, version, key, iv):
        path = self.feed_path(version)
        if not os.path.isfile(path):
            raise FeedError("version %s is not published in %s" % (version, self.root))
        return envelope.unpack(envelope.read_file(path, "the feed"), key, iv, path)
