#!/usr/bin/env python3
"""webmoat-feed check: the database text read as the library reads it."""

import json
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


    def test_non_ascii_keys_in_the_code_page_of_the_hosts(self):
        # (name, key, code page, the reason it is unreachable or None)
        cases = [
            ("1252 text in 1252", "caf\xe9.example".encode("cp1252"), 1252, None),
            ("UTF-8 in 1252", "caf\xe9.example".encode("utf-8"), 1252,
             "UTF-8 bytes, but the library matches keys in code page 1252"),
            ("a byte 1252 leaves undefined", b"a\x81.example", 1252,
             "bytes that code page 1252 does not define"),
            ("1251 text in 1251", "\u0441\u0430\u0439\u0442.example".encode("cp1251"), 1251,
             None),
            ("UTF-8 in 1251", "\u0441\u0430\u0439\u0442.example".encode("utf-8"), 1251,
             "UTF-8 bytes, but the library matches keys in code page 1251"),
            ("a byte 1251 leaves undefined", b"a\x98.example", 1251,
             "bytes that code page 1251 does not define"),
            ("UTF-8 in 65001", "caf\xe9.example".encode("utf-8"), 65001, None),
            ("1252 text in 65001", "caf\xe9.example".encode("cp1252"), 65001,
             "bytes that code page 65001 does not define"),
            ("932 text in 932", "\u30c6\u30b9\u30c8.example".encode("cp932"), 932, None),
            ("a lead byte alone in 932", b"a\x83.example", 932,
             "bytes that code page 932 does not define"),
        ]
        for name, key, code_page, reason in cases:
            with self.subTest(name):
                found = grammar.why_unreachable(key, code_page)
                if reason is None:
                    self.assertIsNone(found)
                else:
                    self.assertIsNotNone(found)
                    self.assertTrue(found.startswith(reason), found)
                text = self.write("keys.txt", b"plain.example\t2\n" + key + b"\t3\n")
                out = self.feed("check", "--code-page", str(code_page), text).stdout.decode()
                self.assertEqual("%s:2: unreachable" % text in out, reason is not None, out)
                self.assertIn("%s: 1 key with non-ASCII bytes, read as code page %d" % (
                    text, code_page), out)
        # The default is the Western hosts' 1252, and an ASCII text needs no word of it.
        default = self.feed("check", self.write("utf8.txt", "caf\xe9.example\t2\n".encode()))
        self.assertIn(b"read as code page 1252", default.stdout)
        self.assertNotIn(b"code page", self.feed("check", self.write("ascii.txt", TEXT_1)).stdout)

    def test_json_holds_every_finding_and_the_exit_status_of_the_report(self):
        trial = self.write("trial.txt", TRIAL_TEXT)
        shown = self.feed("check", trial)
        found = self.feed("check", "--json", trial)
        self.assertEqual(found.returncode, shown.returncode)
        report = json.loads(found.stdout)
        lines = [line for line in shown.stdout.decode().splitlines() if line.startswith(trial)]
        self.assertEqual(["%s:%d: %s: %s" % (trial, f["line"], f["kind"], f["message"])
                          for f in report["findings"]], lines)
        self.assertEqual((report["lines"], report["entries"], report["verdicts"]),
                         (17, 9, {"2": 3, "3": 2, "4": 4}))
        self.assertEqual(report["counts"], {"byte-order mark": 1, "skipped": 7, "duplicate": 1,
                                            "unreachable": 5})
        self.assertEqual((report["code_page"], report["non_ascii_keys"], report["publishable"]),
                         (1252, 1, False))
        self.assertIn("byte-order mark", report["refusals"][0])
        # More findings than the text report shows of a kind: all of them.
        many = self.write("many.txt", b"".join(b"k%d.example 2\n" % i for i in range(30))
                          + TEXT_1)
        report = json.loads(self.check(self.feed("check", "--json", many)).stdout)
        self.assertEqual([f["line"] for f in report["findings"]], list(range(1, 31)))
        self.assertTrue(report["publishable"])
        strict = self.feed("check", "--json", "--strict", many)
        self.assertEqual(strict.returncode, 1)
        self.assertTrue(json.loads(strict.stdout)["publishable"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
