#!/usr/bin/env python3
"""A loopback release server for the self-update tests.

Serves the release check's JSON and release files on 127.0.0.1 with real
Range support (206 and Content-Range), logs every request as one JSON line
(method, path, query, Range, Tolvek-Node-Id, User-Agent, Accept, the skewed
Date sent) and stops
itself after a hard time limit.

Routes come from a JSON file that is read again for every request, so a
test can change them between calls:

  {"routes": {"/path": ROUTE or [ROUTE, ROUTE, ...]}}

A list applies its n-th element to the n-th request of that path (the last
one repeats). A ROUTE holds:

  body | file          the entity: a text, or a file served with Range support
  status               a chosen status (no entity unless body/file is given)
  problem              {"code":..., "title":...} sent as a problem body
  headers              extra headers {name: value}
  redirect             a Location; redirect_status (default 302)
  date_skew_s          the Date header this many seconds off the clock (the
                       request's log line holds the Date sent, as "date")
  no_date              send no Date header at all
  silent               answer nothing; wait until the client hangs up
  mode                 normal | ignore_range | wrong_content_range |
                       range_416 | always_206 | no_length
  length_delta         declare Content-Length this much off the bytes sent
                       (negative: body longer than its length; positive:
                       shorter, the connection closes cleanly)
  reset_after          send this many body bytes, give the client reset_delay_ms
                       (default 300) to take them in, then reset the connection
  stall_after          send this many body bytes, then go silent (stall_s,
                       default until the time limit) and close
  drip                 {"bytes": n, "interval_ms": m}: send slowly
"""

import argparse
import email.utils
import json
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

LOCK = threading.Lock()
COUNTS = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "release-server"

    def log_message(self, fmt, *args):  # quiet
        pass

    def do_GET(self):
        self.serve(head=False)

    def do_HEAD(self):
        self.serve(head=True)

    def serve(self, head):
        cfg = self.server.config_path
        with open(cfg, "r", encoding="utf-8") as f:
            routes = json.load(f).get("routes", {})
        split = urlsplit(self.path)
        path = split.path
        with LOCK:
            n = COUNTS.get(path, 0)
            COUNTS[path] = n + 1
            route = routes.get(path)
            if isinstance(route, list):
                route = route[min(n, len(route) - 1)] if route else None
            date = None
            if route is not None and "date_skew_s" in route:
                date = email.utils.formatdate(time.time() + route["date_skew_s"], usegmt=True)
            entry = {
                "method": self.command,
                "path": path,
                "query": split.query,
                "range": self.headers.get("Range"),
                "node_id": self.headers.get("Tolvek-Node-Id"),
                "user_agent": self.headers.get("User-Agent"),
                "accept": self.headers.get("Accept"),
                "n": n,
                "date": date,
            }
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")
        if route is None:
            return self.reply(404, {"Content-Type": "application/problem+json"},
                              json.dumps({"status": 404, "code": "not_found", "title": "no such path"}).encode(), {}, head)
        headers = dict(route.get("headers", {}))
        if date is not None:
            headers["Date"] = date
        if route.get("silent"):
            # Read nothing more, answer nothing: wait until the client hangs up.
            try:
                while self.rfile.read(1):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        if "redirect" in route:
            headers["Location"] = route["redirect"]
            return self.reply(route.get("redirect_status", 302), headers, b"", route, head)
        if "problem" in route:
            headers.setdefault("Content-Type", "application/problem+json")
            return self.reply(route.get("status", 500), headers, json.dumps(route["problem"]).encode(), route, head)
        if "file" in route:
            with open(route["file"], "rb") as f:
                entity = f.read()
        elif "body" in route:
            entity = route["body"].encode("utf-8")
        else:
            return self.reply(route.get("status", 200), headers, b"", route, head)
        if "status" in route:
            return self.reply(route["status"], headers, entity, route, head)

        mode = route.get("mode", "normal")
        size = len(entity)
        rng = self.headers.get("Range")
        start = None
        if rng and rng.startswith("bytes=") and mode != "ignore_range":
            first = rng[len("bytes="):].split("-", 1)[0]
            if first.isdigit():
                start = int(first)
        if mode == "range_416" and rng:
            headers["Content-Range"] = "bytes */%d" % size
            return self.reply(416, headers, b"", route, head)
        if mode == "always_206" and start is None:
            start = 0
        if mode == "wrong_content_range" and start is not None:
            headers["Content-Range"] = "bytes 0-%d/%d" % (size - 1, size)
            return self.reply(206, headers, entity, route, head)
        if start is None:
            return self.reply(200, headers, entity, route, head)
        if start >= size:
            headers["Content-Range"] = "bytes */%d" % size
            return self.reply(416, headers, b"", route, head)
        headers["Content-Range"] = "bytes %d-%d/%d" % (start, size - 1, size)
        return self.reply(206, headers, entity[start:], route, head)

    def reply(self, status, headers, body, route, head):
        mode = route.get("mode", "normal")
        # The Date header: the route's own (skewed or given), none with
        # no_date, else the clock's.
        self.log_request(status)
        self.send_response_only(status)
        self.send_header("Server", self.version_string())
        if not any(k.lower() == "date" for k in headers) and not route.get("no_date"):
            self.send_header("Date", self.date_time_string())
        for k, v in headers.items():
            self.send_header(k, v)
        if mode != "no_length":
            self.send_header("Content-Length", str(max(0, len(body) + route.get("length_delta", 0))))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if head:
            return
        limit = len(body)
        action = None
        if "reset_after" in route:
            limit, action = min(limit, route["reset_after"]), "reset"
        elif "stall_after" in route:
            limit, action = min(limit, route["stall_after"]), "stall"
        drip = route.get("drip")
        try:
            if drip:
                step = max(1, drip.get("bytes", 1))
                for i in range(0, limit, step):
                    self.wfile.write(body[i:min(limit, i + step)])
                    self.wfile.flush()
                    time.sleep(drip.get("interval_ms", 100) / 1000.0)
            else:
                view = memoryview(body)[:limit]
                for i in range(0, limit, 1 << 20):
                    self.wfile.write(view[i:i + (1 << 20)])
            self.wfile.flush()
            if action == "reset":
                time.sleep(route.get("reset_delay_ms", 300) / 1000.0)
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            elif action == "stall":
                deadline = time.time() + route.get("stall_s", 3600)
                while time.time() < deadline:
                    time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--time-limit", type=float, default=300.0)
    args = parser.parse_args()

    def stop_hard():
        os._exit(0)

    timer = threading.Timer(args.time_limit, stop_hard)
    timer.daemon = True
    timer.start()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.config_path = args.config
    server.log_path = args.log
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
