"""unittest's main for a test file that CTest runs with SKIP_RETURN_CODE 77: the skipped
tests by name on standard error, and 77 when every test that ran was skipped, so that
CTest's own summary says so."""

import sys
import unittest


def main():
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    for case, reason in result.skipped:
        sys.stderr.write("SKIPPED %s: %s\n" % (case.id(), reason))
    sys.exit(77 if result.skipped and len(result.skipped) == result.testsRun else 0)
