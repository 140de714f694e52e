#!/usr/bin/env python3
"""Checks every #include of src/ against the floors of the house.

A folder includes only itself and the folders the floor table (cmake/floors.txt, which
the build reads too) lists for it; the portable parsers (scripts/portable-sources.txt,
built natively for the fuzzers and the sanitizer check) reach no Windows header,
directly or through a project header. Exit 1 lists every breach.
    layering_check.py SRC_DIR FLOOR_TABLE
"""
import pathlib
import re
import sys


def read_floors(table):
    """Each floor and the floors it may include directly, from the floor table."""
    floors = {}
    for line in pathlib.Path(table).read_text(encoding="utf-8").splitlines():
        fields = line.split()
        if fields and not fields[0].startswith("#"):
            floors[fields[0]] = set(fields[1:])
    return floors


FLOORS = {}
# Headers that are generated into the build folder, not part of any floor.
GENERATED = {"webmoat_build_settings.h", "webmoat_feed_keys.h", "webmoat_test_feed_keys.h"}
WINDOWS_HEADER = re.compile(r"^(windows|win[a-z0-9_]*|shlobj|shellapi|psapi|objbase|ole2|winsock2)\.h$", re.I)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def includes(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace"))


def floor_breaches(src):
    breaches = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c") or path.parent == src:
            continue
        floor = path.relative_to(src).parts[0]
        allowed = FLOORS.get(floor)
        if allowed is None:
            breaches.append(f"{path.relative_to(src)}: folder {floor}/ is not a floor of the house")
            continue
        for kind, name in includes(path):
            if kind != '"' or name in GENERATED:
                continue
            target = name.split("/")[0] if "/" in name else None
            if target is None or target == floor:
                continue
            if target not in allowed:
                breaches.append(f"{path.relative_to(src)}: includes {name} ({floor} -> {target})")
    return breaches


def windows_reach(src, relative, seen):
    """The chain of includes by which a file reaches a Windows header, or None."""
    path = src / relative
    if path in seen or not path.exists():
        return None
    seen.add(path)
    for kind, name in includes(path):
        if kind == "<" and WINDOWS_HEADER.match(name.split("/")[-1]):
            return [relative, f"<{name}>"]
        if kind == '"':
            chain = windows_reach(src, name, seen)
            if chain:
                return [relative] + chain
    return None


def portable_stems(src):
    """The portable files, as the native build lists them (scripts/portable-sources.txt)."""
    listing = src.parent / "scripts" / "portable-sources.txt"
    lines = (line.strip() for line in listing.read_text(encoding="utf-8").splitlines())
    return [line for line in lines if line and not line.startswith("#")]


def main():
    src = pathlib.Path(sys.argv[1])
    FLOORS.update(read_floors(sys.argv[2]))
    breaches = []
    seen = set()
    for floor, below in FLOORS.items():  # the table's order: a floor after those it names
        breaches += [f"floor table: {floor} names {name}, which is not on a line above it" for name in sorted(below - seen)]
        seen.add(floor)
    breaches += floor_breaches(src)
    for stem in portable_stems(src):
        if not any((src / (stem + suffix)).exists() for suffix in (".h", ".cpp")):
            breaches.append(f"portable {stem}: listed in scripts/portable-sources.txt, not in src/")
        for suffix in (".h", ".cpp"):
            chain = windows_reach(src, stem + suffix, set())
            if chain:
                breaches.append("portable " + " -> ".join(chain))
    for line in breaches:
        print(line)
    if breaches:
        return 1
    print(f"layering: {sum(1 for _ in src.rglob('*.*'))} files keep to the floors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
