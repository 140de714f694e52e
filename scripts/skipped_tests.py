#!/usr/bin/env python3
"""Prints the tests of one half of scripts/test.sh that were skipped, each by name with
the reason it gave: CTest's own skips (a test program that exits with its
SKIP_RETURN_CODE) from CTest's JUnit report, and GoogleTest's (GTEST_SKIP inside a
program that passes, which CTest does not show) from each program's XML report.
    skipped_tests.py ARCH RESULTS_FOLDER
Prints nothing when nothing was skipped."""
import glob
import os
import sys
import xml.etree.ElementTree as ET


def reason_in(case):
    # CTest records the exit code as the message; the program's own words are in its output.
    output = case.findtext("system-out") or ""
    said = [line.strip() for line in output.splitlines() if line.strip().lower().startswith("skipped")]
    if said:
        return said[-1]
    skipped = case.find("skipped")
    message = (skipped.get("message") or "").strip() if skipped is not None else ""
    # GoogleTest: "FILE:LINE", then the reason.
    return message.splitlines()[-1].strip() if message else "no reason given"


def skips_in(path, program):
    try:
        root = ET.parse(path).getroot()
    except (ET.ParseError, OSError) as error:
        yield "%s (report unreadable: %s)" % (os.path.basename(path), error), ""
        return
    for case in root.iter("testcase"):
        if case.find("skipped") is None and case.get("result") != "skipped":
            continue
        name = case.get("name", "?")
        if program:
            name = "%s: %s.%s" % (program, case.get("classname", "?"), name)
        yield name, reason_in(case)


def main():
    arch, folder = sys.argv[1:3]
    found = []
    ctest = os.path.join(folder, "ctest.xml")
    if os.path.exists(ctest):
        found += list(skips_in(ctest, None))
    for report in sorted(glob.glob(os.path.join(folder, "*.xml"))):
        if report != ctest:
            program = os.path.splitext(os.path.basename(report))[0]
            found += list(skips_in(report, program))
    for name, reason in found:
        print("=== %s skipped: %s -- %s" % (arch, name, reason))


if __name__ == "__main__":
    main()
