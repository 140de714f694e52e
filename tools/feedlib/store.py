"""The directory of published feed versions, written by `webmoat-feed publish` and
served by webmoat-feed-server (or by nginx, with `webmoat-feed nginx`):

    DIR/latest                      the latest version, one line
    DIR/feeds/V.db                  the full feed of version V (feed file)
    DIR/patches/A-to-B.update       the patch from version A to version B (patch file)

Versions are short texts of letters, digits, '.', '_' and '-' that start with a letter
or digit: they become file names here and on every client. They are ordered piece by
piece, a piece being a run of digits or a run of other characters: runs of digits
compare as numbers, other runs as text, a number before text, and a version that ends
where another goes on is the lower one. So 9 < 10 < 10.1 < 10.1a < 10.2 < 2026-01-05 <
2026-12-22, and plain integers compare as integers.

    DIR/feeds/V.statement           the statement of version V: its sequence number and
                                    the SHA-256 of its text, signed with --signing-key
    DIR/sequence                    the last sequence number given to a statement
    DIR/key-check                   a fingerprint of the feed key and IV (never the key)

Versions that differ only in case are one version to a client, which compares them
ignoring case: a folder holds at most one of them.

A publish writes every new file under a temporary name (".webmoat-feed-tmp-PID-...")
in its own folder and renames them into place last, patches, then the feed, then
DIR/latest, so a server never offers a file that is not there yet; an interrupted
publish (SIGINT, SIGTERM) removes its temporary files, and the next run removes what a
killed one left and finishes what is missing. A patch that a killed run left beside a
version whose feed is not in place yet is used only if it turns its source into exactly
the text now published. Only one publish or prune works on a directory at a time (a
lock on DIR/.lock). The key check refuses a publish with another key or IV than the
folder's feeds were made with: every client would refuse those files.
"""

import errno
import fcntl
import hashlib
import os
import re
import stat
import tempfile

from . import FeedError, InputError, envelope, patches
from . import statement as statements

VERSION = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}\Z")
FEED_NAME = re.compile(r"([A-Za-z0-9][A-Za-z0-9._-]{0,63})\.db\Z")
PATCH_NAME = re.compile(r"([A-Za-z0-9][A-Za-z0-9._-]{0,63})-to-([A-Za-z0-9][A-Za-z0-9._-]{0,63})"
                        r"\.update\Z")
PIECE = re.compile(r"[0-9]+|[^0-9]+")
DEFAULT_PATCH_FROM = 5
TEMPORARY_NAME = re.compile(re.escape(envelope.TEMPORARY_PREFIX) + r"([0-9]+)-[A-Za-z0-9_]+\Z")
KEY_CHECK = "key-check"
KEY_CHECK_LABEL = b"webmoat-feed key check 1\0"


def _running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_leftovers(folder):
    """Removes what killed runs of these tools left in folder: entries with the tools'
    own temporary names whose process is gone; files, and scratch folders that hold
    only files. Nothing else is touched, and nothing below another folder."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        match = TEMPORARY_NAME.match(name)
        if not match or int(match.group(1)) == os.getpid() or _running(int(match.group(1))):
            continue
        path = os.path.join(folder, name)
        mode = os.lstat(path).st_mode
        if stat.S_ISREG(mode):
            os.unlink(path)
        elif stat.S_ISDIR(mode):
            inside = [os.path.join(path, entry) for entry in os.listdir(path)]
            if all(stat.S_ISREG(os.lstat(entry).st_mode) for entry in inside):
                for entry in inside:
                    os.unlink(entry)
                os.rmdir(path)


def key_fingerprint(key, iv):
    """SHA-256 over a label, the key and the IV: it tells keys apart and gives away
    neither (both are random, 48 bytes together)."""
    return hashlib.sha256(KEY_CHECK_LABEL + key + iv).hexdigest()


def same_version(a, b):
    """As a client compares versions: ordinal, ignoring case."""
    return a.lower() == b.lower()


def is_version(text):
    return text is not None and VERSION.match(text) is not None


def check_version(text):
    if not is_version(text):
        raise FeedError("%r is not a version: use up to 64 letters, digits, '.', '_' or '-', "
                        "starting with a letter or digit" % text)
    return text


def version_order(version):
    """The sort key of the ordering rule in the module's text; the version itself breaks
    ties such as 1 and 01."""
    pieces = tuple((0, int(piece), "") if piece.isdigit() else (1, 0, piece)
                   for piece in PIECE.findall(version))
    return pieces, version


def _size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return None


def feed_name(version):
    return "%s.db" % version


def patch_name(old, new):
    return "%s-to-%s.update" % (old, new)


class Staged:
    """New files under temporary names beside their targets, renamed in the order they
    were added by commit(); removed when the block is left any other way."""

    def __init__(self):
        self.files = []  # (temporary, target)

    def add(self, target, data):
        handle, temporary = tempfile.mkstemp(prefix=envelope.temporary_prefix(),
                                             dir=os.path.dirname(target))
        self.files.append((temporary, target))
        with os.fdopen(handle, "wb") as f:
            f.write(data)
        os.chmod(temporary, 0o644)

    def commit(self):
        while self.files:
            temporary, target = self.files[0]
            os.replace(temporary, target)
            self.files.pop(0)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        for temporary, _ in self.files:
            try:
                os.unlink(temporary)
            except OSError:
                pass
        return False


class Store:
    def __init__(self, root):
        self.root = root
        self._lock = None
        self.statement_written = False

    def feed_path(self, version):
        return os.path.join(self.root, "feeds", feed_name(version))

    def statement_path(self, version):
        return os.path.join(self.root, "feeds", "%s.statement" % version)

    def statement_file(self, version):
        """The bytes of version's statement file, or None (never through a link)."""
        path = self.statement_path(version)
        try:
            handle = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            return None
        with os.fdopen(handle, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return None
            return f.read(1 << 16)

    def statement(self, version):
        """The parsed statement of version, or None when it has none or a bad one."""
        data = self.statement_file(version)
        if data is None:
            return None
        try:
            return statements.parse(data)
        except FeedError:
            return None

    def last_sequence(self):
        """The highest sequence number given so far: DIR/sequence, or a statement's if
        one is higher (a sequence file lost or left behind never repeats a number)."""
        try:
            with open(os.path.join(self.root, "sequence"), encoding="ascii") as f:
                text = f.read().strip()
        except FileNotFoundError:
            text = "0"
        except (OSError, ValueError) as error:
            raise FeedError("cannot read %s: %s" % (os.path.join(self.root, "sequence"),
                                                   getattr(error, "strerror", error)))
        if text != "0" and not statements.SEQUENCE.match(text):
            raise FeedError("%s does not hold a sequence number"
                            % os.path.join(self.root, "sequence"))
        last = int(text)
        for name in self._statement_names():
            found = self.statement(name)
            if found is not None:
                last = max(last, found.sequence)
        return last

    def _statement_names(self):
        try:
            names = os.listdir(os.path.join(self.root, "feeds"))
        except OSError:
            return []
        return [name[:-len(".statement")] for name in names
                if name.endswith(".statement") and is_version(name[:-len(".statement")])]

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

    def versions(self):
        """Every published version, lowest first."""
        try:
            names = os.listdir(os.path.join(self.root, "feeds"))
        except OSError:
            return []
        found = [m.group(1) for m in map(FEED_NAME.match, names) if m]
        return sorted(found, key=version_order)

    def patches_to(self, new):
        """The versions that have a published patch to new."""
        try:
            names = os.listdir(os.path.join(self.root, "patches"))
        except OSError:
            return []
        found = [m.group(1) for m in map(PATCH_NAME.match, names) if m and m.group(2) == new]
        return sorted(found, key=version_order)

    def has_patch(self, old, new):
        return is_version(old) and is_version(new) and os.path.isfile(self.patch_path(old, new))

    def patch_source(self, installed, new):
        """The published version that a client on installed has (compared as clients
        compare versions) when there is a patch from it to new, else None."""
        if not is_version(installed):
            return None
        if self.has_patch(installed, new):
            return installed
        return next((old for old in self.patches_to(new) if same_version(old, installed)), None)

    def file_for_download(self, kind, name):
        """The path of a published file named by a download URL, or None. A symbolic
        link, in place of the file or of its folder, is never followed."""
        pattern = {"feeds": FEED_NAME, "patches": PATCH_NAME}.get(kind)
        if pattern is None or not pattern.match(name):
            return None
        path = os.path.join(self.root, kind, name)
        try:
            if not (stat.S_ISDIR(os.lstat(os.path.dirname(path)).st_mode)
                    and stat.S_ISREG(os.lstat(path).st_mode)):
                return None
        except OSError:
            return None
        return path

    def lock(self):
        """Takes the directory's lock and clears what an earlier, killed run left."""
        if not os.path.isdir(self.root):
            raise FeedError("%s is not a directory" % self.root)
        for folder in ("feeds", "patches"):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        self._lock = open(os.path.join(self.root, ".lock"), "a")
        try:
            fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise FeedError("another publish or prune is working on %s" % self.root)
        for folder in (self.root, os.path.join(self.root, "feeds"),
                       os.path.join(self.root, "patches")):
            remove_leftovers(folder)

    def check_key(self, key, iv):
        """Refuses a key other than the one the folder's feeds were made with; returns the
        key check file's content when the folder has none yet. A folder published before
        the key check was kept is checked against its latest feed."""
        path = os.path.join(self.root, KEY_CHECK)
        fingerprint = key_fingerprint(key, iv)
        try:
            with open(path, encoding="ascii") as f:
                recorded = f.read().strip()
        except FileNotFoundError:
            recorded = None
        except (OSError, ValueError) as error:
            raise FeedError("cannot read %s: %s" % (path, getattr(error, "strerror", error)))
        if recorded is not None:
            if recorded != fingerprint:
                raise FeedError("the feed key or IV is not the one the feeds in %s were made "
                                "with (%s): every client would refuse these files"
                                % (self.root, path))
            return None
        latest = self.latest()
        if latest is not None and os.path.isfile(self.feed_path(latest)):
            try:
                self.published_text(latest, key, iv)
            except FeedError:
                raise FeedError("the feed key or IV is not the one the feeds in %s were made "
                                "with (feeds/%s does not decode with it): every client would "
                                "refuse these files" % (self.root, feed_name(latest)))
        return (fingerprint + "\n").encode("ascii")

    def publish(self, version, text, key, iv, patch_from=DEFAULT_PATCH_FROM,
                allow_downgrade=False, method="auto", warn=print, signing_key=None):
        """Adds version with the database text, with patches to it from the patch_from
        highest other published versions, and moves latest to it when it is higher
        (or allow_downgrade). Publishing a version again with the same text only
        finishes what an interrupted run left out, and reuses the version's statement
        (signed anew, under its sequence number, when signing_key is given and did not
        sign it). Returns ([(patch path, method)], whether latest moved, the latest
        version before)."""
        check_version(version)
        self.lock()
        latest, key_check, others, again, moves, sources = self._decide(
            version, text, key, iv, patch_from, allow_downgrade)

        written = []
        with Staged() as staged, patches.scratch_folder(self.root) as scratch:
            if key_check is not None:
                staged.add(os.path.join(self.root, KEY_CHECK), key_check)
            new = patches.Text(scratch, "new", data=text)
            strays = set()

            def old_text(old):
                """The text of a published version, or None (with a warning, once) for a
                file in feeds/ that is no feed of this folder. Not kept: one old text at
                a time is in memory."""
                if old in strays:
                    return None
                try:
                    return self.published_text(old, key, iv)
                except FeedError as error:
                    warn("no patch from %s: %s; move it out of %s"
                         % (feed_name(old), error, os.path.join(self.root, "feeds")))
                    strays.add(old)
                    return None

            def gives_new(old, path):
                source = old_text(old) if old in others else None
                if source is None:
                    return False
                try:
                    raw = envelope.decrypt(envelope.read_file(path, "the patch"), key, iv, path)
                except FeedError:
                    return False
                return patches.gives(patches.Text(scratch, "old", data=source), new, raw)

            missing = [old for old in sources if not os.path.isfile(self.patch_path(old, version))]
            if not again:
                # What is there already was left by a killed run, perhaps of another text:
                # a patch stays only if it turns its source into this text.
                for old in self.patches_to(version):
                    if old in missing or gives_new(old, self.patch_path(old, version)):
                        continue
                    if old in sources:
                        missing.append(old)
                    else:
                        os.unlink(self.patch_path(old, version))
                missing.sort(key=version_order)
            for old in missing:
                source = old_text(old)
                if source is None:
                    continue
                raw, how = patches.make(patches.Text(scratch, "old", data=source), new, scratch,
                                        method, label="patch %s to %s" % (old, version))
                staged.add(self.patch_path(old, version), envelope.encrypt(raw, key, iv))
                written.append((self.patch_path(old, version), how))
            self._stage_statement(staged, version, text, signing_key, again and not moves
                                  and version != latest, warn)
            if not again:
                staged.add(self.feed_path(version), envelope.pack(text, key, iv,
                                                                  label="pack %s" % version))
            if moves:
                staged.add(os.path.join(self.root, "latest"), (version + "\n").encode("utf-8"))
            staged.commit()
        return written, moves, latest

    def _decide(self, version, text, key, iv, patch_from, allow_downgrade):
        """What a publish of version decides before it writes anything, refusing with
        FeedError what it must: (the latest version, the key check file to write or
        None, the other versions, whether version is published already, whether latest
        moves, the versions to patch from)."""
        latest = self.latest()
        for published in self.versions() + ([latest] if latest else []):
            if published != version and same_version(published, version):
                raise FeedError("version %s differs from the published version %s only in "
                                "case, and clients compare versions ignoring case: publish "
                                "it as %s or under another version" % (version, published,
                                                                       published))
        key_check = self.check_key(key, iv)
        others = [v for v in self.versions() if v != version]
        again = os.path.exists(self.feed_path(version))
        if again and self.published_text(version, key, iv) != text:
            raise FeedError("version %s is already published in %s with another text: publish "
                            "the new text under a new version" % (version, self.root))
        moves_up = latest is None or version_order(version) > version_order(latest)
        if not moves_up and version != latest and not again and not allow_downgrade:
            raise FeedError("version %s is lower than the latest version %s (versions are "
                            "ordered as `publish --help` says): give --allow-downgrade to make "
                            "it the latest" % (version, latest))
        sources = others[max(0, len(others) - patch_from):] if patch_from > 0 else []
        moves = version != latest and (moves_up or allow_downgrade)
        if version != latest and not moves:
            sources = []  # an older version published again: no client is offered it
        return latest, key_check, others, again, moves, sources

    def _statement_decision(self, version, text, signing_key, older):
        """(the sequence number of the statement to write for version, or None to write
        none; whether that number is a new one; a warning or None)."""
        existing = self.statement(version)
        digest = statements.digest(text)
        last = self.last_sequence()
        if existing is not None and existing.version == version and existing.sha256 == digest:
            if signing_key is None or existing.signed_by(signing_key.public_key()):
                return None, False, None
            return existing.sequence, False, None  # the same statement, now signed
        if older:
            # A number above the latest version's would let a server roll a client on
            # the latest back to this one.
            return None, False, ("no statement for %s: it is below the latest version, and a "
                                 "sequence number for it now would be above the latest's"
                                 % version)
        if last + 1 > statements.MAX_SEQUENCE:
            raise FeedError("the sequence numbers of %s are used up" % self.root)
        return last + 1, True, None

    def _stage_statement(self, staged, version, text, signing_key, older, warn):
        """The statement of version, staged before its feed and latest; the sequence
        file before the statement, so that no number is ever given twice."""
        self.statement_written = False
        sequence, numbered, warning = self._statement_decision(version, text, signing_key,
                                                               older)
        if warning:
            warn(warning)
        if sequence is None:
            return
        if numbered:
            staged.add(os.path.join(self.root, "sequence"), b"%d\n" % sequence)
        made = statements.make(version, sequence, text, signing_key)
        staged.add(self.statement_path(version), made.encode())
        self.statement_written = True

    def publish_plan(self, version, text, key, iv, patch_from=DEFAULT_PATCH_FROM,
                     allow_downgrade=False, signing_key=None):
        """What publish would write, as (path in the folder, what it is), taking the
        same decisions and refusing what it would refuse; writes nothing, takes no lock.
        Two things only publish itself finds out, since they need the old texts: whether
        a patch that a killed run left gives this text, and a file in feeds/ that is no
        feed of the folder (skipped then with a warning, and no patch from it)."""
        check_version(version)
        if not os.path.isdir(self.root):
            raise FeedError("%s is not a directory" % self.root)
        latest, key_check, _, again, moves, sources = self._decide(
            version, text, key, iv, patch_from, allow_downgrade)
        plan = []
        if key_check is not None:
            plan.append((KEY_CHECK, "the fingerprint of the feed key and IV"))
        for old in sources:
            name = "patches/" + patch_name(old, version)
            if not os.path.isfile(self.patch_path(old, version)):
                plan.append((name, "the patch from %s" % old))
            elif not again:
                plan.append((name, "the patch from %s, unless the one there (left by a "
                             "stopped run) gives this text" % old))
        sequence, numbered, warning = self._statement_decision(
            version, text, signing_key, again and not moves and version != latest)
        if numbered:
            plan.append(("sequence", "%d" % sequence))
        if sequence is not None:
            plan.append(("feeds/%s.statement" % version, "sequence %d, %s" % (
                sequence, "signed" if signing_key else "unsigned")))
        if warning:
            plan.append(("", warning))
        if not again:
            plan.append(("feeds/" + feed_name(version), "the feed of version %s" % version))
        if moves:
            plan.append(("latest", "%s (now %s)" % (version, latest or "none")))
        return plan

    def all_patches(self):
        """Every published patch as (from, to), by target then source."""
        try:
            names = os.listdir(os.path.join(self.root, "patches"))
        except OSError:
            return []
        found = [(m.group(1), m.group(2)) for m in map(PATCH_NAME.match, names) if m]
        return sorted(found, key=lambda pair: (version_order(pair[1]), version_order(pair[0])))

    def describe(self):
        """What the folder holds, for an operator: reads sizes and statements only, so it
        needs no key. A statement is None when missing, {"error": why} when it does not
        parse, else its sequence number, whether it is signed and the version it names."""
        if not os.path.isdir(self.root):
            raise InputError("cannot read the folder %s: %s" % (
                self.root, "not a directory" if os.path.exists(self.root)
                else "No such file or directory"))
        versions = []
        for version in self.versions():
            data = self.statement_file(version)
            if data is None:
                found = None
            else:
                try:
                    parsed = statements.parse(data)
                    found = {"sequence": parsed.sequence, "signed": parsed.signature is not None,
                             "version": parsed.version}
                except FeedError as error:
                    found = {"error": str(error)}
            versions.append({"version": version, "bytes": _size(self.feed_path(version)),
                             "statement": found})
        try:
            sequence = self.last_sequence()
        except FeedError as error:
            sequence = {"error": str(error)}
        latest = self.latest()
        statement = next((v["statement"] for v in versions if v["version"] == latest), None)
        return {
            "dir": self.root, "latest": latest,
            "latest_sequence": (statement or {}).get("sequence"),
            "latest_signed": bool((statement or {}).get("signed")),
            "sequence": sequence,
            "key_check": os.path.isfile(os.path.join(self.root, KEY_CHECK)),
            "versions": versions,
            "patches": [{"from": old, "to": new, "bytes": _size(self.patch_path(old, new))}
                        for old, new in self.all_patches()],
        }

    def verify(self, key, iv, public_key):
        """Findings of every statement against its feed: (version or file, text)."""
        findings = []
        versions = self.versions()
        seen = {}
        for version in versions:
            where = "feeds/%s.statement" % version
            data = self.statement_file(version)
            if data is None:
                findings.append((where, "missing: a client built with a key refuses %s"
                                 % feed_name(version)))
                continue
            try:
                found = statements.parse(data)
            except FeedError as error:
                findings.append((where, "does not parse: %s" % error))
                continue
            if found.version != version:
                findings.append((where, "names version %s" % found.version))
            try:
                text = self.published_text(version, key, iv)
            except FeedError as error:
                findings.append((where, "its feed does not decode: %s" % error))
            else:
                if statements.digest(text) != found.sha256:
                    findings.append((where, "sha256 %s is not that of the text of %s (%s)"
                                     % (found.sha256, feed_name(version),
                                        statements.digest(text))))
            if found.signature is None:
                findings.append((where, "not signed"))
            elif not found.signed_by(public_key):
                findings.append((where, "the signature does not verify under the public key"))
            if found.sequence in seen:
                findings.append((where, "sequence %d is also that of version %s"
                                 % (found.sequence, seen[found.sequence])))
            seen.setdefault(found.sequence, version)
        for name in self._statement_names():
            if name not in versions:
                findings.append(("feeds/%s.statement" % name, "no feed feeds/%s beside it"
                                 % feed_name(name)))
        return findings, len(versions)

    def prune(self, keep, say=print):
        """Removes all but the keep highest versions (never the latest) and every patch
        from or to a removed version. Returns the versions removed."""
        if keep < 1:
            raise FeedError("--keep must be at least 1")
        self.lock()
        latest = self.latest()
        versions = self.versions()
        kept = set(versions[-keep:]) | ({latest} if latest else set())
        removed = [v for v in versions if v not in kept]
        folder = os.path.join(self.root, "patches")
        for name in sorted(os.listdir(folder)):
            match = PATCH_NAME.match(name)
            if match and (match.group(1) not in kept or match.group(2) not in kept):
                os.unlink(os.path.join(folder, name))
                say("removed patches/%s" % name)
        for version in removed:
            os.unlink(self.feed_path(version))
            say("removed feeds/%s" % feed_name(version))
            if os.path.lexists(self.statement_path(version)):
                os.unlink(self.statement_path(version))
                say("removed feeds/%s.statement" % version)
        return removed

    def published_text(self, version, key, iv):
        path = self.feed_path(version)
        if not os.path.isfile(path):
            raise FeedError("version %s is not published in %s" % (version, self.root))
        return envelope.unpack(envelope.read_file(path, "the feed"), key, iv, path)
