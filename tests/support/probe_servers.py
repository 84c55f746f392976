"""Local endpoints for the URL availability probe, all on 127.0.0.1, started together.

http:         plain HTTP; HEAD /ok 200, /missing 404, /error 500, /moved 301 to /ok
https:        TLS with the certificate signed by the test CA
selfsigned:   TLS with a self-signed certificate
tls11:        TLS 1.1 at most
silent:       accepts connections and never answers
closed:       a port nobody listens on

Writes the ports as one JSON object to --port-file once every server listens; ends on SIGTERM
or after --max-seconds.
"""
import argparse
import http.server
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import warnings

# TLS 1.0 and 1.1 are deprecated, which is the point of the tls11 server.
warnings.filterwarnings("ignore", category=DeprecationWarning)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_HEAD(self):
        codes = {"/ok": 200, "/missing": 404, "/error": 500, "/moved": 301}
        code = codes.get(self.path, 404)
        self.send_response(code)
        if code == 301:
            self.send_header("Location", "/ok")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def tls_server(context):
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def context(cert, key, maximum=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if maximum is not None:
        # TLS 1.1 needs the lowest security level of OpenSSL 3.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = maximum
    ctx.load_cert_chain(cert, key)
    return ctx


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--max-seconds", type=int, default=60)
    args = parser.parse_args()
    certs = args.certs

    servers = {
        "http": Server(("127.0.0.1", 0), Handler),
        "https": tls_server(context(os.path.join(certs, "good.pem"), os.path.join(certs, "good.key"))),
        "selfsigned": tls_server(context(os.path.join(certs, "self.pem"), os.path.join(certs, "self.key"))),
        "tls11": tls_server(context(os.path.join(certs, "good.pem"), os.path.join(certs, "good.key"),
                                    ssl.TLSVersion.TLSv1_1)),
    }
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()

    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    closed_port = closed.getsockname()[1]
    closed.close()

    ports = {name: server.server_address[1] for name, server in servers.items()}
    ports["silent"] = silent.getsockname()[1]
    ports["closed"] = closed_port
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as out:
        json.dump(ports, out)
    os.rename(temporary, args.port_file)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    deadline = time.time() + args.max_seconds
    while time.time() < deadline:
        time.sleep(0.1)


if __name__ == "__main__":
    main()
