"""The database text as the library reads it, and what a publisher should know of it.

The library's grammar: lines end at LF (a last line needs none); a line counts up to its
first NUL; the key is everything before the first TAB, byte for byte; the value is
what follows up to the next TAB, trimmed of space, TAB, CR and LF, and must be exactly
2, 3 or 4. Every other line is skipped without a word, and a key given twice takes the
verdict of its last line. There is no comment syntax and no byte-order mark handling.
tests/classify/database_text_cases.txt holds the cases that the library's parser and
this module must read alike.

A key is reached only by the texts that a classification probes: a host, a parent
domain, a URL cut at a "/", without scheme or fragment, in the case in which the URL
arrives. Browsers hand over canonical URLs (lower-case, ASCII hosts, no default port),
so a key whose host part a canonical URL never has can never match. The library turns
a URL into bytes in the thread's ANSI code page (1252 here) before it looks up keys: a
key in that code page (caf\xe9.example) is reached by a URL that holds those letters,
a UTF-8 one only by a URL garbled into code page 1252.

A key of a host and a "/" (example.com/) is a URL prefix, not a host: it matches
example.com/x and, through the "www." retry, www.example.com/x, but no other subdomain
(not data.example.com/x), where the key example.com matches them all. check counts
such keys in its summary.
"""

import re

BLANKS = b" \t\r\n"
VERDICTS = {b"2": 2, b"3": 3, b"4": 4}
BYTE_ORDER_MARK = b"\xef\xbb\xbf"

# A line that needs no closer look: an ASCII key whose host part is lower-case letters,
# digits, '-' and inner dots, and a bare verdict.
_PLAIN_LINE = re.compile(rb"[a-z0-9_-]+(?:\.[a-z0-9_-]+)*(?:/[!-\"$-~]*)?\t[234]\Z")


def parse_entry(line):
    """(key, verdict) when the library accepts the line, else None."""
    line = line.split(b"\0", 1)[0]
    key, tab, rest = line.partition(b"\t")
    if not tab:
        return None
    value = rest.split(b"\t", 1)[0].strip(BLANKS)
    verdict = VERDICTS.get(value)
    return None if verdict is None else (key, verdict)


def why_skipped(line):
    """The reason the library skips a line, for the report."""
    line = line.split(b"\0", 1)[0]
    if not line.strip(BLANKS):
        return "empty line"
    key, tab, rest = line.partition(b"\t")
    if not tab:
        for separator in (b",", b";", b" "):
            if separator in line:
                return "no TAB (%r is no separator)" % separator.decode()
        return "no TAB"
    value = rest.split(b"\t", 1)[0].strip(BLANKS)
    if not value:
        return "no verdict in the second field"
    return "verdict %s is not 2, 3 or 4" % show(value)


# Bytes that code page 1252 leaves undefined: no URL turns into them.
_UNDEFINED_IN_1252 = frozenset(b"\x81\x8d\x8f\x90\x9d")


def _non_ascii_reason(key):
    if any(c in _UNDEFINED_IN_1252 for c in key):
        return "bytes that code page 1252 does not define"
    try:
        key.decode("utf-8")
    except UnicodeDecodeError:
        return None  # code page 1252 text: a URL with those letters reaches it
    return ("UTF-8 bytes, but the library matches keys in code page 1252 (write "
            "international names as xn--)")


def why_unreachable(key):
    """The reason no canonical URL reaches the key, or None."""
    if not key:
        return "empty key"
    if key.strip(BLANKS) != key or any(c in key for c in b" \t\r\n\x0b\x0c"):
        return "blanks in the key"
    if any(c < 0x20 or c == 0x7f for c in key):
        return "a control character (%s) in the key" % show(
            bytes(c for c in key if c < 0x20 or c == 0x7f)[:1])
    if any(c >= 0x80 for c in key):
        reason = _non_ascii_reason(key)
        if reason:
            return reason
    if re.match(rb"[A-Za-z][A-Za-z0-9+.-]*://", key):
        return "a scheme (keys start at the host)"
    if b"#" in key[1:]:
        return "a fragment (classification removes it)"
    host = key.split(b"/", 1)[0]
    if b"@" in host:
        return "user info in the host"
    if re.search(rb":[0-9]*\Z", host):
        return "a port in the host"
    if host != host.lower():
        return "upper case in the host"
    if host.endswith(b"."):
        return "a trailing dot in the host"
    if key.startswith(b"#"):
        return "starts with '#' (a comment is no syntax here)"
    return None


def show(data):
    """A key or value as the report prints it: quoted, control bytes escaped."""
    return '"%s"' % "".join(chr(c) if 0x20 <= c < 0x7f and c not in b'"\\' else "\\x%02x" % c
                            for c in data)


class Report:
    """What check found in one text."""

    KINDS = ("byte-order mark", "skipped", "duplicate", "unreachable")
    SHOWN_PER_KIND = 20

    def __init__(self):
        self.lines = 0
        self.findings = {kind: [] for kind in self.KINDS}
        self.entries = {2: 0, 3: 0, 4: 0}  # keys per verdict, as the library's table ends up
        self.host_slash_keys = 0  # keys of a host and a "/", such as example.com/
        self.host_slash_example = None

    def add(self, kind, number, message):
        self.findings[kind].append((number, message))

    def count(self, kind):
        return len(self.findings[kind])

    def entry_count(self):
        return sum(self.entries.values())

    def refusals(self):
        """Why no client should be given this text; empty when it may be published."""
        reasons = []
        if self.lines == 0:
            reasons.append("the text is empty")
        elif not self.entry_count():
            reasons.append("no line of the text is an entry the library accepts")
        if self.count("byte-order mark"):
            reasons.append("the text starts with a byte-order mark, which the library reads "
                           "as part of the first key")
        return reasons

    def warnings(self):
        return sum(self.count(kind) for kind in ("skipped", "duplicate", "unreachable"))

    def finding_lines(self, name):
        """The first findings of each kind in line order, then how many more there are."""
        shown = sorted((number, kind, message) for kind in self.KINDS
                       for number, message in self.findings[kind][:self.SHOWN_PER_KIND])
        for number, kind, message in shown:
            yield "%s:%d: %s: %s" % (name, number, kind, message)
        for kind in self.KINDS:
            more = self.count(kind) - self.SHOWN_PER_KIND
            if more > 0:
                yield "%s: %s: %d more lines" % (name, kind, more)

    def summary(self):
        counts = self.entries
        kinds = ", ".join("%d %s" % (self.count(kind), kind) for kind in self.KINDS)
        note = ""
        if self.host_slash_keys:
            note = ("; %d keys of a host and a \"/\" (such as %s) match that host and its "
                    "www. only, not its other subdomains"
                    % (self.host_slash_keys, show(self.host_slash_example)))
        return ("%d lines, %d entries (verdict 2: %d, 3: %d, 4: %d); %s%s"
                % (self.lines, self.entry_count(), counts[2], counts[3], counts[4], kinds, note))


def check(text, progress=None):
    """Reads the text as the library does and returns a Report."""
    report = Report()
    if text.startswith(BYTE_ORDER_MARK):
        report.add("byte-order mark", 1, "the text starts with EF BB BF; the library "
                   "reads them as part of the first key")
    # key -> (line number << 2) + verdict - 2 of the line that set its verdict last: one
    # small int a key keeps a text of millions of lines within a few hundred MB.
    last_line = {}
    number = 0
    start = 0
    size = len(text)
    while start < size:
        end = text.find(b"\n", start)
        if end < 0:
            end = size
        line = text[start:end]
        number += 1
        if _PLAIN_LINE.match(line):
            key, verdict = line[:-2], line[-1] - 0x30
        else:
            entry = parse_entry(line)
            if entry is None:
                report.add("skipped", number, why_skipped(line))
                start = end + 1
                continue
            key, verdict = entry
            reason = None if number == 1 and key.startswith(BYTE_ORDER_MARK) \
                else why_unreachable(key)
            if reason:
                report.add("unreachable", number, "%s: %s" % (show(key), reason))
        earlier = last_line.get(key)
        if earlier is not None:
            report.entries[(earlier & 3) + 2] -= 1
            report.add("duplicate", number, "%s is also on line %d; the last one wins: "
                       "verdict %d from line %d" % (show(key), earlier >> 2, verdict, number))
        last_line[key] = (number << 2) + verdict - 2
        report.entries[verdict] += 1
        start = end + 1
        if progress is not None and number % 65536 == 0:
            progress.update(start, size)
    report.lines = number
    for key in last_line:
        if key.endswith(b"/") and key.find(b"/") == len(key) - 1 and len(key) > 1:
            report.host_slash_keys += 1
            if report.host_slash_example is None:
                report.host_slash_example = key
    return report
