"""Man pages made from the commands' own --help, so that the two never drift apart:
`python3 -m feedlib.manpage DIR` writes DIR/webmoat-feed.1 and DIR/webmoat-feed-server.1
(tools/man/ in the repository, which the package installs). The help is set as it
prints at 80 columns, verbatim, one section a subcommand."""

import argparse
import os
import sys

from . import VERSION

COLUMNS = "80"


def _verbatim(text):
    lines = [".nf"]
    for line in text.rstrip("\n").split("\n"):
        line = line.replace("\\", "\\e")
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line)
    return lines + [".fi"]


def _subcommands(parser):
    for action in parser._actions:  # argparse keeps no public list of subparsers
        if isinstance(action, argparse._SubParsersAction):
            return list(action.choices.items())
    return []


def page(parser, summary):
    """The roff text of the man page of parser's command."""
    os.environ["COLUMNS"] = COLUMNS  # argparse wraps at the terminal's width otherwise
    name = parser.prog
    roff = name.replace("-", "\\-")
    lines = ['.TH "%s" 1 "" "%s %s" "webmoat"' % (name.upper(), roff, VERSION),
             ".SH NAME", "%s \\- %s" % (roff, summary), ".SH DESCRIPTION"]
    lines += _verbatim(parser.format_help())
    for command, sub in _subcommands(parser):
        lines.append('.SH "%s %s"' % (roff.upper(), command.upper()))
        lines += _verbatim(sub.format_help())
    return "\n".join(lines) + "\n"


def pages():
    """{file name: roff text} of both commands."""
    from . import webmoat_feed, webmoat_feed_server
    return {
        "webmoat-feed.1": page(webmoat_feed.parser(),
                               "make, publish, sign, check and serve webmoat feed files"),
        "webmoat-feed-server.1": page(webmoat_feed_server.argument_parser(),
                                      "the reference webmoat feed server"),
    }


def main(folder):
    for name, text in pages().items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "man"))
