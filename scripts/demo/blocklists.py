#!/usr/bin/env python3
"""Turns blocklists installed on this machine into webmoat database text.

Reads the filter lists that Debian's webext-ublock-origin-chromium package ships:
  URLhaus (malicious hosts and URLs)  -> class 4
  EasyPrivacy (tracker domains)       -> class 3
  EasyList (ad domains)               -> class 2
Only plain entries are taken: a bare host, or "||host^" / "||host/path^" rules
without options other than $all. Lines are written class 2 first, so that where a
key appears in several lists the later (more serious) class wins.
"""
import argparse
import re
import sys

ASSETS = "/usr/share/chromium/extensions/ublock-origin/assets/thirdparties"
LISTS = [
    (2, ASSETS + "/easylist/easylist.txt"),
    (3, ASSETS + "/easylist/easyprivacy.txt"),
    (4, ASSETS + "/urlhaus-filter/urlhaus-filter-online.txt"),
]
HOST = r"[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)+"
RULE = re.compile(r"^\|\|(" + HOST + r")(/[^\s^$|*]*)?\^(?:\$all)?$")
BARE = re.compile(r"^(" + HOST + r")$")


def keys_of(path):
    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            line = line.strip()
            if not line or line.startswith(("!", "[", "#")):
                continue
            match = RULE.match(line) or BARE.match(line)
            if not match:
                continue
            host = match.group(1)
            rest = match.group(2) if match.re is RULE and match.group(2) else ""
            yield host + rest


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output", help="database text file to write")
    args = parser.parse_args()
    counts = {}
    with open(args.output, "w", encoding="ascii", errors="ignore", newline="\n") as out:
        for verdict, path in LISTS:
            try:
                for key in keys_of(path):
                    out.write(f"{key}\t{verdict}\n")
                    counts[verdict] = counts.get(verdict, 0) + 1
            except OSError as error:
                sys.exit(f"blocklists: cannot read {path}: {error.strerror}")
    print(" ".join(f"class {v}: {n}" for v, n in sorted(counts.items())))


if __name__ == "__main__":
    main()
