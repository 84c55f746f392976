#!/usr/bin/env python3
"""A loopback HTTP server that records every request it gets.

Usage: echo_server.py PORT_FILE RECORD_FILE RELEASE_FILE

Listens on 127.0.0.1 (a free port, written to PORT_FILE once it listens) and appends one JSON
line per request to RECORD_FILE: {"method", "path", "headers": [[name, value], ...]} with the
header lines in the order they came. Answers 200 with the body "ok <path>", or the status N for
a path /status/N. Ends when RELEASE_FILE exists (or after 300 seconds).
"""

import http.server
import json
import os
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            self.rfile.read(length)
        entry = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
        with self.server.record_lock:
            with open(self.server.record_file, "a", encoding="utf-8") as out:
                out.write(json.dumps(entry) + "\n")
        status = 200
        if self.path.startswith("/status/"):
            try:
                status = int(self.path[len("/status/"):].split("?")[0])
            except ValueError:
                status = 400
        body = ("ok " + self.path).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_GET
    do_PUT = do_GET

    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    port_file, record_file, release_file = sys.argv[1:]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.record_file = record_file
    server.record_lock = threading.Lock()
    open(record_file, "a", encoding="utf-8").close()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    temporary = port_file + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        out.write(str(server.server_address[1]))
    os.replace(temporary, port_file)
    deadline = time.monotonic() + 300
    while not os.path.exists(release_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
