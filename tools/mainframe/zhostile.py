#!/usr/bin/env python3
"""Hostile mainframe-side agents against a running remote agent listener.

    zhostile.py PORT MODE [ARG]

Modes (PIDs from 9000 up; every data channel also opens its control channel so that the
listener starts reading it):
  frames          one data channel per malformed frame, each closed by the listener: a block
                  claiming more than its frame, a block below 16 bytes, a block above the package
                  limit, a frame of length 0, a frame above the reader's buffer, zlib and raw
                  deflate payloads that do not inflate, a zlib payload cut short, and a frame
                  whose payload never arrives (the peer closes)
  gaps            a data collector and a CICS region (jobname ZHOSTCIC, ASID 0x31), then a
                  transaction whose exit's sequence number skips one, then a whole transaction
  stale SECONDS   a data collector and a CICS region register, then the channel stays open and
                  silent for SECONDS (or until the listener closes it)
  many N          N address spaces register at once: a data collector and N CICS regions
                  (ASIDs 0x100 up) in one burst; once the control channel has carried their
                  registrations (or 120 s passed) both channels are closed
  hangup N        N address spaces register in one burst and the control channel is closed at
                  once; the data channel stays open until the listener closes it (at most 60 s)
  silent SECONDS  data and control channels handshake and then send nothing for SECONDS (or
                  until the listener closes them)
  lone SECONDS    a data channel handshakes and never opens its control channel; held for
                  SECONDS or until the listener closes it
  hold N SECONDS  N connections that never handshake and N data channels without control
                  channels, all held for SECONDS
  flood N         N connections at once: a third never handshake and close, a third send half
                  a handshake and close, a third complete a data channel's handshake and close
  session PID FILE  the well-behaved peer beside them: the 04.03 session of zpeer.py's
                  cics:0x21:0x30 step as process PID, then both channels held until FILE exists
                  (at most 120 s) and closed
Prints one line per action ("<what> sent", "<what> closed", "<what> refused <error>") and
"done" at the end. Standard library only; every wait is bounded.
"""

import os
import socket
import struct
import sys
import time
import zlib

import zlater
import zpeer
import zwire

CCSID = 37


def pair(port, pid):
    """A data channel and its control channel; answers both sockets."""
    data, _ = zpeer.handshake(port, 1, pid)
    control, _ = zpeer.handshake(port, 2, pid)
    return data, control


def wait_closed(sock, seconds):
    """Reads until the listener closes the connection or seconds pass; answers whether it
    closed."""
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            sock.settimeout(max(0.1, min(1.0, end - time.monotonic())))
            try:
                if not sock.recv(65536):
                    return True
            except socket.timeout:
                continue
    except OSError:
        return True
    return False


def bad_frames():
    """(name, bytes sent on the data channel) for each malformed frame."""
    raw = zlib.compressobj(wbits=-15)
    cut = zlib.compress(zpeer.packages(50, 0x21))
    return [
        ("long-block", zpeer.bad("long")),
        ("short-block", zpeer.bad("short")),
        ("oversized-block", zpeer.frame(zwire.u32(40000) + zwire.u16(0x21) + bytes(39994), "plain")),
        ("zero-frame", zpeer.bad("zero")),
        ("oversized-frame", struct.pack(">IB", 300000, 0) + bytes(1024)),
        ("corrupt-zlib", zpeer.bad("garbage")),
        ("corrupt-raw", struct.pack(">IB", 40, 0xC0) + bytes([0xFF]) * 40),
        ("cut-zlib", struct.pack(">IB", len(cut) // 2, 0x80) + cut[:len(cut) // 2]),
        ("truncated-frame", struct.pack(">IB", 5000, 0) + bytes(100)),
        # The raw payload inflates to more than the reader's buffer.
        ("inflates-too-large", struct.pack(">IB", 0, 0xC0)),
    ], raw


def frames(port):
    cases, raw = bad_frames()
    pid = 9000
    for name, payload in cases:
        if name == "inflates-too-large":
            data = raw.compress(zpeer.packages(1, 0x21) * 20000) + raw.flush()
            payload = struct.pack(">IB", len(data), 0xC0) + data
        pid += 1
        try:
            data_sock, control = pair(port, pid)
            data_sock.sendall(payload)
            if name == "truncated-frame":
                data_sock.shutdown(socket.SHUT_WR)
            closed = wait_closed(data_sock, 30)
            print("%s %s" % (name, "closed" if closed else "open"), flush=True)
            data_sock.close()
            control.close()
        except OSError as error:
            print("%s refused %s" % (name, error), flush=True)


def register(dc, regions, version=43):
    """Packages of a data collector's init and the inits of CICS regions (of the protocol version
    given)."""
    out = [zwire.package(dc, 0, bytes(8), [zwire.init(43, 4, CCSID, "OSR1", "ZHOSTOSR", "ZNET.OSR1", "SYSA")])]
    for asid in regions:
        out.append(zwire.package(asid, 0, bytes(8), [zwire.init(version, 1, CCSID, "C%03X" % (asid & 0xFFF), "ZHOSTCIC",
                                                                "ZNET.C%04X" % asid, "SYSA")]))
    return out


def transaction(region, path, sequences):
    """The packages of one CICS transaction of transformation 0x202 on path, numbered sequences
    (four numbers: start, enter, exit, end)."""
    stamp = 0x00C0FFEE00000000
    messages = [
        zwire.start_linked_path(43, stamp, 0, 5, 2, "ZHOSTTHR", "ZHOSTPTH", b"\x01\x02\xfe"),
        zwire.enter(stamp + 0x1000, 4096 * 5, 0, kind=0, value=0x202),
        zwire.exit_(stamp + 0x2000, 0x200),
        zwire.end_path(),
    ]
    return [zwire.package(region, seq, path, [m]) for seq, m in zip(sequences, messages)]


def gaps(port):
    data, control = pair(port, 9100)
    region = 0x31
    blocks = register(0x30, [region])
    blocks.append(zwire.package(region, 0, bytes(8), [zwire.register_transformation(0x202, 0, "ZHOSTCLS", "ZHOSTMTH")]))
    # A transaction whose exit comes two numbers late, then one in order on another path.
    blocks += transaction(region, bytes([0, 0, 0, 9, 0, 0, 0, 1]), (1, 2, 4, 5))
    blocks += transaction(region, bytes([0, 0, 0, 9, 0, 0, 0, 2]), (1, 2, 3, 4))
    for block in blocks:
        data.sendall(zpeer.frame(block, "plain"))
    print("gaps sent", flush=True)
    # The agent reads on: it closes nothing.
    print("gaps %s" % ("closed" if wait_closed(data, 2) else "open"), flush=True)
    data.close()
    control.close()


def stale(port, seconds):
    data, control = pair(port, 9200)
    data.sendall(zpeer.frame(b"".join(register(0x40, [0x41])), "plain"))
    print("stale sent", flush=True)
    closed = wait_closed(data, seconds)
    print("stale %s" % ("closed" if closed else "open"), flush=True)
    data.close()
    control.close()


def registrations(sock, wanted, seconds):
    """Counts the registration answers (outbound event type 5, alone or in event lists) on a
    control channel until wanted arrived, the channel closed or seconds passed."""
    end = time.monotonic() + seconds
    buf = b""
    seen = 0
    while seen < wanted and time.monotonic() < end:
        sock.settimeout(max(0.1, min(1.0, end - time.monotonic())))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            break
        buf += chunk
        while len(buf) >= 4:
            length = struct.unpack(">I", buf[:4])[0]
            if len(buf) < 4 + length:
                break
            # A busy agent sends several answers as one event list.
            seen += sum(1 for type_word, _ in zlater.events_of(buf[4:4 + length]) if type_word == 5)
            buf = buf[4 + length:]
    return seen


def many(port, count):
    data, control = pair(port, 9300)
    blocks = register(0x50, range(0x100, 0x100 + count))
    # zlib frames of at most about 60000 bytes of packages, well below the reader's buffer.
    batch = []
    size = 0
    for block in blocks:
        if size + len(block) > 60000:
            data.sendall(zpeer.frame(b"".join(batch), "zlib"))
            batch, size = [], 0
        batch.append(block)
        size += len(block)
    if batch:
        data.sendall(zpeer.frame(b"".join(batch), "zlib"))
    print("many %d sent" % count, flush=True)
    # The data collector's and every region's registration is answered on the control channel;
    # the line counts the answers.
    print("many answered %d" % registrations(control, count + 1, 120), flush=True)
    data.close()
    control.close()
    print("many closed", flush=True)


def hangup(port, count):
    data, control = pair(port, 9600)
    data.sendall(zpeer.frame(b"".join(register(0x60, range(0x100, 0x100 + count))), "zlib"))
    control.close()
    print("hangup %d sent" % count, flush=True)
    print("hangup %s" % ("closed" if wait_closed(data, 60) else "open"), flush=True)
    data.close()


def lone(port, seconds):
    data, _ = zpeer.handshake(port, 1, 9700)
    print("lone handshaken", flush=True)
    print("lone %s" % ("closed" if wait_closed(data, seconds) else "open"), flush=True)
    data.close()


def hold(port, count, seconds):
    socks = []
    refused = 0
    for n in range(count):
        for kind in (0, 1):
            try:
                socks.append(zpeer.connect(port) if kind == 0 else zpeer.handshake(port, 1, 9800 + n)[0])
            except OSError:
                refused += 1
    print("hold %d open, %d refused" % (len(socks), refused), flush=True)
    time.sleep(seconds)
    for sock in socks:
        sock.close()
    print("hold closed", flush=True)


def silent(port, seconds):
    data, control = pair(port, 9400)
    print("silent handshaken", flush=True)
    closed = wait_closed(data, seconds)
    print("silent %s" % ("closed" if closed else "open"), flush=True)
    data.close()
    control.close()


def flood(port, count):
    socks = []
    refused = 0
    for n in range(count):
        try:
            kind = n % 3
            if kind == 2:
                sock, _ = zpeer.handshake(port, 1, 9500 + n)
            else:
                sock = zpeer.connect(port)
                if kind == 1:
                    sock.sendall(struct.pack(">iiii", *zpeer.VERSION) + struct.pack(">i", 1))
            socks.append(sock)
        except OSError:
            refused += 1
    for sock in socks:
        sock.close()
    print("flood %d closed, %d refused" % (len(socks), refused), flush=True)


def session(port, pid, flag):
    data, control = pair(port, pid)
    for data_frame in zpeer.cics_session(0x21, 0x30):
        data.sendall(data_frame)
    print("session sent", flush=True)
    end = time.monotonic() + 120
    while not os.path.exists(flag) and time.monotonic() < end:
        time.sleep(0.05)
    data.close()
    control.close()
    print("session closed", flush=True)


def main(argv):
    port = int(argv[1])
    mode = argv[2]
    arg = int(argv[3]) if len(argv) > 3 else 0
    if mode == "frames":
        frames(port)
    elif mode == "gaps":
        gaps(port)
    elif mode == "stale":
        stale(port, arg or 10)
    elif mode == "many":
        many(port, arg or 1000)
    elif mode == "hangup":
        hangup(port, arg or 1000)
    elif mode == "lone":
        lone(port, arg or 30)
    elif mode == "hold":
        hold(port, arg or 100, int(argv[4]) if len(argv) > 4 else 5)
    elif mode == "session":
        session(port, arg, argv[4])
    elif mode == "silent":
        silent(port, arg or 10)
    elif mode == "flood":
        flood(port, arg or 300)
    else:
        print("unknown mode %s" % mode, file=sys.stderr)
        return 2
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
