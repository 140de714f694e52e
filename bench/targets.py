"""The targets of the benchmark's rows, read from bench/targets.tsv beside this file, so
that a target changes in the data and not in the scripts that judge against it."""

import fractions
import os

FILE = os.path.join(os.path.dirname(os.path.realpath(__file__)), "targets.tsv")


def read(path=FILE):
    """The bounds by name: each line a name, a TAB, the bound (a number or a fraction
    such as 1/6), a TAB and what the row is; a line that begins with # is a comment."""
    bounds = {}
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) < 2 or fields[0] in bounds:
                raise SystemExit("%s:%d: want a name not given before, a TAB and a bound" % (path, number))
            try:
                bounds[fields[0]] = float(fractions.Fraction(fields[1].strip()))
            except (ValueError, ZeroDivisionError):
                raise SystemExit("%s:%d: %r is no bound" % (path, number, fields[1]))
    return bounds


_BOUNDS = None


def target(name):
    """The bound of the row `name`; a name the file lacks stops the run."""
    global _BOUNDS
    if _BOUNDS is None:
        _BOUNDS = read()
    if name not in _BOUNDS:
        raise SystemExit("%s: no target %r" % (FILE, name))
    return _BOUNDS[name]
