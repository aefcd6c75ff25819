#!/usr/bin/env python3
"""Independent reference of how the desktop app serves its embedded front end.

Written from the serving rules, standard library only. It works on the plain
front-end folder (the files the table is built from), so it needs no Brotli.

  app_assets_ref.py csp DIST OUT
      writes the Content-Security-Policy header of the index page
  app_assets_ref.py serve DIST URLS OUT
      for each URL (one a line) writes "status<TAB>content type<TAB>served
      key<TAB>csp|-" on one line
"""
import base64
import hashlib
import os
import sys
import urllib.parse

ORIGIN = "tolvek://app"


def files_of(dist):
    out = {}
    for folder, _, names in os.walk(dist):
        for name in names:
            path = os.path.join(folder, name)
            key = "/" + os.path.relpath(path, dist).replace(os.sep, "/")
            with open(path, "rb") as f:
                out[key] = f.read()
    return out


def hash_source(data):
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode() + "'"


def index_policy(files):
    keys = sorted(files, key=lambda k: k.encode())
    hashes = [hash_source(files[k]) for k in keys if k.endswith(".js")]
    directives = [
        ("default-src", ["'self'"]),
        ("script-src", ["'self'"] + hashes),
        ("style-src", ["'self'"]),
        ("img-src", ["'self'"]),
        ("connect-src", ["'none'"]),
        ("object-src", ["'none'"]),
        ("base-uri", ["'none'"]),
        ("form-action", ["'none'"]),
        ("frame-ancestors", ["'none'"]),
        ("frame-src", ["'none'"]),
        ("require-trusted-types-for", ["'script'"]),
        ("trusted-types", ["'none'"]),
    ]
    return "; ".join(" ".join([name] + sources) for name, sources in directives)


HTML_TAGS = [b"<!DOCTYPE HTML", b"<HTML", b"<HEAD", b"<SCRIPT", b"<IFRAME", b"<H1", b"<DIV", b"<FONT",
             b"<TABLE", b"<A", b"<STYLE", b"<TITLE", b"<B", b"<BODY", b"<BR", b"<P", b"<!--"]

EXTENSIONS = {"css": "text/css", "less": "text/css", "sass": "text/css", "styl": "text/css", "csv": "text/csv",
              "html": "text/html", "ico": "image/vnd.microsoft.icon", "js": "text/javascript",
              "mjs": "text/javascript", "json": "application/json", "jsonld": "application/ld+json",
              "mp4": "video/mp4", "rtf": "application/rtf", "svg": "image/svg+xml", "txt": "text/plain",
              "bin": "application/octet-stream"}


def sniff(data):
    if data[:4] in (b"wOFF", b"wOF2"):
        return "application/font-woff"
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "image/png"
    stripped = data.lstrip(b"\t\n\x0c\r ")
    for tag in HTML_TAGS:
        if len(stripped) > len(tag) and stripped[:len(tag)].upper() == tag and stripped[len(tag):len(tag) + 1] in (b" ", b">"):
            return "text/html"
    return None


def content_type(data, path):
    if not path.endswith(".svg"):
        found = sniff(data)
        if found:
            return found
    ext = path.rsplit(".", 1)[1] if "." in path else ""
    return EXTENSIONS.get(ext, "text/html")


def serve(files, url):
    for cut in "?#":
        url = url.split(cut, 1)[0]
    path = ""
    if url == ORIGIN or url.startswith(ORIGIN + "/"):
        path = url[len(ORIGIN):]
    if path.endswith("/"):
        path = path[:-1]
    path = urllib.parse.unquote_to_bytes(path).decode("utf-8", errors="replace")
    path = "index.html" if path == "" else path[1:]
    key = path if path.startswith("/") else "/" + path
    for candidate in (key, key + ".html", key + "/index.html", "/index.html"):
        if candidate in files:
            csp = "csp" if candidate.endswith(".html") else "-"
            return "200\t%s\t%s\t%s" % (content_type(files[candidate], path), candidate, csp)
    return "500\ttext/plain\t-\t-"


def main():
    command, dist = sys.argv[1], sys.argv[2]
    files = files_of(dist)
    if command == "csp":
        out = index_policy(files)
        target = sys.argv[3]
    elif command == "serve":
        with open(sys.argv[3], encoding="utf-8") as f:
            urls = [line.rstrip("\n") for line in f if line.strip()]
        out = "".join(serve(files, url) + "\n" for url in urls)
        target = sys.argv[4]
    else:
        sys.exit("unknown command " + command)
    with open(target, "w", encoding="utf-8") as f:
        f.write(out)


if __name__ == "__main__":
    main()
