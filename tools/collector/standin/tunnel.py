"""The collector's end of the HTTP tunnel.

The agent wraps every send in "POST / HTTP/1.1" with a Content-Length and asks for collector
bytes with "GET / HTTP/1.1". Each answer is "HTTP/1.1 200 OK" (exactly 17 bytes with its CR LF,
which the agent reads in one receive and does not inspect), a "Content-Length" header spelled
exactly so, a blank line and the body. A POST is answered at once and carries whatever the
collector has pending (often nothing); a GET is answered as soon as there is something to send,
so a GET with nothing pending waits just as a plain read would.
"""

import select
import time

from .wire import RECV_SLICE, PeerClosed, ProtocolError

STATUS_LINE = b"HTTP/1.1 200 OK\r\n"
MAX_LINE = 1024
MAX_HEADERS = 64
MAX_BODY = 16 * 1024 * 1024

EXPECTED = {
    "POST": [("Host", "a"), ("Content-Type", "application/bin"), ("Content-Length", None)],
    "GET": [("Host", "a")],
}


def response(body, claimed=None):
    """One answer carrying `body`; `claimed` overrides the announced length."""
    length = len(body) if claimed is None else claimed
    return STATUS_LINE + b"Content-Length: %d\r\n\r\n" % length + body


class TunnelStream:
    """Stream interface over an inner SocketStream that speaks the tunnel's HTTP."""

    def __init__(self, inner, on_request=None):
        self.inner = inner
        self.on_request = on_request or (lambda frame: None)
        self.inbound = bytearray()
        self.outbound = bytearray()
        self.get_waiting = False
        self.requests = 0

    @property
    def bytes_in(self):
        return self.inner.bytes_in

    def _request(self):
        """Reads one request: a POST's body is queued as input, a GET is answered or parked."""
        try:
            line = self.inner.read_line(MAX_LINE)
        except PeerClosed as e:
            raise PeerClosed(len(self.inbound) + e.partial) from None
        parts = line[:-2].decode("latin-1").split(" ")
        if len(parts) != 3:
            raise ProtocolError("tunnel: bad request line %r" % line[:80])
        method, path, version = parts
        headers = []
        while True:
            hline = self.inner.read_line(MAX_LINE)
            if hline == b"\r\n":
                break
            if len(headers) >= MAX_HEADERS:
                raise ProtocolError("tunnel: more than %d header lines" % MAX_HEADERS)
            name, sep, value = hline[:-2].decode("latin-1").partition(":")
            if not sep:
                raise ProtocolError("tunnel: header line without a colon %r" % hline[:80])
            headers.append((name, value.strip()))
        lengths = [v for n, v in headers if n.lower() == "content-length"]
        if any(n.lower() == "transfer-encoding" for n, _ in headers):
            raise ProtocolError("tunnel: transfer encodings are not part of the tunnel")
        length = 0
        if lengths:
            if len(lengths) > 1 or not lengths[0].isdigit():
                raise ProtocolError("tunnel: bad Content-Length %r" % lengths)
            length = int(lengths[0])
            if length > MAX_BODY:
                raise ProtocolError("tunnel: body of %d bytes above %d" % (length, MAX_BODY))
        elif method == "POST":
            raise ProtocolError("tunnel: POST without Content-Length")
        body = self.inner.read_exact(length) if length else b""
        self.requests += 1
        warnings = []
        if path != "/" or version != "HTTP/1.1":
            warnings.append("request line %s %s %s" % (method, path, version))
        for name, value in EXPECTED.get(method, []):
            got = [v for n, v in headers if n == name]
            if not got:
                warnings.append("header %s missing" % name)
            elif value is not None and got[0] != value:
                warnings.append("header %s is %r" % (name, got[0]))
        frame = {"frame": "http", "method": method, "length": length}
        if warnings:
            frame["warnings"] = warnings
        self.on_request(frame)
        if method == "POST":
            self.inbound += body
            self._answer()
        elif method == "GET":
            if self.get_waiting:
                raise ProtocolError("tunnel: second GET while one is unanswered")
            self.get_waiting = True
            if self.outbound:
                self._answer()
        else:
            raise ProtocolError("tunnel: method %s is not part of the tunnel" % method)

    def _answer(self, cut=None):
        body, self.outbound = bytes(self.outbound), bytearray()
        if cut is None:
            self.inner.send_raw(response(body))
        else:
            self.inner.send_raw(response(body[:cut], claimed=len(body)))
        self.get_waiting = False

    def read_exact(self, n):
        while len(self.inbound) < n:
            self._request()
        out = bytes(self.inbound[:n])
        del self.inbound[:n]
        return out

    def read_some(self, limit):
        while not self.inbound:
            self._request()
        out = bytes(self.inbound[:limit])
        del self.inbound[:limit]
        return out

    def read_line(self, limit):
        raise ProtocolError("tunnel: line reads are not used on channel data")

    def write(self, data):
        self.outbound += data

    def flush(self):
        if self.get_waiting and self.outbound:
            self._answer()

    def send_cut(self, data, cut):
        """Answers the next GET announcing all pending bytes but sending only part of them."""
        pending = bytes(self.outbound) + data
        cut_at = len(self.outbound) + cut
        self.outbound = bytearray()
        while not self.get_waiting:
            self._request()      # POSTs meanwhile are answered with an empty body
        self.outbound = bytearray(pending)
        self._answer(cut=cut_at)

    def send_raw(self, data):
        self.inner.send_raw(data)

    def drain(self, seconds):
        """Discards the agent's input until it closes or `seconds` pass; bytes still pending go
        out with the agent's next GET, as they would on a plain connection."""
        end = time.monotonic() + seconds
        count = len(self.inbound)
        self.inbound.clear()
        try:
            while self.outbound and time.monotonic() < end:
                if self.get_waiting:
                    self._answer()
                    break
                if not self._request_pending(min(RECV_SLICE, max(0.0, end - time.monotonic()))):
                    continue
                self._request()
                count += len(self.inbound)
                self.inbound.clear()
        except PeerClosed:
            return count
        return count + self.inner.drain(max(0.0, end - time.monotonic()))

    def _request_pending(self, timeout):
        """True when a request has begun to arrive (or the stream has no socket to wait on)."""
        sock = getattr(self.inner, "sock", None)
        if sock is None or getattr(self.inner, "rbuf", None):
            return True
        try:
            readable, _, _ = select.select([sock], [], [], timeout)
        except (OSError, ValueError):
            return True
        return bool(readable)

    def close(self):
        self.inner.close()

    def reset(self):
        self.inner.reset()

    def abort(self):
        self.inner.abort()
