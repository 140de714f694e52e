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
a URL into bytes in the calling thread's ANSI code page before it looks up keys: 1252
on Western Windows, which check assumes unless --code-page names another. A key in
that code page (caf\xe9.example) is reached by a URL that holds those letters, a UTF-8
one only by a URL garbled into it (or on a host whose code page is 65001, UTF-8); and
a key with non-ASCII bytes that matches on a Western host may never match on a host
of another locale, whose code page turns the same letters into other bytes.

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


# The ANSI code pages of Windows' locales, and Python's codec of each. Python's
# single-byte tables leave undefined what Windows' do (1252: 81 8D 8F 90 9D), and no
# URL turns into those bytes.
DEFAULT_CODE_PAGE = 1252
CODE_PAGES = {874: "cp874", 932: "cp932", 936: "cp936", 949: "cp949", 950: "cp950",
              1250: "cp1250", 1251: "cp1251", 1252: "cp1252", 1253: "cp1253",
              1254: "cp1254", 1255: "cp1255", 1256: "cp1256", 1257: "cp1257",
              1258: "cp1258", 65001: "utf-8"}


def _non_ascii_reason(key, code_page):
    try:
        key.decode(CODE_PAGES[code_page])
    except UnicodeDecodeError:
        return "bytes that code page %d does not define" % code_page
    if code_page == 65001:
        return None
    try:
        key.decode("utf-8")
    except UnicodeDecodeError:
        return None  # text of the code page: a URL with those letters reaches it
    return ("UTF-8 bytes, but the library matches keys in code page %d (write "
            "international names as xn--)" % code_page)


def why_unreachable(key, code_page=DEFAULT_CODE_PAGE):
    """The reason no canonical URL reaches the key, or None, on a host whose ANSI code
    page is code_page."""
    if not key:
        return "empty key"
    if key.strip(BLANKS) != key or any(c in key for c in b" \t\r\n\x0b\x0c"):
        return "blanks in the key"
    if any(c < 0x20 or c == 0x7f for c in key):
        return "a control character (%s) in the key" % show(
            bytes(c for c in key if c < 0x20 or c == 0x7f)[:1])
    text = key.decode("ascii") if max(key) < 0x80 else None
    if text is None:
        reason = _non_ascii_reason(key, code_page)
        if reason:
            return reason
        # The rest looks at characters, not bytes: a trail byte of a double-byte code
        # page (932: 83 58 is one letter) may be an ASCII capital, '@' or '['.
        text = key.decode(CODE_PAGES[code_page])
    if re.match(r"[A-Za-z][A-Za-z0-9+.-]*://", text):
        return "a scheme (keys start at the host)"
    if "#" in text[1:]:
        return "a fragment (classification removes it)"
    host = text.split("/", 1)[0]
    if "@" in host:
        return "user info in the host"
    if re.search(r":[0-9]*\Z", host):
        return "a port in the host"
    if any("A" <= c <= "Z" for c in host):
        return "upper case in the host"
    if host.endswith("."):
        return "a trailing dot in the host"
    if text.startswith("#"):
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

    def __init__(self, code_page=DEFAULT_CODE_PAGE):
        self.code_page = code_page
        self.non_ascii_keys = 0  # lines whose key the code page decides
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

    def as_json(self, name):
        """Everything check found, every finding included, for a script to read."""
        return {
            "text": name, "lines": self.lines, "entries": self.entry_count(),
            "verdicts": {str(verdict): count for verdict, count in self.entries.items()},
            "counts": {kind: self.count(kind) for kind in self.KINDS},
            "findings": [{"line": number, "kind": kind, "message": message}
                         for number, kind, message in sorted(
                             (number, kind, message) for kind in self.KINDS
                             for number, message in self.findings[kind])],
            "host_slash_keys": self.host_slash_keys,
            "code_page": self.code_page, "non_ascii_keys": self.non_ascii_keys,
            "refusals": self.refusals(),
        }

    def code_page_note(self, name):
        """The code page the verdicts on non-ASCII keys assumed, when there are any."""
        if not self.non_ascii_keys:
            return None
        return ("%s: %d %s with non-ASCII bytes, read as code page %d, the hosts' ANSI code "
                "page that check assumes (--code-page N names another)"
                % (name, self.non_ascii_keys, "key" if self.non_ascii_keys == 1 else "keys",
                   self.code_page))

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


def check(text, progress=None, code_page=DEFAULT_CODE_PAGE):
    """Reads the text as the library does on a host of code_page and returns a Report."""
    report = Report(code_page)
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
            marked = number == 1 and key.startswith(BYTE_ORDER_MARK)
            if not marked and max(key, default=0) >= 0x80:
                report.non_ascii_keys += 1
            reason = None if marked else why_unreachable(key, code_page)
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
