#!/usr/bin/env python3
"""The feed publisher's rows of the benchmark, beside the peers on the same inputs:

- patch generation for a 1% change of a 5M-line text: `webmoat-feed patch` (line diff,
  with its check that the patch turns the old text into the new one) against Debian's
  bsdiff; wall time and peak resident memory of each process (wait4's ru_maxrss, the
  children included), each started from a small launcher so that this script's own
  memory is not counted in it;
- the query at 50 concurrent clients: nginx with the configuration of
  `webmoat-feed nginx` against webmoat-feed-server, both on 127.0.0.1 serving the same
  published directory, measured with ab (Debian's apache2-utils): queries per second
  and the 99th percentile.

    bench/publisher.py [--lines N] [--reps N] [--queries N] [--data DIR] [--feed-tool PATH]

--feed-tool PATH  another webmoat-feed (say, of an earlier commit: `git archive COMMIT
                  tools | tar -x -C DIR`) whose patch generation is measured beside this
                  tree's in every repetition, on the same texts; a last table sets them
                  side by side (a before/after comparison). May be given more than once.

bench/run runs it after the library's tables (skip it with --no-publisher).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "net"))

import feeds  # noqa: E402
import nginx_server  # noqa: E402
from targets import target  # noqa: E402

FEED_TOOL = os.path.join(ROOT, "tools", "webmoat-feed")
FEED_SERVER = os.path.join(ROOT, "tools", "webmoat-feed-server")
QUERY_PATH = "/Services/qfd.asmx/GetFile"
CLIENTS = 50


def log(message):
    print("bench: " + message, file=sys.stderr, flush=True)


# Runs argv[2:] as its child and writes the child's wall time, peak resident memory
# (wait4's ru_maxrss, KB: of the child and of every process it waited for) and exit
# status to the descriptor argv[1]. A child started straight from this script would
# report at least this script's own resident size: Linux carries the peak of the
# memory a process had before exec into its maxrss, and the script holds the texts it
# generated. A child of this small launcher starts from the launcher's few MB instead.
LAUNCHER = """
import os, sys, time
report = int(sys.argv[1])
began = time.perf_counter()
pid = os.fork()
if pid == 0:
    os.close(report)
    try:
        os.execvp(sys.argv[2], sys.argv[2:])
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
os.write(report, b"%r %d %d" % (time.perf_counter() - began, usage.ru_maxrss,
                                os.waitstatus_to_exitcode(status)))
"""


def measured(command):
    """(seconds, peak resident MB) of one run of command."""
    report, end = os.pipe()
    process = subprocess.Popen([sys.executable, "-c", LAUNCHER, str(end)] + command,
                               pass_fds=(end,), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(end)
    with os.fdopen(report, "rb") as f:
        result = f.read().split()
    errors = process.stderr.read().decode()
    process.wait()
    if len(result) != 3 or int(result[2]) != 0:
        sys.exit("bench: %s failed: %s" % (command[0], errors))
    return float(result[0]), int(result[1]) / 1024.0


def texts(folder, lines):
    old, new = (os.path.join(folder, "publisher-%d-v%d.txt" % (lines, v)) for v in (1, 2))
    if not (os.path.exists(old) and os.path.exists(new)):
        log("generating the %d-line texts" % lines)
        first = feeds.version1(lines)
        feeds.write_text(old, first)
        feeds.write_text(new, feeds.version2(first))
    return old, new


def patch_rows(folder, lines, reps, keys, others=()):
    """Times, peaks and sizes of "lines" (this tree's webmoat-feed), "bsdiff" and each of
    the other webmoat-feed programs (by their path), and the new text's size."""
    old, new = texts(folder, lines)
    tools = {"lines": FEED_TOOL}
    tools.update((path, path) for path in others)
    names = list(tools) + ["bsdiff"]
    times = {name: [] for name in names}
    peaks = {name: [] for name in names}
    sizes = {}
    for rep in range(reps):
        for number, name in enumerate(names):
            out = os.path.join(folder, "publisher.%d" % number)
            if name in tools:
                command = [sys.executable, tools[name], "--keys", keys, "patch", "--method", "lines",
                           old, new, out]
            else:
                command = ["bsdiff", old, new, out]
            log("patch %d/%d: %s" % (rep + 1, reps, name))
            seconds, peak = measured(command)
            times[name].append(seconds)
            peaks[name].append(peak)
            sizes[name] = os.path.getsize(out) / 1e6
    return times, peaks, sizes, os.path.getsize(new) / 1e6


def ab(port, version, queries):
    empty = tempfile.NamedTemporaryFile(prefix="webmoat-bench-", delete=False)
    empty.close()
    try:
        run = subprocess.run(
            ["ab", "-q", "-n", str(queries), "-c", str(CLIENTS), "-p", empty.name,
             "-T", "application/octet-stream", "-H", "X-QORA-Webmoat-Format: 1",
             "-H", "X-QORA-Webmoat-Supports-Patches: Yes", "-H", "X-QORA-Webmoat-Version: " + version,
             "http://127.0.0.1:%d%s" % (port, QUERY_PATH)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    finally:
        os.unlink(empty.name)
    out = run.stdout.decode()
    rate = re.search(r"Requests per second:\s+([0-9.]+)", out)
    p99 = re.search(r"^\s*99%\s+([0-9]+)", out, re.M)
    failed = re.search(r"Failed requests:\s+([0-9]+)", out)
    if run.returncode != 0 or not rate or not p99:
        return "ab exit %d: %s" % (run.returncode, (run.stderr.decode(errors="replace").strip() or out.strip())[-300:])
    return float(rate.group(1)), float(p99.group(1)), int(failed.group(1)) if failed else 0


def query_rows(folder, keys, queries):
    store = os.path.join(folder, "publisher-store")
    if not os.path.isdir(store):
        os.mkdir(store)
        for version, text in (("1", b"a.example\t2\n"), ("2", b"a.example\t3\nb.example\t2\n")):
            path = os.path.join(folder, "publisher-q%s.txt" % version)
            with open(path, "wb") as f:
                f.write(text)
            subprocess.run([sys.executable, FEED_TOOL, "--keys", keys, "publish", store, version, path],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {}
    with tempfile.TemporaryDirectory(prefix="webmoat-bench-nginx-") as scratch:
        port = nginx_server.free_port()
        include = os.path.join(scratch, "feed.conf")
        subprocess.run([sys.executable, FEED_TOOL, "nginx", store, "--listen", "127.0.0.1:%d" % port,
                        "--access-log", os.path.join(scratch, "access.log"), "--output", include],
                       check=True)
        os.mkdir(os.path.join(scratch, "nginx"))
        server = nginx_server.Nginx(os.path.join(scratch, "nginx"), [include])
        try:
            server.wait_for(port)
            log("ab against nginx")
            results["nginx"] = ab(port, "1", queries)
        finally:
            server.stop()
        port_file = os.path.join(scratch, "port")
        reference = subprocess.Popen([sys.executable, FEED_SERVER, store, "--port", "0", "--port-file",
                                      port_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while not os.path.exists(port_file):
                time.sleep(0.05)
            time.sleep(0.1)
            with open(port_file) as f:
                log("ab against webmoat-feed-server")
                results["reference"] = ab(int(f.read()), "1", queries)
        finally:
            reference.terminate()
            reference.wait()
    return results


def table(rows):
    lines = ["| Row | webmoat | peer | ratio | target | met |", "|---|---|---|---|---|---|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lines", type=int, default=5000000)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--queries", type=int, default=20000)
    parser.add_argument("--data", default=os.path.join(ROOT, "build", "bench-data"))
    parser.add_argument("--keys", default=os.path.join(ROOT, "build", "webmoat-keys.env"))
    parser.add_argument("--feed-tool", action="append", default=[])
    args = parser.parse_args()
    os.makedirs(args.data, exist_ok=True)
    others = [os.path.abspath(path) for path in args.feed_tool]

    times, peaks, sizes, new_mb = patch_rows(args.data, args.lines, args.reps, args.keys, others)
    queries = query_rows(args.data, args.keys, args.queries)
    med = statistics.median
    t_ratio = med(times["lines"]) / med(times["bsdiff"])
    m_ratio = med(peaks["lines"]) / med(peaks["bsdiff"])
    generation, memory = target("patch_generation"), target("patch_generation_memory")
    rows = [
        ["patch generation, 1%% change of a %.1fM-line text (peer: bsdiff)" % (args.lines / 1e6),
         "%.2f s" % med(times["lines"]), "%.2f s" % med(times["bsdiff"]), "%.3f" % t_ratio, "≤ %.3g ×" % generation,
         "yes" if t_ratio <= generation else "no"],
        ["peak memory of the patch generation, its check included (peer: bsdiff)",
         "%.0f MB" % med(peaks["lines"]),
         "%.0f MB" % med(peaks["bsdiff"]), "%.3f" % m_ratio, "≤ %.3g ×" % memory, "yes" if m_ratio <= memory else "no"],
        ["patch size (peer: bsdiff)", "%.2f MB" % sizes["lines"], "%.2f MB" % sizes["bsdiff"],
         "%.2f" % (sizes["lines"] / sizes["bsdiff"]), "-", "-"],
    ]
    nginx, reference = queries.get("nginx"), queries.get("reference")
    # A query row that could not be measured, or a request that failed, fails the run
    # instead of leaving a row out or a count in the caption.
    failures = []
    for name, result in (("nginx", nginx), ("webmoat-feed-server", reference)):
        if not isinstance(result, tuple):
            failures.append("ab against %s failed: %s" % (name, result or "no result"))
        elif result[2] > 0:
            failures.append("ab against %s: %d failed requests" % (name, result[2]))
    measured = isinstance(nginx, tuple) and isinstance(reference, tuple)
    if measured:
        rows += [
            ["queries/s at %d clients: webmoat-feed-server (peer: nginx)" % CLIENTS, "%.0f" % reference[0],
             "%.0f" % nginx[0], "%.3f" % (reference[0] / nginx[0]), "-", "-"],
            ["query p99 at %d clients: webmoat-feed-server (peer: nginx)" % CLIENTS, "%.0f ms" % reference[1],
             "%.0f ms" % nginx[1], "-", "-", "-"],
        ]
    print()
    print("Feed publisher (%d repetitions of the patch rows, medians; new text %.1f MB; ab -n %d -c %d; "
          "failed requests: nginx %s, webmoat-feed-server %s)"
          % (args.reps, new_mb, args.queries, CLIENTS, nginx[2] if measured else "-",
             reference[2] if measured else "-"))
    print()
    print(table(rows))
    if others:
        print()
        print("This tree's webmoat-feed beside %s, the same run, medians (ratios to bsdiff):"
              % ", ".join(others))
        print()
        names = ["lines"] + others
        print("| Row | " + " | ".join("this tree" if n == "lines" else n for n in names) + " | bsdiff |")
        print("|---|" + "---|" * (len(names) + 1))
        print("| patch generation | " + " | ".join(
            "%.2f s (%.3f)" % (med(times[n]), med(times[n]) / med(times["bsdiff"])) for n in names)
            + " | %.2f s |" % med(times["bsdiff"]))
        print("| peak memory | " + " | ".join(
            "%.0f MB (%.3f)" % (med(peaks[n]), med(peaks[n]) / med(peaks["bsdiff"])) for n in names)
            + " | %.0f MB |" % med(peaks["bsdiff"]))
        print("| patch size | " + " | ".join("%.2f MB" % sizes[n] for n in names)
              + " | %.2f MB |" % sizes["bsdiff"])
    if failures:
        print()
        for failure in failures:
            print("FAILED: " + failure)
        sys.exit(1)


if __name__ == "__main__":
    main()
