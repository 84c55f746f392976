"""Listener on the loopback address: one thread per connection, bounded in number and lifetime."""

import ipaddress
import os
import select
import socket
import ssl
import threading
import time

from .session import Session
from .tunnel import TunnelStream
from .wire import SocketStream, Stop

MAX_CONNECTIONS = 64
TLS_HANDSHAKE_SECONDS = 10.0
JOIN_SECONDS = 3.0
ACCEPT_SLICE = 0.2


def check_loopback(host):
    """The stand-in never listens beyond this machine."""
    if host == "localhost":
        return "127.0.0.1"
    try:
        if ipaddress.ip_address(host).is_loopback:
            return host
    except ValueError:
        pass
    raise ValueError("host %s is not a loopback address" % host)


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


class Server:
    def __init__(self, host, port, script, recorder, max_seconds, tls=None, tunnel=False,
                 port_file=None, stop_event=None):
        self.host = check_loopback(host)
        self.port = port
        self.script = script
        self.recorder = recorder
        self.tls = tls
        self.tunnel = tunnel
        self.port_file = port_file
        self.event = stop_event or threading.Event()
        self.stop = Stop(self.event, time.monotonic() + max_seconds,
                         deaf_file=getattr(script, "deaf_after_file", None))
        self.transport = "tls" if tls else ("tunnel" if tunnel else "plain")
        self._threads = []
        self._streams = {}
        self._lock = threading.Lock()
        self._count = 0
        self.listener = None

    def bind(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, self.port))
        sock.listen(16)
        self.listener = sock
        self.port = sock.getsockname()[1]
        if self.port_file:
            tmp = self.port_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("%d\n" % self.port)
            os.replace(tmp, self.port_file)
        return self.port

    def serve(self):
        """Accepts until stopped or the lifetime ends; returns why it ended."""
        try:
            while not self.event.is_set() and self.stop.remaining() > 0:
                ready, _, _ = select.select([self.listener], [], [], ACCEPT_SLICE)
                if ready:
                    self._accept()
                self._threads = [t for t in self._threads if t.is_alive()]
        finally:
            why = "a signal" if self.event.is_set() else "the lifetime limit"
            self.shutdown()
        return why

    def _accept(self):
        try:
            sock, _ = self.listener.accept()
        except OSError:
            return
        if len(self._threads) >= MAX_CONNECTIONS:
            self.recorder.rejected += 1
            sock.close()
            return
        # A collector answers each request at once: a small reply written in two flushes must not
        # wait for the agent's delayed acknowledgement of the first (about 40 ms on loopback).
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        self._count += 1
        t = threading.Thread(target=self._run, args=(self._count, sock),
                             name="conn-%d" % self._count, daemon=True)
        self._threads.append(t)
        t.start()

    def _run(self, conn, sock):
        if self.tls:
            try:
                sock.settimeout(TLS_HANDSHAKE_SECONDS)
                sock = self.tls.wrap_socket(sock, server_side=True)
            except (OSError, ssl.SSLError) as e:
                self.recorder.emit(conn, {"frame": "error", "stage": "tls",
                                          "message": "TLS handshake failed: %s" % e})
                self.recorder.open_summary({
                    "conn": conn, "transport": "tls", "channel": None, "channelName": None,
                    "agent": None, "handshake": "incomplete", "dataBytes": 0,
                    "result": "TLS handshake failed: %s" % e})
                sock.close()
                return
            self.recorder.emit(conn, {"frame": "tls", "version": sock.version(),
                                      "cipher": sock.cipher()[0]})
        stream = SocketStream(sock, self.stop)
        with self._lock:
            self._streams[conn] = stream
        if self.tunnel:
            stream = TunnelStream(stream, on_request=lambda f: self.recorder.emit(conn, f))
        self.recorder.emit(conn, {"frame": "connect", "transport": self.transport})
        try:
            Session(conn, stream, self.script, self.recorder, self.stop, self.transport).run()
        finally:
            with self._lock:
                self._streams.pop(conn, None)

    def shutdown(self):
        self.event.set()
        if self.listener:
            self.listener.close()
        with self._lock:
            streams = list(self._streams.values())
        for s in streams:
            s.abort()
        for t in self._threads:
            t.join(JOIN_SECONDS)
