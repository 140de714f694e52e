"""Writes an nginx configuration that serves a directory of published versions exactly
as webmoat-feed-server does: a file for nginx's http context (Debian's nginx reads
/etc/nginx/conf.d/*.conf there) with the maps that decide the query's answer from what
DIR holds now, and a server block that answers the query and serves the downloads as
static files. Run it again and reload nginx (`nginx -s reload`) after each publish or
prune (or give publish and prune --nginx-config FILE, and reload): the files of a new
version are in place before its configuration is. Until the reload, the configuration
offers only files that are there when the query comes: the full feed when the patch
was pruned, and 503 (try later) when the feed it names was.

The query is any POST: 400 without X-QORA-Webmoat-Format 1, 503 while nothing is
published, 200 when X-QORA-Webmoat-Version is the latest version (compared as clients
compare versions, ignoring case), else 302 to the
patch from that version (when the client sends X-QORA-Webmoat-Supports-Patches: Yes
and the patch exists; with X-QORA-Webmoat-Incremental: Yes) or to the full feed, with
X-QORA-Webmoat-Version and, when the latest version has a statement,
X-QORA-Webmoat-Signature (its base64; the configuration holds it, so make it again
after a publish). 200 and 302 carry X-QORA-Webmoat-Interval. Downloads are GET
/feeds/V.db and /patches/A-to-B.update; every other path is 404, and no symbolic link
in DIR is followed. Location is --base-url, else the server name and the port, else a
path: never the request's Host header.

A feed or patch file never changes under its name, so the downloads carry
Cache-Control: public, max-age=31536000, immutable (a CDN in front may keep them); the
query's answer carries no caching header. Each request is one JSON line in
--access-log (format "NAME_feed", escape=json): the time, the client's address, the
method, path, status, body bytes and Content-Length, the client's X-QORA-Webmoat-Version,
what it took (kind: query, full, patch or other) and, for a query, the answer (current,
full, patch, bad, gone, or none while nothing is published). `webmoat-feed stats` reads
these logs.

With --tls-certificate and --tls-key the server block serves https only (listen ...
ssl), and every Location it writes is https: a --base-url that starts with http:// is
refused, since a client that asked over https must not be sent to plain http.
"""

import json
import os
import re

from . import FeedError, envelope, statement, store

OPTIONS_LINE = "# webmoat-feed nginx options: "

NAME = re.compile(r"[a-z][a-z0-9_]{0,31}\Z")
LISTEN = re.compile(r"(\[[0-9A-Fa-f:.]+\]:|[0-9.]+:)?[0-9]{1,5}\Z")
BASE = re.compile(r"https?://[A-Za-z0-9.:\[\]-]+(/[A-Za-z0-9._~/-]*)?\Z")
FEED_LOCATION = r'"^/feeds/[A-Za-z0-9][A-Za-z0-9._-]{0,63}\.db$"'
PATCH_LOCATION = (r'"^/patches/[A-Za-z0-9][A-Za-z0-9._-]{0,63}-to-[A-Za-z0-9][A-Za-z0-9._-]{0,63}'
                  r'\.update$"')
IMMUTABLE = "public, max-age=31536000, immutable"
DEFAULT_ACCESS_LOG = "/var/log/nginx/%s-access.log"
# One JSON object a request; $%s is the --name of the variables.
LOG_FIELDS = (("webmoat_log", "1"), ("time", '"$time_iso8601"'), ("client", '"$remote_addr"'),
              ("method", '"$request_method"'), ("path", '"$request_uri"'), ("status", "$status"),
              ("bytes", "$body_bytes_sent"), ("length", '"$sent_http_content_length"'),
              ("version", '"$http_x_qora_webmoat_version"'), ("kind", '"$%s_kind"'),
              ("answer", '"$%s_said"'))


def add_arguments(parser):
    parser.add_argument("--listen", default="8080", metavar="[ADDRESS:]PORT",
                        help="what the server block listens on (8080)")
    parser.add_argument("--server-name", default="_", metavar="NAME",
                        help="the server block's server_name (_: any)")
    parser.add_argument("--base-url", metavar="URL",
                        help="start of the download URLs in Location, e.g. a CDN's "
                             "https://cdn.example/feeds-root (default: the scheme, "
                             "--server-name and the port of --listen; with the server name _, "
                             "a path that the client resolves against its query URL)")
    parser.add_argument("--interval", type=int, default=24, metavar="HOURS",
                        help="update interval sent to clients, in hours (24)")
    parser.add_argument("--root", metavar="PATH",
                        help="DIR as nginx sees it (default: the absolute path of DIR)")
    parser.add_argument("--name", default="webmoat", metavar="NAME",
                        help="prefix of the variables, for several feeds in one nginx "
                             "(webmoat)")
    parser.add_argument("--tls-certificate", metavar="FILE",
                        help="serve https with this certificate (PEM, the chain after the "
                             "server's own); needs --tls-key")
    parser.add_argument("--tls-key", metavar="FILE",
                        help="the private key of --tls-certificate (PEM)")
    parser.add_argument("--access-log", metavar="FILE",
                        help="the access log of the server block, one JSON line a request, "
                             "for `webmoat-feed stats` (default: %s, which Debian's "
                             "logrotate rotates; off: none)" % (DEFAULT_ACCESS_LOG % "NAME"))
    parser.add_argument("--output", metavar="FILE", help="write here (default: standard output)")


def options(args, root):
    """The options that make this configuration again (the line publish and prune read)."""
    made = ["--listen", args.listen, "--server-name", args.server_name, "--interval",
            str(args.interval), "--name", args.name, "--root", root]
    if args.base_url:
        made += ["--base-url", args.base_url]
    if args.access_log:
        made += ["--access-log", _access_log(args)]
    if args.tls_certificate:
        made += ["--tls-certificate", _path(args.tls_certificate), "--tls-key", _path(args.tls_key)]
    return made


def recorded_options(path):
    """The options a configuration made by this tool was made with."""
    data = envelope.read_file(path, "the nginx configuration")
    for line in data.decode("utf-8", "replace").splitlines()[:10]:
        if line.startswith(OPTIONS_LINE):
            try:
                found = json.loads(line[len(OPTIONS_LINE):])
            except ValueError:
                break
            if isinstance(found, list) and all(isinstance(item, str) for item in found):
                return found
            break
    raise FeedError("%s was not made by webmoat-feed nginx (no options line): make it with "
                    "webmoat-feed nginx DIR ... --output %s first" % (path, path))


def _regex(version):
    """Matches the version as a client compares it: ignoring case."""
    return '"~*^%s$"' % re.escape(version)


def _check(args):
    if not NAME.match(args.name):
        raise FeedError("--name must be lower-case letters, digits and '_'")
    if not LISTEN.match(args.listen):
        raise FeedError("--listen must be PORT or ADDRESS:PORT")
    if args.base_url and not BASE.match(args.base_url):
        raise FeedError("--base-url must be an http:// or https:// URL without query or quotes")
    if args.interval < 0:
        raise FeedError("--interval must not be negative")
    if (args.tls_certificate is None) != (args.tls_key is None):
        raise FeedError("--tls-certificate and --tls-key go together")
    if args.tls_certificate and args.base_url and not args.base_url.startswith("https://"):
        # A client that asked over https must never be sent to a plain http download.
        raise FeedError("--base-url must be an https:// URL with --tls-certificate")
    if not re.match(r"[A-Za-z0-9_]+\Z", args.server_name.replace(".", "_").replace("-", "_")):
        raise FeedError("--server-name must be a host name or _")


def _path(path):
    path = os.path.abspath(path)
    if re.search(r'[\s";{}$\\#\']', path):
        raise FeedError("the path %r cannot stand in an nginx configuration" % path)
    return path


def _access_log(args):
    if args.access_log == "off":
        return "off"
    return _path(args.access_log or DEFAULT_ACCESS_LOG % args.name)


def _log_lines(args):
    """The log format (http context) and the server block's access_log line. The
    fields are JSON with nginx's escaping, so no header text can forge a field."""
    v = args.name
    fields = ",".join('"%s":%s' % (name, value.replace("$%s", "$" + v))
                      for name, value in LOG_FIELDS)
    log = _access_log(args)
    return (["log_format %s_feed escape=json '{%s}';" % (v, fields)],
            ["    access_log %s;" % log if log == "off" else "    access_log %s %s_feed;" % (log, v)])


def _tls_lines(args):
    """The https lines of the server block, or none without --tls-certificate."""
    if not args.tls_certificate:
        return []
    lines = []
    for option, path in (("certificate", args.tls_certificate), ("certificate_key", args.tls_key)):
        if not os.path.isfile(path):
            raise FeedError("cannot read the TLS %s %s" % (option.replace("_", " "), path))
        lines.append("    ssl_%s %s;" % (option, _path(path)))
    return lines + ["    ssl_protocols TLSv1.2 TLSv1.3;"]


def _location_base(args, tls):
    """The start of the download URLs in Location: --base-url, else the server name and
    port; with neither, nothing, so that Location is a path that each client resolves
    against the URL it asked. Never the request's Host header: a cache in front would
    keep a Location that a client's Host wrote and hand it to everyone."""
    scheme = "https" if tls else "http"
    if args.base_url:
        return args.base_url.rstrip("/")
    if args.server_name == "_":
        return ""
    port = args.listen.rsplit(":", 1)[-1]
    default = "443" if tls else "80"
    return "%s://%s%s" % (scheme, args.server_name, "" if port == default else ":" + port)


def configuration(target, args):
    _check(args)
    root = _path(args.root or target.root)
    tls = _tls_lines(args)
    latest = target.latest()
    if latest is not None and not os.path.isfile(target.feed_path(latest)):
        latest = None
    v = "$" + args.name
    base = _location_base(args, tls)
    log_format, access_log = _log_lines(args)
    lines = ["# Made by webmoat-feed nginx from %s (latest version: %s). Make it again and"
             % (root, latest or "none"),
             "# reload nginx after each publish or prune (publish and prune do it with",
             "# --nginx-config FILE); until then, a client is offered only files that are",
             "# there: the full feed when its patch was pruned, 503 when the feed itself was.",
             OPTIONS_LINE + json.dumps(options(args, root)), ""] + log_format + [""]
    if latest is None:
        answer = ["        set %s_said none;" % v,
                  '        if ($http_x_qora_webmoat_format != "1") { return 400 "unsupported format\\n"; }',
                  '        return 503 "no feed published\\n";']
    else:
        sources = target.patches_to(latest)
        lines += ["map $http_x_qora_webmoat_version %s_is_latest {" % v,
                  "    default 0;", "    %s 1;" % _regex(latest), "}",
                  "map $http_x_qora_webmoat_version %s_patch {" % v, '    default "";']
        lines += ['    %s "%s";' % (_regex(old), store.patch_name(old, latest)) for old in sources]
        lines += ["}",
                  "map $http_x_qora_webmoat_format %s_format {" % v,
                  "    default 0;", '    "1" 1;', "}",
                  "map $http_x_qora_webmoat_supports_patches %s_takes_patches {" % v,
                  "    default 0;", '    "~*^yes$" 1;', "}",
                  # Only digits go into this one, so no header text can fake a state:
                  # format, is latest, the feed file is there, takes patches, the patch
                  # file is there (the last two set in the query's location).
                  'map "%s_format%s_is_latest%s_feed_file%s_takes_patches%s_patch_file" %s_answer {'
                  % (v, v, v, v, v, v)]
        lines += ['    "~^0" bad;', '    "~^11" current;', '    "~^100" gone;',
                  '    "~^10111" patch;', '    "~^101" full;', "    default bad;", "}",
                  "map %s_answer %s_interval {" % (v, v), '    bad "";', '    gone "";',
                  '    default "%d";' % args.interval, "}",
                  "map %s_answer %s_offered {" % (v, v), '    full "%s";' % latest,
                  '    patch "%s";' % latest, '    default "";', "}",
                  "map %s_answer %s_incremental {" % (v, v), '    patch "Yes";', '    default "";', "}",
                  "map %s_answer %s_signature {" % (v, v)]
        signed = target.statement_file(latest)
        if signed is not None:
            value = statement.header_value(signed)  # base64: nothing nginx would read
            lines += ['    full "%s";' % value, '    patch "%s";' % value]
        lines += ['    default "";', "}",
                  "map %s_answer %s_download {" % (v, v), '    patch "/patches/%s_patch";' % v,
                  '    default "/feeds/%s";' % store.feed_name(latest), "}", ""]
        answer = ["        set %s_feed_file 0;" % v,
                  "        if (-f $document_root/feeds/%s) { set %s_feed_file 1; }"
                  % (store.feed_name(latest), v),
                  "        set %s_patch_file 0;" % v,
                  "        if (-f $document_root/patches/%s_patch) { set %s_patch_file 1; }" % (v, v),
                  "        set %s_said %s_answer;" % (v, v),
                  "        add_header X-QORA-Webmoat-Interval %s_interval always;" % v,
                  "        add_header X-QORA-Webmoat-Version %s_offered always;" % v,
                  "        add_header X-QORA-Webmoat-Incremental %s_incremental always;" % v,
                  "        add_header X-QORA-Webmoat-Signature %s_signature always;" % v,
                  '        if (%s_answer = bad) { return 400 "unsupported format\\n"; }' % v,
                  '        if (%s_answer = current) { return 200 ""; }' % v,
                  '        if (%s_answer = gone) { return 503 "feed being replaced\\n"; }' % v,
                  "        return 302 %s%s_download;" % (base, v)]
    query = "/.%s-query" % args.name
    lines += ["server {",
              "    listen %s%s;" % (args.listen, " ssl" if tls else ""),
              "    server_name %s;" % args.server_name] + tls + [
              "    root %s;" % root] + access_log + [
              "    # What the log says a request took; the locations below say better.",
              "    set %s_kind other;" % v,
              '    set %s_said "";' % v,
              "    # A link planted in the folder serves nothing.",
              "    disable_symlinks on from=$document_root;",
              "    # Every POST is a query, whatever its path.",
              "    if ($request_method = POST) { rewrite ^ %s last; }" % query,
              "    location = %s {" % query,
              "        internal;",
              "        # A path in Location stays a path: nginx would complete it from Host.",
              "        absolute_redirect off;",
              "        set %s_kind query;" % v] + answer + [
              "    }",
              # Without "always": a 404 for a file not there (yet) is never kept.
              "    location ~ %s {" % FEED_LOCATION,
              "        default_type application/octet-stream;",
              "        set %s_kind full;" % v,
              '        add_header Cache-Control "%s";' % IMMUTABLE,
              "    }",
              "    location ~ %s {" % PATCH_LOCATION,
              "        default_type application/octet-stream;",
              "        set %s_kind patch;" % v,
              '        add_header Cache-Control "%s";' % IMMUTABLE,
              "    }",
              '    location / { return 404 "not found\\n"; }',
              "}", ""]
    return "\n".join(lines)
