"""An origin server on 127.0.0.1 that answers every GET or POST with the request headers it
received, one "name: value" line each, then a line "body: " and the request body, as text/plain
with Content-Length.

Paths under /page/ are HTML pages that hold the same text (HTML-escaped) in a <pre> element,
with the validators ETag "page-v1" and a fixed Last-Modified; under /dated/ the same pages with
the Last-Modified alone. A page answers 304 without a body when If-None-Match names its ETag,
or, without If-None-Match, when If-Modified-Since is its Last-Modified.

With --files, paths holding /files/ serve the files of that directory as they are, as text/html
with Content-Length: a name ending in ".gz" with Content-Encoding gzip, in ".zz" with
Content-Encoding deflate (raw deflate), so that a front end receives compressed pages (well
formed or not) byte for byte.

Writes its port to --port-file once it listens; ends when --release-file exists or after
--max-seconds.
"""
import argparse
import html
import http.server
import os
import threading
import time

ETAG = '"page-v1"'
LAST_MODIFIED = "Sun, 06 Nov 1994 08:49:37 GMT"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    files = None

    def answer(self):
        if self.files is not None and "/files/" in self.path:
            self.file(self.path.split("?")[0].rsplit("/files/", 1)[1])
            return
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        text = "".join("%s: %s\n" % (name, value) for name, value in self.headers.items())
        payload = text.encode("latin-1") + b"body: " + body + b"\n"
        if self.path.startswith("/page/") or self.path.startswith("/dated/"):
            self.page(payload)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def page(self, payload):
        validators = [("Last-Modified", LAST_MODIFIED)]
        if self.path.startswith("/page/"):
            validators.insert(0, ("ETag", ETAG))
        match = self.headers.get("If-None-Match")
        since = self.headers.get("If-Modified-Since")
        if (match is not None and ETAG in [tag.strip() for tag in match.split(",")]
                and self.path.startswith("/page/")) or (match is None and since == LAST_MODIFIED):
            self.send_response(304)
            for name, value in validators:
                self.send_header(name, value)
            self.end_headers()
            return
        escaped = html.escape(payload.decode("latin-1"), quote=False).encode("latin-1")
        document = (b"<html><head><title>echo</title></head><body><pre>" + escaped +
                    b"</pre></body></html>\n")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        for name, value in validators:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(document)))
        self.end_headers()
        self.wfile.write(document)

    def file(self, name):
        path = os.path.join(self.files, os.path.basename(name))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        coding = {".gz": "gzip", ".zz": "deflate"}.get(os.path.splitext(path)[1])
        if coding is not None:
            self.send_header("Content-Encoding", coding)
        self.send_header("Content-Length", str(os.path.getsize(path)))
        self.end_headers()
        with open(path, "rb") as source:
            while True:
                block = source.read(1 << 20)
                if not block:
                    break
                self.wfile.write(block)

    do_GET = answer
    do_POST = answer

    def log_message(self, format, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--release-file", required=True)
    parser.add_argument("--max-seconds", type=float, default=120)
    parser.add_argument("--files")
    arguments = parser.parse_args()
    Handler.files = arguments.files
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    temporary = arguments.port_file + ".tmp"
    with open(temporary, "w") as out:
        out.write(str(server.server_address[1]))
    os.replace(temporary, arguments.port_file)
    deadline = time.monotonic() + arguments.max_seconds
    while time.monotonic() < deadline and not os.path.exists(arguments.release_file):
        time.sleep(0.05)
    server.shutdown()


if __name__ == "__main__":
    main()
