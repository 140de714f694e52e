"""Who is on which version, from the access logs of `webmoat-feed nginx` (one JSON line
a request, format "NAME_feed"): plain or gzipped, as logrotate leaves them
(access.log, access.log.1, access.log.2.gz, ...), in any order and mixed.

A client is an address: clients behind one NAT or proxy count once (behind a proxy of
your own, give nginx its real_ip settings). A client is on the version it last said it
had in a query, or on the version it last downloaded whole (a patch A-to-B: B) when that
came later; a refused query or a failed download tells nothing. A client is counted on each day (UTC)
it was seen, with the version it was on at the end of that day; "clients" over the
whole log counts each one once, with the version it was last on.

Downloads count what this server sent: complete (the whole Content-Length), broken off
(or only a range of it, 206), or failed (any other status). With a CDN in front, most downloads never reach
this log; the answers to the queries, which a CDN passes on, still say what every client
was offered (full, patch), and that it was current, refused (bad) or asked to come back
later (gone, none).
"""

import datetime
import gzip
import json
import re

from . import FeedError, InputError, store

ANSWERS = ("current", "full", "patch", "bad", "gone", "none")
TELLING_ANSWERS = ("current", "full", "patch", "gone", "none")
KINDS = ("full", "patch")
NO_VERSION = "(none)"
NOT_A_VERSION = "(not a version)"
ROTATED = re.compile(r"\.([0-9]+)(\.gz)?\Z")
GZIP_MAGIC = b"\x1f\x8b"


class Record:
    __slots__ = ("time", "client", "method", "path", "status", "bytes", "length", "version",
                 "kind", "answer")

    def __init__(self, fields):
        self.time = datetime.datetime.fromisoformat(fields["time"]).astimezone(
            datetime.timezone.utc)
        for name in ("client", "method", "path", "version", "kind", "answer", "length"):
            value = fields[name]
            if not isinstance(value, str):
                raise ValueError(name)
            setattr(self, name, value)
        self.status, self.bytes = int(fields["status"]), int(fields["bytes"])

    def complete_download(self):
        """The version this request gave its client whole, or None."""
        if self.method != "GET" or self.status != 200 or self.kind not in KINDS:
            return None
        if not self.length.isdigit() or int(self.length) != self.bytes:
            return None
        name = self.path.split("?", 1)[0].rsplit("/", 1)[-1]
        match = (store.FEED_NAME if self.kind == "full" else store.PATCH_NAME).match(name)
        return match.group(match.lastindex) if match else None

    def said_version(self):
        if not self.version:
            return NO_VERSION
        return self.version if store.is_version(self.version) else NOT_A_VERSION


def _oldest_first(paths):
    """access.log.2.gz before access.log.1 before access.log; the sort by time that
    follows keeps this order within a second."""
    def rotation(path):
        match = ROTATED.search(path)
        return -int(match.group(1)) if match else 0
    return sorted(paths, key=rotation)


def _lines(path):
    try:
        with open(path, "rb") as f:
            packed = f.read(2) == GZIP_MAGIC
        opened = gzip.open(path, "rb") if packed else open(path, "rb")
        with opened as f:
            for line in f:
                yield line
    except (OSError, EOFError) as error:
        # EOFError: a .gz that logrotate is still writing, or cut short.
        raise InputError("cannot read the access log %s: %s"
                         % (path, getattr(error, "strerror", None) or error))


def read(paths):
    """The records of the logs, oldest first, and the number of lines not in the format."""
    records, skipped = [], 0
    for path in _oldest_first(paths):
        for line in _lines(path):
            if not line.strip():
                continue
            try:
                fields = json.loads(line.decode("utf-8", "replace"))
                if not isinstance(fields, dict) or fields.get("webmoat_log") != 1:
                    raise ValueError("not a webmoat-feed log line")
                records.append(Record(fields))
            except (ValueError, KeyError, TypeError, OverflowError):
                skipped += 1
    records.sort(key=lambda record: record.time)
    return records, skipped


def _download_counts():
    return {"complete": 0, "broken": 0, "failed": 0, "bytes": 0}


def summarise(records, skipped=0):
    """The figures of `webmoat-feed stats --json`."""
    on_version, days = {}, {}
    answers = dict.fromkeys(ANSWERS, 0)
    downloads = {kind: _download_counts() for kind in KINDS}
    total_bytes = 0
    for record in records:
        total_bytes += record.bytes
        if record.kind == "query" and record.answer in answers:
            answers[record.answer] += 1
        if record.kind in downloads and record.method in ("GET", "HEAD"):
            counts = downloads[record.kind]
            counts["bytes"] += record.bytes
            if record.status not in (200, 206):
                counts["failed"] += 1
            elif record.method == "GET":
                counts["complete" if record.complete_download() else "broken"] += 1
        version = record.complete_download()
        if version is None and record.kind == "query" and record.answer in TELLING_ANSWERS:
            version = record.said_version()
        if version is not None:
            on_version[record.client] = version
            days.setdefault(record.time.date().isoformat(), {})[record.client] = version
    return {
        "lines": len(records), "skipped": skipped,
        "first": records[0].time.isoformat() if records else None,
        "last": records[-1].time.isoformat() if records else None,
        "clients": {"total": len(on_version), "versions": _count(on_version.values())},
        "days": [{"day": day, "clients": len(days.get(day, {})),
                  "versions": _count(days.get(day, {}).values())}
                 for day in _every_day(records)],
        "answers": answers, "downloads": downloads, "bytes": total_bytes,
    }


def _every_day(records):
    """Each day from the first record's to the last's, the quiet ones too."""
    if not records:
        return []
    day, last = records[0].time.date(), records[-1].time.date()
    every = []
    while day <= last:
        every.append(day.isoformat())
        day += datetime.timedelta(days=1)
    return every


def newest_first(versions):
    """Versions as the store orders them, highest first; the two kinds of non-version
    last."""
    real = sorted((v for v in versions if v not in (NO_VERSION, NOT_A_VERSION)),
                  key=store.version_order, reverse=True)
    return real + [v for v in (NO_VERSION, NOT_A_VERSION) if v in versions]


def _count(versions):
    counts = {}
    for version in versions:
        counts[version] = counts.get(version, 0) + 1
    return {version: counts[version] for version in newest_first(counts)}


def _shown(text):
    """A version as it may appear on a terminal: no control characters."""
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) for c in text)


def table(figures, paths):
    """The report for a person: clients per version, the answers, the downloads."""
    lines = ["%d requests in %d file%s from %s to %s (UTC)%s"
             % (figures["lines"], len(paths), "" if len(paths) == 1 else "s",
                figures["first"] or "-", figures["last"] or "-",
                "; %d lines not in the log format skipped" % figures["skipped"]
                if figures["skipped"] else "")]
    clients = figures["clients"]
    lines += ["", "Clients per version (%d clients, by address, as last seen)" % clients["total"],
              "  %-20s %8s %7s" % ("version", "clients", "share")]
    for version, count in clients["versions"].items():
        lines.append("  %-20s %8d %6.1f%%" % (_shown(version), count,
                                               100.0 * count / clients["total"]))
    lines += ["", "Answers to queries", "  " + "  ".join(
        "%s %d" % (answer, figures["answers"][answer]) for answer in ANSWERS)]
    lines += ["", "Downloads served  %9s %9s %9s %14s" % ("complete", "broken", "failed",
                                                          "body bytes")]
    for kind, name in (("full", "full feed"), ("patch", "patch")):
        counts = figures["downloads"][kind]
        lines.append("  %-15s %9d %9d %9d %14d" % (name, counts["complete"], counts["broken"],
                                                     counts["failed"], counts["bytes"]))
    lines.append("  %-15s %9s %9s %9s %14d" % ("all requests", "", "", "", figures["bytes"]))
    return "\n".join(lines) + "\n"


def run(paths):
    records, skipped = read(paths)
    if not records:
        raise FeedError("no line of %s is in the log format of webmoat-feed nginx (%d lines "
                        "skipped): give the server block the access_log that `webmoat-feed "
                        "nginx` writes" % (", ".join(paths), skipped))
    return summarise(records, skipped)


def as_json(figures):
    return json.dumps(figures, indent=2) + "\n"


# The chart: one stacked bar a day, a colour a version (Okabe and Ito's palette, which
# colour-blind readers can tell apart), the newest version first in the legend and at
# the bottom of each bar. Versions past the palette share the grey of "older".
PALETTE = ("#0072B2", "#E69F00", "#009E73", "#CC79A7", "#56B4E9", "#D55E00", "#F0E442")
OLDER = "older"
OLDER_COLOUR = "#999999"
NO_VERSION_COLOUR = "#DDDDDD"
WIDTH, HEIGHT = 960, 480
MAX_BAR = 80
PLOT_LEFT, PLOT_TOP, PLOT_RIGHT, PLOT_BOTTOM = 70, 50, 770, 420


def _series(figures):
    """The legend's entries, (name, colour, versions it stands for), newest first."""
    seen = newest_first({v for day in figures["days"] for v in day["versions"]})
    real = [v for v in seen if v not in (NO_VERSION, NOT_A_VERSION)]
    series = [(v, PALETTE[i], [v]) for i, v in enumerate(real[:len(PALETTE)])]
    if real[len(PALETTE):]:
        series.append((OLDER, OLDER_COLOUR, real[len(PALETTE):]))
    odd = [v for v in seen if v in (NO_VERSION, NOT_A_VERSION)]
    if odd:
        series.append((" / ".join(odd), NO_VERSION_COLOUR, odd))
    return series


def _tick_step(top):
    """A step of 1, 2 or 5 times a power of ten that gives at most six ticks."""
    step = 1
    while top / step > 6:
        for factor in (2, 5 / 2, 2):
            step = int(step * factor)
            if top / step <= 6:
                break
    return step


def _text(x, y, text, anchor="start", size=12, extra=""):
    return ('<text x="%.1f" y="%.1f" font-size="%d" text-anchor="%s"%s>%s</text>'
            % (x, y, size, anchor, extra, _escape(text)))


def _escape(text):
    return (_shown(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def _y_axis(top, step):
    height = PLOT_BOTTOM - PLOT_TOP
    out = []
    for tick in range(0, top + 1, step):
        y = PLOT_BOTTOM - height * tick / top
        out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#E0E0E0"/>'
                   % (PLOT_LEFT, y, PLOT_RIGHT, y))
        out.append(_text(PLOT_LEFT - 8, y + 4, str(tick), anchor="end"))
    middle = PLOT_TOP + height / 2
    out.append(_text(18, middle, "clients", anchor="middle",
                     extra=' transform="rotate(-90 18 %.1f)"' % middle))
    return out


def _bars(days, series, top):
    """A stacked bar a day, each piece with a tooltip; at most ten dates under them."""
    height = PLOT_BOTTOM - PLOT_TOP
    slot = (PLOT_RIGHT - PLOT_LEFT) / max(len(days), 1)
    bar = min(max(slot * 0.8, 1), MAX_BAR)  # a few days: bars, not slabs
    label_every = max(1, -(-len(days) // 10))
    out = []
    for i, day in enumerate(days):
        x = PLOT_LEFT + slot * i + (slot - bar) / 2
        y = PLOT_BOTTOM
        for name, colour, versions in series:
            count = sum(day["versions"].get(v, 0) for v in versions)
            if not count:
                continue
            tall = height * count / top
            y -= tall
            out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s">'
                       '<title>%s: %s, %d clients</title></rect>'
                       % (x, y, bar, tall, colour, _escape(day["day"]), _escape(name), count))
        if i % label_every == 0:
            out.append(_text(x + bar / 2, PLOT_BOTTOM + 18, day["day"], anchor="middle", size=11))
    return out


def _legend(series):
    out = [_text(PLOT_RIGHT + 30, PLOT_TOP + 4, "version", extra=' font-weight="bold"')]
    for i, (name, colour, _) in enumerate(series):
        y = PLOT_TOP + 18 + 22 * i
        out.append('<rect x="%d" y="%d" width="14" height="14" fill="%s"/>'
                   % (PLOT_RIGHT + 30, y, colour))
        out.append(_text(PLOT_RIGHT + 52, y + 12, name))
    return out


def svg(figures):
    """Clients per version over the days, as a standalone SVG document."""
    days, series = figures["days"], _series(figures)
    most = max([day["clients"] for day in days] + [1])
    step = _tick_step(most)
    top = -(-most // step) * step  # the first tick at or above the tallest bar
    axes = ['<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#333333"/>' % line for line in (
        (PLOT_LEFT, PLOT_BOTTOM, PLOT_RIGHT, PLOT_BOTTOM), (PLOT_LEFT, PLOT_TOP, PLOT_LEFT, PLOT_BOTTOM))]
    out = (['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
            'font-family="sans-serif">' % (WIDTH, HEIGHT, WIDTH, HEIGHT),
            '<rect width="100%" height="100%" fill="#FFFFFF"/>',
            _text(PLOT_LEFT, 28, "Clients per version, by day (UTC)", size=16,
                  extra=' font-weight="bold"')]
           + _y_axis(top, step) + _bars(days, series, top) + axes
           + [_text((PLOT_LEFT + PLOT_RIGHT) / 2, PLOT_BOTTOM + 44, "day", anchor="middle")]
           + _legend(series) + ["</svg>"])
    return "\n".join(out) + "\n"
