"""Reproducible database texts for the benchmark.

Every text comes from a fixed seed, so two runs (and two machines) measure the same
bytes. Keys are of three kinds, in the mix a real blocklist has:
    45%  subdomain hosts   api4.shop-372141.top
    25%  plain hosts       cloudstorage-88123.net
    30%  URL prefixes      media.deals-90211.xyz/account/js/
about 33 bytes a line with the TAB, the verdict (2, 3 or 4) and the LF.
"""

import random

WORDS = ("shop market cloud media stream secure login account update service portal "
         "download mobile static images video music games travel finance crypto bonus "
         "casino poker lottery dating weather sports health pharma beauty fashion "
         "coupon deals offers track metrics analytics adserver banner promo click "
         "redirect cdn files storage backup mail webmail support help center news daily "
         "world local online digital global smart fast free best").split()
SUBDOMAINS = "api cdn www static img mail m app ads track login secure news shop media dl files video pay auth".split()
TLDS = "com net org top info xyz online site club shop biz io ru de cn su pw cc tk ml ga".split()
PATHS = ("account js css img images login wp-content wp-admin uploads assets static "
         "banner ads click redirect download files api v1 v2 track pixel gate panel admin "
         "includes media cache tmp bin cgi-bin scripts lib themes plugins").split()

VERSION1_SEED = 1
VERSION2_SEED = 2
CHANGED_SHARE = 0.01  # of the lines of version 1, changed in version 2


def _host(rng):
    word = rng.choice(WORDS) if rng.random() < 0.15 else rng.choice(WORDS) + rng.choice(WORDS)
    return "%s-%d.%s" % (word, rng.randrange(1000000), rng.choice(TLDS))


def _key(rng):
    kind = rng.random()
    if kind < 0.45:
        return "%s%s.%s" % (rng.choice(SUBDOMAINS), rng.choice(("", str(rng.randrange(10)))), _host(rng))
    if kind < 0.70:
        return _host(rng)
    host = _host(rng) if rng.random() < 0.6 else "%s.%s" % (rng.choice(SUBDOMAINS), _host(rng))
    return host + "/" + "/".join(rng.choice(PATHS) for _ in range(rng.randint(2, 4))) + "/"


def _line(rng):
    return "%s\t%d\n" % (_key(rng), rng.choice((2, 3, 4)))


def version1(lines):
    """The lines of version 1 with `lines` lines."""
    rng = random.Random(VERSION1_SEED)
    return [_line(rng) for _ in range(lines)]


def version2(old_lines):
    """Version 2: about 1% of the lines changed (verdicts re-classed, lines removed,
    lines replaced by new ones) and a few new lines added."""
    rng = random.Random(VERSION2_SEED)
    new_lines = []
    for line in old_lines:
        if rng.random() < CHANGED_SHARE:
            change = rng.random()
            if change < 0.4:
                key, _, verdict = line.rstrip("\n").partition("\t")
                other = [v for v in ("2", "3", "4") if v != verdict]
                new_lines.append("%s\t%s\n" % (key, rng.choice(other)))
            elif change < 0.7:
                new_lines.append(_line(rng))
            # else: removed
        else:
            new_lines.append(line)
        if rng.random() < CHANGED_SHARE / 4:
            new_lines.append(_line(rng))
    return new_lines


def write_text(path, lines):
    with open(path, "wb") as f:
        f.write("".join(lines).encode("ascii"))


def miss_url():
    """A URL that no generated key matches: 7 candidates in the first pass
    (www.H, H, www.H, www.H/, www.H/a, www.H/a/, the whole text) and 6 in the retry
    without "www."."""
    return "http://www.bench-miss-000000.example/a/b.html"


def hit_url(lines):
    """A URL found at its 7th candidate: a URL-prefix key host/p1/p2/ with a host of
    two labels, probed as host, host, host/, host/p1, host/p1/, host/p1/p2, host/p1/p2/."""
    for line in lines:
        key = line.split("\t", 1)[0]
        host, slash, path = key.partition("/")
        if slash and host.count(".") == 1 and path.count("/") == 2:
            return "http://" + key, int(line.rstrip("\n").split("\t")[1])
    raise RuntimeError("no URL-prefix key of two path segments")
