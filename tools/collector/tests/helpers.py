"""Agent-side byte builders and runners shared by the stand-in's tests."""

import os
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from standin.record import Recorder    # noqa: E402
from standin.script import Script      # noqa: E402
from standin.session import Session    # noqa: E402
from standin.wire import MemoryStream, Stop  # noqa: E402

COLLECTOR = os.path.join(ROOT, "collector.py")


def i8(v):
    return struct.pack(">B", v)


def i16(v):
    return struct.pack(">h", v)


def i32(v):
    return struct.pack(">i", v)


def i64(v):
    return struct.pack(">q", v)


def astr(ccsid, text):
    """An agent string: tag, 32-bit length (-1 for None), bytes."""
    if text is None:
        return struct.pack(">H", ccsid) + i32(-1)
    data = text.encode("utf-8") if isinstance(text, str) else text
    return struct.pack(">H", ccsid) + i32(len(data)) + data


PART1 = bytes.fromhex("00000001 00000007 00000002 00000000 000006A1")
CHARSET_CP1252 = bytes.fromhex("016F 00000006 435031323532")


def part2(kind, reason=2, ccsid=1209, agent="x", host="h", pid=4242, technology=4):
    return (astr(ccsid, agent) + astr(ccsid, host) + i32(pid) + astr(ccsid, "Linux") +
            astr(ccsid, "x86") + i32(64) + i8(technology) + i32(reason) + i32(kind) +
            i64(1700000000000))


def props(pairs, ccsid=1209):
    return i32(len(pairs)) + b"".join(astr(ccsid, k) + astr(ccsid, v) for k, v in pairs)


def opening(kind, reason=2, pairs=()):
    """Everything the agent sends up to and including its property set."""
    return PART1 + CHARSET_CP1252 + part2(kind, reason) + props(list(pairs))


def ticks(tps=1000000000, now=123456789):
    return i64(tps) + i64(now)


class Sleeps:
    """Stands in for the session's sleep: records the delays asked for."""

    def __init__(self):
        self.asked = []

    def __call__(self, seconds):
        self.asked.append(seconds)


def run_session(data, script=None, conn=1):
    """Runs one session over fixed agent bytes; returns (result, stream, frames, sleeps)."""
    stream = MemoryStream(data)
    recorder = Recorder(keep=True)
    sleeps = Sleeps()
    stop = Stop(threading.Event(), time.monotonic() + 60)
    sess = Session(conn, stream, script if isinstance(script, Script) else Script(script),
                   recorder, stop, sleep=sleeps)
    result = sess.run()
    return result, stream, recorder.frames, sleeps


def frames_of(frames, name):
    return [f for f in frames if f["frame"] == name]


class AgentSocket:
    """The agent's end over a real socket: plain, TLS or the HTTP tunnel."""

    def __init__(self, port, transport="plain", cafile=None):
        self.transport = transport
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        if transport == "tls":
            import ssl
            ctx = ssl.create_default_context(cafile=cafile)
            sock = ctx.wrap_socket(sock, server_hostname="localhost")
        self.sock = sock
        self.pending = b""
        self.body_left = 0

    def send(self, data):
        if self.transport != "tunnel":
            self.sock.sendall(data)
            return
        self.sock.sendall(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/bin\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(data) + data)
        self.body_left = self._response_head()

    def _raw_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError("closed after %d of %d bytes" % (len(out), n))
            out += chunk
        return out

    def _response_head(self):
        status = self._raw_exact(17)
        assert status == b"HTTP/1.1 200 OK\r\n", status
        length = 0
        while True:
            line = b""
            while not line.endswith(b"\r\n"):
                line += self._raw_exact(1)
            if line == b"\r\n":
                return length
            name, _, value = line[:-2].partition(b":")
            if name == b"Content-Length":
                length = int(value)

    def recv_exact(self, n):
        if self.transport != "tunnel":
            return self._raw_exact(n)
        out = b""
        while len(out) < n:
            if self.body_left == 0:
                self.sock.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
                self.body_left = self._response_head()
                continue
            chunk = self._raw_exact(min(n - len(out), self.body_left))
            self.body_left -= len(chunk)
            out += chunk
        return out

    def close(self):
        self.sock.close()
