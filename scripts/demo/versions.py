#!/usr/bin/env python3
"""Makes the demo's version 2 and its URL lists from version 1.

version 2 = version 1 with some hundreds of entries removed, re-classed and added.
urls      = URLs for a few entries of each class, clean URLs and www-variants.
changed   = URLs whose verdict version 2 changes.
Fixed seed: every run makes the same files.
"""
import random
import sys


def main(v1_path, v2_path, urls_path, changed_path):
    rng = random.Random(20261222)
    entries = {}
    for line in open(v1_path, encoding="ascii"):
        key, _, verdict = line.rstrip("\n").partition("\t")
        entries[key] = verdict
    hosts = [k for k in entries if "/" not in k]
    by_class = {v: [k for k in hosts if entries[k] == v and not k[0].isdigit()] for v in "234"}

    removed = rng.sample(hosts, 200)
    reclassed = rng.sample([k for k in hosts if k not in removed], 200)
    added = ["new-%04d.demo-threat.example" % i for i in range(300)]
    v2 = dict(entries)
    for key in removed:
        del v2[key]
    for key in reclassed:
        v2[key] = {"2": "4", "3": "2", "4": "3"}[entries[key]]
    for key in added:
        v2[key] = "4"
    with open(v2_path, "w", encoding="ascii", newline="\n") as out:
        out.writelines(f"{k}\t{v}\n" for k, v in v2.items())

    urls = []
    for verdict in "234":
        for host in by_class[verdict][:3]:
            urls.append(f"https://{host}/")
    urls += ["https://www." + by_class["2"][5] + "/banner.js",  # found through the www retry
             "http://WWW." + by_class["3"][7] + "/pixel.gif",
             "https://sub." + by_class["4"][9] + "/download.exe",  # parent domain
             "https://example.org/", "https://www.debian.org/News/", "http://localhost/"]
    with open(urls_path, "w", encoding="ascii") as out:
        out.writelines(u + "\n" for u in urls)
    changed = [f"https://{k}/" for k in removed[:4] + reclassed[:4]] + [f"https://{added[0]}/"]
    with open(changed_path, "w", encoding="ascii") as out:
        out.writelines(u + "\n" for u in changed)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit("usage: versions.py V1 V2 URLS CHANGED")
    main(*sys.argv[1:])
