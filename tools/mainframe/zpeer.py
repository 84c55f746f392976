#!/usr/bin/env python3
"""A mainframe-side agent for the remote agent's listener tests: opens channels with the channel
handshake and sends data frames (plain, zlib or raw deflate), or misbehaves.

    zpeer.py PORT STEP...

Steps, run in order (PID names the mainframe-side agent; every channel of one agent uses it):
  data:PID[:TICK:FREQ]  open a data channel (type 1); it becomes the current data channel
  control:PID           open the control channel (type 2)
  log:PID | bootstrap:PID | terminate:PID | type:N:PID   the other channel types
  send:MODE:COUNT[:ASID]  one frame of COUNT packages on the current data channel; MODE plain,
                        zlib or raw
  bad:KIND              one malformed frame: long (a block claiming more than the frame), short
                        (a block below 16 bytes), garbage (a compressed frame that does not
                        inflate), zero (length 0)
  cics:DC:REGION        on the current data channel (protocol 04.03): the init of a data collector
                        at ASID DC, the init of a CICS region at ASID REGION, the registration
                        of transformation 0x202 (class "ZPEERCLS", method "ZPEERMTH"), then one
                        transaction of the region: a start linked path with a custom tag (path
                        "ZPEERPTH", sensor 5), the enter of transformation 0x202, its exit and
                        an end path
  cics72:DC:REGION:COUNT[:MODE]  on the current data channel (protocol 07.02), in frames of MODE
                        (plain by default): the init of a data collector at ASID DC, the init of
                        a CICS region at ASID REGION, the registration of transformation 0x202,
                        then COUNT transactions of the region; each is a start linked path with
                        the custom tag 01 02 n (path "ZPEERTRN", sensor 5), the enter of
                        transformation 0x202, DB2 calls of program "ZPEERPGM" (three SELECTs of
                        line 100 section 1, one INSERT of line 200 section 2; each a static SQL
                        attachment, the enter of its statement type's transformation and an exit),
                        the exit of 0x202 and an end path
  osr72:DC              on the current data channel: only the init of a data collector (07.02)
  tick:DC:TICK          a remote-time message of the data collector at ASID DC with clock TICK
  alive:DC:TICK:MS      until the listener closes the current data channel: a remote-time
                        message of DC every MS milliseconds, the clock advancing from TICK
  busy:DC:MS            until the listener closes the current data channel: a test-for-SMO
                        message of DC every MS milliseconds (traffic without the clock)
  use:PID               make the data channel of PID the current one again
  silent                connect and send nothing until the listener closes the connection
  wait-close            read the current data channel until the listener closes it
  close[:PID]           close every channel (of PID only)
  end:PID               end PID's data channel after what was sent (half-close), wait (60 s at
                        most) until the listener closes it, then close PID's other channels
Prints one line per step: "<step> answered=<channel type>", "<step> sent", "<step> closed" or
"<step> refused". Standard library only; every wait is bounded (10 s).
"""

import select
import socket
import struct
import sys
import time
import zlib

import zwire

TIMEOUT = 10.0
VERSION = (7, 2, 0, 1200)


def text(value):
    data = value.encode("ascii")
    return struct.pack(">hi", 367, len(data)) + data


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    sock.settimeout(TIMEOUT)
    return sock


# The platform texts of the handshake: operating system, architecture, its version, the build
# description and the platform.
PROPERTIES = ("z/OS", "s390x", "02.05.00", "zpeer build", "z/OS")


def handshake(port, channel, pid, tick=0, freq=0, ebcdic=False):
    """The client side of the channel handshake; answers the socket and the channel type the
    listener confirmed. The platform texts go in ASCII (character set 367), or with ebcdic in
    EBCDIC (37)."""
    sock = connect(port)
    sock.sendall(struct.pack(">iiii", *VERSION) + struct.pack(">i", channel) + text("zpeer") +
                 struct.pack(">iqq", pid, tick, freq))
    recv_exact(sock, 16)  # the listener's version
    answered = struct.unpack(">i", recv_exact(sock, 4))[0]
    for value in PROPERTIES:
        if ebcdic:
            data = zwire.ebcdic(value)
            sock.sendall(struct.pack(">hi", 37, len(data)) + data)
        else:
            sock.sendall(text(value))
    sock.sendall(struct.pack(">h", 4))
    return sock, answered


def frame(payload, mode):
    if mode == "plain":
        return struct.pack(">IB", len(payload), 0) + payload
    if mode == "zlib":
        data = zlib.compress(payload)
        return struct.pack(">IB", len(data), 0x80) + data
    if mode == "raw":
        c = zlib.compressobj(wbits=-15)
        data = c.compress(payload) + c.flush()
        return struct.pack(">IB", len(data), 0xC0) + data
    raise ValueError(mode)


def packages(count, asid):
    return b"".join(zwire.package(asid, n, bytes(8), []) for n in range(count))


def cics_session(dc, region):
    """The frames of a data collector and a CICS region of 04.03 registering and running one
    transaction."""
    ccsid = 37
    path = bytes([0, 0, 0, 7, 0, 0, 0, 1])  # the CICS task of the transaction
    stamp = 0x00C0FFEE00000000
    steps = [
        zwire.package(dc, 0, bytes(8), [zwire.init(43, 4, ccsid, "OSR1", "ZPEEROSR", "ZNET.OSR1", "SYSA")]),
        zwire.package(region, 0, bytes(8), [zwire.init(43, 1, ccsid, "CICS", "ZPEERCIC", "ZNET.CICS1", "SYSA")]),
        zwire.package(region, 0, bytes(8), [zwire.register_transformation(0x202, 0, "ZPEERCLS", "ZPEERMTH")]),
        zwire.package(region, 1, path, [zwire.start_linked_path(43, stamp, 0, 5, 2, "ZPEERTHR", "ZPEERPTH",
                                                                b"\x01\x02\xfe")]),
        zwire.package(region, 2, path, [zwire.enter(stamp + 0x1000, 4096 * 5, 0, kind=0, value=0x202)]),
        zwire.package(region, 3, path, [zwire.exit_(stamp + 0x2000, 0x200)]),
        zwire.package(region, 4, path, [zwire.end_path()]),
    ]
    return [frame(p, "plain") for p in steps]


# The 07.02 session's DB2 calls: statement type, source line, section.
DB2_CALLS = [(231, 100, 1), (231, 100, 1), (232, 200, 2), (231, 100, 1)]
SQL_TRANSFORMATIONS = 0xC4000000
TICKS_PER_SECOND = 4096000000


def osr72_init(dc):
    return zwire.package(dc, 0, bytes(8), [zwire.init(72, 4, 37, "OSR1", "ZPEEROSR", "ZNET.OSR1", "SYSA",
                                                      as_version="72", region_id=64)])


def cics72_session(dc, region, count):
    """The packages of a data collector and a CICS region of 07.02 registering and running count
    transactions with DB2 calls."""
    ccsid = 37
    stamp = 0x00C0FFEE00000000
    packages = [
        osr72_init(dc),
        zwire.package(region, 0, bytes(8), [zwire.init(72, 1, ccsid, "CICS", "ZPEERCIC", "ZNET.CICS1", "SYSA",
                                                       as_version="72")]),
        zwire.package(region, 0, bytes(8), [zwire.register_transformation(0x202, 0, "ZPEERCLS", "ZPEERMTH")]),
    ]
    for n in range(count):
        # Any count: the path's id in its last four bytes, the tag's last byte wrapping.
        path = bytes([0, 0, 0, 7]) + (0x10 + n).to_bytes(4, "big")
        messages = [zwire.start_linked_path(72, stamp, 0, 5, 2, "ZPEERTHR", "ZPEERTRN", bytes([1, 2, n & 0xFF]),
                                            link_id=n + 1, ccsid=ccsid),
                    zwire.enter(stamp + 0x1000, 4096 * 5, 0, kind=0, value=0x202)]
        for call, (verb, line, section) in enumerate(DB2_CALLS):
            at = stamp + 0x2000 + call * 0x100
            messages += [zwire.static_sql(72, line, section, verb, at, ccsid, "ZPEERPGM", []),
                         zwire.enter(at, 4096 * 6, 0, kind=0, value=SQL_TRANSFORMATIONS | verb),
                         zwire.exit_(at + 0x80, 4096 * 7)]
        messages += [zwire.exit_(stamp + 0x3000, 4096 * 8), zwire.end_path()]
        packages += [zwire.package(region, seq + 1, path, [m]) for seq, m in enumerate(messages)]
        stamp += 0x10000
    return packages


def remote_time(dc, tick):
    return zwire.package(dc, 0, bytes(8), [zwire.remote_time_provider(tick)])


def keep_sending(sock, make_package, period):
    """Sends make_package(seconds since the start) every period seconds until the listener
    closes sock."""
    started = time.monotonic()
    while True:
        sock.sendall(frame(make_package(time.monotonic() - started), "plain"))
        ready, _, _ = select.select([sock], [], [], period)
        if ready and not sock.recv(4096):
            return


def bad(kind):
    if kind == "long":
        return frame(zwire.u32(40) + zwire.u16(0x21) + bytes(10), "plain")
    if kind == "short":
        return frame(zwire.u32(8) + zwire.u16(0x21) + bytes(10), "plain")
    if kind == "garbage":
        return struct.pack(">IB", 40, 0x80) + bytes([0x5A]) * 40
    if kind == "zero":
        return struct.pack(">IB", 0, 0)
    raise ValueError(kind)


def wait_closed(sock):
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass


def main(argv):
    port = int(argv[1])
    channels = []
    data = None
    by_pid = {}
    types = {"data": 1, "control": 2, "log": 3, "bootstrap": 4, "terminate": 5}
    for step in argv[2:]:
        parts = step.split(":")
        kind = parts[0]
        try:
            if kind in types or kind == "type":
                channel = int(parts[1]) if kind == "type" else types[kind]
                pid = int(parts[2] if kind == "type" else parts[1])
                tick = int(parts[2]) if kind == "data" and len(parts) > 3 else 0
                freq = int(parts[3]) if kind == "data" and len(parts) > 3 else 0
                sock, answered = handshake(port, channel, pid, tick, freq)
                channels.append((pid, sock))
                if kind == "data":
                    data = sock
                    by_pid[pid] = sock
                print("%s answered=%d" % (step, answered), flush=True)
            elif kind == "use":
                data = by_pid[int(parts[1])]
                print("%s ok" % step, flush=True)
            elif kind == "send":
                asid = int(parts[3], 0) if len(parts) > 3 else 0x21
                data.sendall(frame(packages(int(parts[2]), asid), parts[1]))
                print("%s sent" % step, flush=True)
            elif kind == "cics":
                for data_frame in cics_session(int(parts[1], 0), int(parts[2], 0)):
                    data.sendall(data_frame)
                print("%s sent" % step, flush=True)
            elif kind == "cics72":
                mode = parts[4] if len(parts) > 4 else "plain"
                for package in cics72_session(int(parts[1], 0), int(parts[2], 0), int(parts[3])):
                    data.sendall(frame(package, mode))
                print("%s sent" % step, flush=True)
            elif kind == "osr72":
                data.sendall(frame(osr72_init(int(parts[1], 0)), "plain"))
                print("%s sent" % step, flush=True)
            elif kind == "tick":
                data.sendall(frame(remote_time(int(parts[1], 0), int(parts[2], 0)), "plain"))
                print("%s sent" % step, flush=True)
            elif kind in ("alive", "busy"):
                dc = int(parts[1], 0)
                if kind == "alive":
                    tick = int(parts[2], 0)
                    make = lambda elapsed: remote_time(dc, tick + int(elapsed * TICKS_PER_SECOND))
                else:
                    make = lambda elapsed: zwire.package(dc, 0, bytes(8), [zwire.test_for_smo()])
                try:
                    keep_sending(data, make, int(parts[-1]) / 1000.0)
                except OSError:
                    pass
                print("%s closed" % step, flush=True)
            elif kind == "bad":
                data.sendall(bad(parts[1]))
                print("%s sent" % step, flush=True)
            elif kind == "silent":
                sock = connect(port)
                wait_closed(sock)
                sock.close()
                print("%s closed" % step, flush=True)
            elif kind == "wait-close":
                wait_closed(data)
                print("%s closed" % step, flush=True)
            elif kind == "end":
                pid = int(parts[1])
                sock = by_pid[pid]
                sock.shutdown(socket.SHUT_WR)
                sock.settimeout(60.0)
                wait_closed(sock)
                for owner, other in channels:
                    if owner == pid:
                        other.close()
                channels = [c for c in channels if c[0] != pid]
                print("%s closed" % step, flush=True)
            elif kind == "close":
                only = int(parts[1]) if len(parts) > 1 else None
                for pid, sock in channels:
                    if only is None or pid == only:
                        sock.close()
                channels = [c for c in channels if only is not None and c[0] != only]
                print("%s closed" % step, flush=True)
            else:
                raise ValueError(step)
        except (ConnectionError, OSError) as error:
            print("%s refused %s" % (step, error), flush=True)
    for _, sock in channels:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
