#!/usr/bin/env python3
"""Asks the demo's server as a client on VERSION would, from its own loopback address,
and prints what a cache or an operator looks at: the status, Location and Cache-Control.

    ask.py PORT query VERSION      the POST that the library sends
    ask.py PORT head PATH          a HEAD of a download
"""
import http.client
import sys

CLIENT_ADDRESS = "127.0.0.2"  # not the library's 127.0.0.1: stats counts it apart


def main(port, what, argument):
    connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=10,
                                            source_address=(CLIENT_ADDRESS, 0))
    if what == "query":
        headers = {"X-QORA-Webmoat-Format": "1", "X-QORA-Webmoat-Supports-Patches": "Yes",
                   "X-QORA-Webmoat-Version": argument}
        connection.request("POST", "/Services/qfd.asmx/GetFile", body=b"", headers=headers)
        label = "query as version %s" % argument
    else:
        connection.request("HEAD", argument)
        label = "HEAD %s" % argument
    response = connection.getresponse()
    response.read()
    shown = ["%d" % response.status]
    for name in ("Location", "X-QORA-Webmoat-Version", "Cache-Control"):
        shown.append("%s: %s" % (name, response.getheader(name) or "(none)"))
    print("%s -> %s" % (label, "; ".join(shown)))


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[2] not in ("query", "head"):
        sys.exit("usage: ask.py PORT query VERSION | ask.py PORT head PATH")
    main(*sys.argv[1:])
