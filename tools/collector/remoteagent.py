#!/usr/bin/env python3
"""Remote-agent peer for the bootstrap's tests: answers the server side of the remote agent's
channel handshake on loopback, then the bootstrap request with the library's digest block and the
library block. Python 3 standard library only.

    python3 tools/collector/remoteagent.py --port 0 --port-file /tmp/port --library lib.so \
        [--version 7.2.0.1697] [--answer-type N] [--digest auto|none|HEX] [--record frames.jsonl]

Handshake (big-endian): the client sends four int32 version, int32 channel type, its host name
(int16 character set, int32 length, bytes), int32 pid, int64 ticks, int64 tick frequency; the peer
answers four int32 version and int32 channel type (`--answer-type`, default the client's); from a
client of 6.1 on the client then sends five texts and, from 6.2.0.1127, an int16 processor count.
Bootstrap request: 81 bytes, recorded as hexadecimal; answered with two blocks (int32 length,
int32 length XOR 0xAAAAAAAA, bytes). Every connection is one JSON line per frame in --record.
"""

import argparse
import hashlib
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin.wire import PeerClosed, ProtocolError, SocketStream, Stop, Wire, pack_blob, pack_int32  # noqa: E402

MAX_TEXT = 100
REQUEST_LENGTH = 81


def read_text(wire, what):
    wire.uint16()
    length = wire.int32()
    if length == -1:
        return None
    if length < 0 or length > MAX_TEXT:
        raise ProtocolError("%s: length %d outside 0..%d" % (what, length, MAX_TEXT))
    return wire.raw(length).decode("utf-8", "replace")


class Peer:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.record = open(args.record, "a", encoding="utf-8") if args.record else None
        self.event = threading.Event()
        self.conn = 0

    def emit(self, conn, frame):
        frame = dict(frame, conn=conn)
        if self.record:
            with self.lock:
                self.record.write(json.dumps(frame) + "\n")
                self.record.flush()

    def serve_one(self, sock, conn):
        stop = Stop(self.event, time.monotonic() + self.args.max_seconds)
        stream = SocketStream(sock, stop)
        wire = Wire(stream)
        try:
            version = [wire.int32() for _ in range(4)]
            channel = wire.int32()
            host = read_text(wire, "host name")
            pid = wire.int32()
            ticks = wire.int64()
            frequency = wire.int64()
            self.emit(conn, {"frame": "handshake", "version": version, "channel": channel, "host": host,
                             "pid": pid, "ticks": ticks, "frequency": frequency})
            answer_type = channel if self.args.answer_type is None else self.args.answer_type
            own = [int(p) for p in self.args.version.split(".")]
            stream.write(b"".join(pack_int32(v) for v in own) + pack_int32(answer_type))
            stream.flush()
            if own[:2] >= [6, 1]:
                texts = [read_text(wire, "property") for _ in range(5)]
                frame = {"frame": "properties", "texts": texts}
                if version >= [6, 2, 0, 1127]:
                    frame["processors"] = wire.int16()
                self.emit(conn, frame)
            request = wire.raw(REQUEST_LENGTH)
            self.emit(conn, {"frame": "request", "hex": request.hex()})
            with open(self.args.library, "rb") as f:
                library = f.read()
            digest = {"auto": hashlib.md5(library).digest(), "none": b""}.get(self.args.digest)
            if digest is None:
                digest = bytes.fromhex(self.args.digest)
            stream.write(pack_blob(digest) + pack_blob(library))
            stream.flush()
            self.emit(conn, {"frame": "library", "bytes": len(library), "digestHex": digest.hex()})
            stream.drain(10)
        except PeerClosed:
            self.emit(conn, {"frame": "close", "by": "client"})
        except ProtocolError as e:
            self.emit(conn, {"frame": "error", "message": str(e)})
        except Exception as e:  # the peer outlives a bad connection
            self.emit(conn, {"frame": "error", "message": repr(e)})
        finally:
            try:
                stream.close()
            except Exception:
                pass

    def run(self, listener):
        listener.settimeout(0.2)
        deadline = time.monotonic() + self.args.max_seconds
        while not self.event.is_set() and time.monotonic() < deadline:
            try:
                sock, _ = listener.accept()
            except socket.timeout:
                continue
            self.conn += 1
            threading.Thread(target=self.serve_one, args=(sock, self.conn), daemon=True).start()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--port-file")
    p.add_argument("--library", required=True)
    p.add_argument("--version", default="7.2.0.1697")
    p.add_argument("--answer-type", type=int)
    p.add_argument("--digest", default="auto")
    p.add_argument("--record")
    p.add_argument("--max-seconds", type=float, default=120.0)
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    port = listener.getsockname()[1]
    if args.port_file:
        temporary = args.port_file + ".tmp"
        with open(temporary, "w") as f:
            f.write(str(port))
        os.replace(temporary, args.port_file)
    peer = Peer(args)
    import signal
    signal.signal(signal.SIGTERM, lambda *_: peer.event.set())
    peer.run(listener)
    listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
