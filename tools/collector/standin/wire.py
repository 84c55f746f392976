"""Byte streams and the channel encoding as the collector side sees it.

All integers are big-endian. A string from the agent is a 16-bit character-set tag, a signed
32-bit length (-1 for null) and the bytes; a string to the agent is a signed 16-bit length and
the bytes. Every length read from the peer is checked against a fixed bound before anything is
read for it; a bad value raises ProtocolError, which ends the connection.
"""

import os
import socket
import struct
import time

CCSID_ASCII = 367
CCSID_LATIN1 = 819
CCSID_UTF16 = 1201
CCSID_UTF16LE = 1203        # the .NET agent's texts
CCSID_UTF8 = 1209
# The character sets an agent tags its texts with, by tag.
CODECS = {CCSID_ASCII: "ascii", CCSID_LATIN1: "latin-1", CCSID_UTF16: "utf-16-be", CCSID_UTF16LE: "utf-16-le",
          1208: "utf-8", CCSID_UTF8: "utf-8"}

MAX_STRING = 32767          # the agent caps every string it sends at this many bytes
MAX_BLOB = 16 * 1024 * 1024
MAX_BITSET_BITS = 255 * 8
BLOB_PARITY = 0xAAAAAAAA

RECV_SLICE = 0.25           # seconds a receive waits before the stop flag is looked at again
SEND_TIMEOUT = 10.0


class PeerClosed(Exception):
    """The agent ended the stream; `partial` bytes of an unfinished item had arrived."""

    def __init__(self, partial=0):
        super().__init__("peer closed the connection" +
                         (" after %d bytes of an unfinished item" % partial if partial else ""))
        self.partial = partial


class ProtocolError(Exception):
    """The agent sent something outside the protocol."""


class Stopped(Exception):
    """The stand-in is shutting down or its lifetime has ended."""


def text_of(raw):
    """Bytes of a string as JSON-friendly text (None stays None)."""
    if raw is None:
        return None
    return raw.decode("utf-8", errors="backslashreplace")


def decode_tagged(tag, raw, what, warnings):
    """Bytes of a tagged string decoded in the tag's character set (None stays None); an unknown
    tag or bytes the set cannot hold add a warning and fall back to text_of."""
    if raw is None:
        return None
    codec = CODECS.get(tag)
    if codec is None:
        warnings.append("%s tagged %d, not a known character set" % (what, tag))
        return text_of(raw)
    try:
        return raw.decode(codec)
    except UnicodeDecodeError:
        warnings.append("%s tagged %d, bytes not in %s" % (what, tag, codec))
        return text_of(raw)


class Stop:
    """Shared stop condition: an event plus an absolute monotonic deadline; with `deaf_file`
    also the moment from which no stream reads any more (once that file exists)."""

    def __init__(self, event, deadline, deaf_file=None):
        self.event = event
        self.deadline = deadline
        self.deaf_file = deaf_file
        self._deaf = False

    def deafen(self):
        """Once the deaf file exists: waits, reading nothing, until stopped (raises Stopped)."""
        if self.deaf_file is None:
            return
        if not self._deaf:
            if not os.path.exists(self.deaf_file):
                return
            self._deaf = True
        self.sleep(self.remaining())
        raise Stopped()

    def check(self):
        if self.event.is_set() or time.monotonic() >= self.deadline:
            raise Stopped()

    def remaining(self):
        return max(0.0, self.deadline - time.monotonic())

    def sleep(self, seconds):
        """Sleeps up to `seconds`; raises Stopped when stopped meanwhile."""
        end = time.monotonic() + seconds
        while True:
            self.check()
            left = end - time.monotonic()
            if left <= 0:
                return
            self.event.wait(min(left, RECV_SLICE))


class SocketStream:
    """Buffered stream over a connected (plain or TLS) socket. One thread uses it at a time."""

    def __init__(self, sock, stop):
        self.sock = sock
        self.stop = stop
        self.rbuf = bytearray()
        self.wbuf = bytearray()
        self.bytes_in = 0
        self.eof = False
        self.closed = False
        sock.settimeout(RECV_SLICE)

    def _recv(self):
        """One receive into the buffer; False at end of stream."""
        if self.eof:
            return False
        while True:
            self.stop.check()
            self.stop.deafen()
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                continue
            except OSError:
                chunk = b""
            if not chunk:
                self.stop.check()     # a shut-down aborts the socket; that is no agent close
                self.eof = True
                return False
            self.stop.deafen()        # bytes that came in once deaf are never looked at
            self.bytes_in += len(chunk)
            self.rbuf += chunk
            return True

    def read_exact(self, n):
        self.stop.deafen()
        while len(self.rbuf) < n:
            if not self._recv():
                raise PeerClosed(len(self.rbuf))
        out = bytes(self.rbuf[:n])
        del self.rbuf[:n]
        return out

    def read_some(self, limit):
        self.stop.deafen()
        if not self.rbuf and not self._recv():
            raise PeerClosed(0)
        out = bytes(self.rbuf[:limit])
        del self.rbuf[:limit]
        return out

    def read_line(self, limit):
        """A line ended by CR LF, returned with its CR LF; longer than `limit` is a ProtocolError."""
        while True:
            end = self.rbuf.find(b"\r\n")
            if end >= 0 and end + 2 <= limit:
                return self.read_exact(end + 2)
            if end >= 0 or len(self.rbuf) >= limit:
                raise ProtocolError("line longer than %d bytes" % limit)
            if not self._recv():
                raise PeerClosed(len(self.rbuf))

    def _sendall(self, data):
        if not data:
            return
        self.sock.settimeout(SEND_TIMEOUT)
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise PeerClosed(0) from e
        finally:
            try:
                self.sock.settimeout(RECV_SLICE)
            except OSError:
                pass

    def write(self, data):
        self.wbuf += data

    def flush(self):
        data, self.wbuf = bytes(self.wbuf), bytearray()
        self._sendall(data)

    def send_cut(self, data, cut):
        """Sends only the first `cut` bytes of `data` (the caller closes afterwards)."""
        self.flush()
        self._sendall(data[:cut])

    def send_raw(self, data):
        self.flush()
        self._sendall(data)

    def drain(self, seconds):
        """Discards input until end of stream or `seconds`; returns the count discarded."""
        end = time.monotonic() + seconds
        count = len(self.rbuf)
        self.rbuf.clear()
        while not self.eof and time.monotonic() < end:
            self.stop.check()
            self.stop.deafen()
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                continue
            except OSError:
                chunk = b""
            if not chunk:
                self.eof = True
            count += len(chunk)
            self.bytes_in += len(chunk)
        return count

    def close(self):
        """Half-closes, lets the agent read what was sent, then closes."""
        if self.closed:
            return
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_WR)
            try:
                self.drain(1.0)
            except Stopped:
                pass
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass

    def cut_off(self):
        """Ends the connection in the middle of the agent's stream: after the shut-down of both
        directions the system acknowledges nothing more the agent sends (it answers with a
        reset), and what it had taken before is read here and returned, then the connection is
        reset. So the agent's unacknowledged bytes are exactly what the stand-in never saw."""
        taken = bytearray(self.rbuf)
        self.rbuf.clear()
        if self.closed:
            return bytes(taken)
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
            self.sock.settimeout(RECV_SLICE)
            while True:
                # Once shut down for reading, an empty queue reads as the end at once.
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.bytes_in += len(chunk)
                taken += chunk
        except OSError:
            pass
        # With a reset, so that an agent blocked in a write against the closed window learns
        # of the end at once, not when the half-closed socket times out.
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()
        except OSError:
            pass
        return bytes(taken)

    def reset(self):
        """Closes with a reset (RST) instead of an orderly end, dropping what was not sent."""
        if self.closed:
            return
        self.closed = True
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()
        except OSError:
            pass

    def abort(self):
        """Called from another thread at shut-down: wakes a blocked receive."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class MemoryStream:
    """Stream over fixed input bytes that collects the output; for tests."""

    def __init__(self, data=b""):
        self.rbuf = bytearray(data)
        self.out = bytearray()
        self.flushes = []
        self.wbuf = bytearray()
        self.bytes_in = len(data)
        self.closed = False
        self.raw = bytearray()

    def read_exact(self, n):
        if len(self.rbuf) < n:
            partial = len(self.rbuf)
            self.rbuf.clear()
            raise PeerClosed(partial)
        out = bytes(self.rbuf[:n])
        del self.rbuf[:n]
        return out

    def read_some(self, limit):
        if not self.rbuf:
            raise PeerClosed(0)
        out = bytes(self.rbuf[:limit])
        del self.rbuf[:limit]
        return out

    def read_line(self, limit):
        end = self.rbuf.find(b"\r\n")
        if end < 0 or end + 2 > limit:
            if end >= 0 or len(self.rbuf) >= limit:
                raise ProtocolError("line longer than %d bytes" % limit)
            raise PeerClosed(len(self.rbuf))
        return self.read_exact(end + 2)

    def write(self, data):
        self.wbuf += data

    def flush(self):
        if self.wbuf:
            self.flushes.append(bytes(self.wbuf))
            self.out += self.wbuf
            self.wbuf.clear()

    def send_cut(self, data, cut):
        self.flush()
        self.out += data[:cut]

    def send_raw(self, data):
        self.flush()
        self.out += data
        self.raw += data

    def drain(self, seconds):
        count = len(self.rbuf)
        self.rbuf.clear()
        return count

    def close(self):
        self.flush()
        self.closed = True

    def cut_off(self):
        taken = bytes(self.rbuf)
        self.rbuf.clear()
        self.closed = True
        return taken

    def reset(self):
        self.wbuf.clear()
        self.closed = True
        self.was_reset = True

    def abort(self):
        pass


class Wire:
    """Typed reads and writes over a stream."""

    def __init__(self, stream):
        self.stream = stream

    def _unpack(self, fmt, size):
        return struct.unpack(fmt, self.stream.read_exact(size))[0]

    def int8(self):
        return self._unpack(">b", 1)

    def uint8(self):
        return self._unpack(">B", 1)

    def int16(self):
        return self._unpack(">h", 2)

    def uint16(self):
        return self._unpack(">H", 2)

    def int32(self):
        return self._unpack(">i", 4)

    def uint32(self):
        return self._unpack(">I", 4)

    def int64(self):
        return self._unpack(">q", 8)

    def raw(self, n):
        return self.stream.read_exact(n)

    def string(self, what):
        """A tagged agent string: (tag, bytes or None for null)."""
        tag = self.uint16()
        length = self.int32()
        if length == -1:
            return tag, None
        if length < 0 or length > MAX_STRING:
            raise ProtocolError("%s: string length %d outside 0..%d" % (what, length, MAX_STRING))
        return tag, self.stream.read_exact(length)

    def blob(self, what):
        """Length, parity (length XOR 0xAAAAAAAA) and bytes; returns the bytes."""
        length = self.int32()
        parity = self.uint32()
        if (length & 0xFFFFFFFF) ^ BLOB_PARITY != parity:
            raise ProtocolError("%s: parity 0x%08X does not match length %d" % (what, parity, length))
        if length <= 0:
            return b""
        if length > MAX_BLOB:
            raise ProtocolError("%s: blob length %d above %d" % (what, length, MAX_BLOB))
        return self.stream.read_exact(length)

    def bitset(self, what):
        bits = self.int32()
        if bits < 0 or bits > MAX_BITSET_BITS:
            raise ProtocolError("%s: bit count %d outside 0..%d" % (what, bits, MAX_BITSET_BITS))
        return self.stream.read_exact((bits + 7) // 8)

    def count(self, what, limit):
        n = self.int32()
        if n < 0 or n > limit:
            raise ProtocolError("%s: count %d outside 0..%d" % (what, n, limit))
        return n


def pack_int16(v):
    return struct.pack(">h", v)


def pack_uint16(v):
    return struct.pack(">H", v)


def pack_int32(v):
    return struct.pack(">i", v)


def pack_int64(v):
    return struct.pack(">q", v)


def pack_collector_string(text):
    """A string to the agent: signed 16-bit length and the UTF-8 bytes."""
    data = text.encode("utf-8")
    if len(data) > 0x7FFF:
        raise ValueError("string of %d bytes is too long for the agent" % len(data))
    return pack_int16(len(data)) + data


def pack_blob(data):
    return pack_int32(len(data)) + struct.pack(">I", len(data) ^ BLOB_PARITY) + data
