#!/usr/bin/env python3
"""webmoat-feed check: the database text read as the library reads it."""

import os
import unittest

from support import REPO, TEXT_1, TEXT_2, Scratch

from feedlib import grammar


CASES = os.path.join(REPO, "tests", "classify", "database_text_cases.txt")


def unescape(field):
    """The escapes of the case table: \\t \\r \\n \\0 \\\\ and \\xHH."""
    out, i = bytearray(), 0
    while i < len(field):
        if field[i] != "\\" or i + 1 == len(field):
            out += field[i].encode("latin-1")
            i += 1
        elif field[i + 1] == "x":
            out.append(int(field[i + 2:i + 4], 16))
            i += 4
        else:
            out += {"t": b"\t", "r": b"\r", "n": b"\n", "0": b"\0"}.get(
                field[i + 1], field[i + 1].encode("latin-1"))
            i += 2
    return bytes(out)


def grammar_cases():
    """(table line number, line, accepted (key, verdict) or None, finding) per case."""
    with open(CASES, encoding="utf-8") as f:
        for number, row in enumerate(f.read().split("\n"), 1):
            if row and not row.startswith("#"):
                line, verdict, key, finding = row.split("\t")
                accepted = None if verdict == "-" else (unescape(key), int(verdict))
                yield number, unescape(line), accepted, finding


# The publisher's trial text: a byte-order mark, lines without a TAB, verdicts 1, 02 and
# "2 # note", blanks around keys, an upper-case host, a scheme in a key, CSV, an IDN
# key, a comment, a duplicate; 17 lines, of which the library keeps 7 keys usable.
TRIAL_TEXT = (b"\xef\xbb\xbfa.example\t2\n"
              b"b.example\t3\n"
              b"c.example 4\n"
              b"d.example\t1\n"
              b"e.example\t02\n"
              b"f.example\t2 # note\n"
              b" g.example\t2\n"
              b"h.example \t3\n"
              b"Upper.Example\t4\n"
              b"http://i.example/\t4\n"
              b"j.example,2\n"
              b"b\xc3\xbccher.example\t2\n"
              b"# comment\n"
              b"k.example/path/\t4\n"
              b"b.example\t4\n"
              b"\n"
              b"l.example\t3\n")


class CheckTest(Scratch):
    def test_the_tool_reads_every_case_of_the_shared_table_as_the_library(self):
        for number, line, accepted, finding in grammar_cases():
            with self.subTest(table_line=number, line=line):
                self.assertEqual(grammar.parse_entry(line), accepted)
                report = grammar.check(line + b"\n")
                kinds = [kind for kind in report.KINDS if report.count(kind)]
                self.assertEqual(kinds or ["ok"], [finding])
                self.assertEqual(report.entry_count(), 0 if accepted is None else 1)

    def test_reports_each_finding_with_its_line_and_a_summary(self):
        completed = self.feed("check", self.write("trial.txt", TRIAL_TEXT))
        self.assertEqual(completed.returncode, 1)  # publish would refuse the byte-order mark
        out = completed.stdout.decode()
        path = self.path("trial.txt")
        for number, kind in ((1, "byte-order mark"), (3, "skipped"), (4, "skipped"),
                             (5, "skipped"), (6, "skipped"), (7, "unreachable"),
                             (8, "unreachable"), (9, "unreachable"), (10, "unreachable"),
                             (11, "skipped"), (12, "unreachable"), (13, "skipped"),
                             (15, "duplicate"), (16, "skipped")):
            self.assertIn("%s:%d: %s: " % (path, number, kind), out)
        self.assertIn('"b.example" is also on line 2; the last one wins: verdict 4 from line 15',
                      out)
        self.assertIn("17 lines, 9 entries (verdict 2: 3, 3: 2, 4: 4); 1 byte-order mark, "
                      "7 skipped, 1 duplicate, 5 unreachable", out)
        numbers = [int(line.split(":")[1]) for line in out.splitlines() if line.startswith(path)]
        self.assertEqual(numbers, sorted(numbers))
        self.assertIn("would be refused: the text starts with a byte-order mark", out)

    def test_keys_of_a_host_and_a_slash_are_noted_once(self):
        text = b"example.com/\t4\nother.example/\t2\nexample.com/x/\t3\nplain.example\t2\n"
        out = self.check(self.feed("check", self.write("slash.txt", text))).stdout.decode()
        self.assertEqual(out.count("example.com/"), 1, out)
        self.assertIn('; 2 keys of a host and a "/" (such as "example.com/") match that host and '
                      'its www. only, not its other subdomains', out)
        self.assertNotIn("match that host", self.check(
            self.feed("check", self.write("plain.txt", TEXT_1))).stdout.decode())

    def test_exit_status_and_strict(self):
        clean = self.write("clean.txt", TEXT_2)
        warned = self.write("warned.txt", TEXT_2 + b"no tab here\n")
        cases = [("clean", clean, [], 0), ("clean, strict", clean, ["--strict"], 0),
                 ("warnings", warned, [], 0), ("warnings, strict", warned, ["--strict"], 1)]
        for name, path, extra, code in cases:
            with self.subTest(name):
                completed = self.feed("check", path, *extra)
                self.assertEqual(completed.returncode, code, completed.stdout)
                self.assertIn(b"entries (verdict 2:", completed.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
