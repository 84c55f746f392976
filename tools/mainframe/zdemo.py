#!/usr/bin/env python3
"""The mainframe side of the demo: one mainframe-side agent (protocol 07.02) that registers a data
collector, a CICS region and an IMS control and application region, runs CICS transactions (each
with its transaction code "ORDR", a dynamic SQL call and DB2 calls) and an IMS transaction with DL/I
calls, and links one CICS transaction to a server of
another process through a custom tag: its insert link carries the tag, which the peer hands to
that server (the command after "--", e.g. "nxidemo customserver ...", which reads one line
"<tag in hex> <order>" on its standard input) before the transaction goes on.

    zdemo.py --port PORT [options] [-- SERVER...]    the agent's data and control channels
    zdemo.py --pipe FIFO --config FIFO [options] [-- SERVER...]
                                                     the data collector's data pipe of a relay
                                                     (blocks, no frames), its config pipe read
Options: --transactions N (CICS transactions, default 3), --name XX (two letters that begin the
job names, default "ZD"), --asid N (the data collector's ASID, default 0x21; the regions' follow
at N + 0x0F to N + 0x11), --hold FILE (after the session, keep the data collector's clock going
every 2 s until FILE exists, at most 150 s).

Prints one line per step. Standard library only; every wait is bounded.
"""

import argparse
import errno
import os
import struct
import subprocess
import sys
import threading
import time

import zpeer
import zwire

VERSION = 72
CCSID = 37
TICKS_PER_SECOND = 4096000000  # the TOD clock: 4096 a microsecond
MS = TICKS_PER_SECOND // 1000
# The address spaces' ASIDs above the data collector's.
CICS, IMS_CONTROL, IMS_REGION = 0x0F, 0x10, 0x11
ORDERS = 0x202  # the CICS program's transformation
SQL_TRANSFORMATIONS = 0xC4000000  # the built-in transformation of each statement type
SELECT, INSERT = 231, 232
# The DB2 calls of each CICS transaction: statement type, source line, section.
DB2_CALLS = [(SELECT, 100, 1), (SELECT, 100, 1), (INSERT, 200, 2), (SELECT, 100, 1)]
# The IMS transaction's DL/I calls: the call and the segment.
DLI_CALLS = [("GU  ", "CUSTOMER"), ("GN  ", "ORDER"), ("GN  ", "ORDER")]
WAIT = 30.0
HOLD = 150.0
MAX_EVENTS = 16 << 20  # the largest outbound event list the peer reads


# The mainframe's clock (TOD units) when the peer starts; it runs on with the peer's own clock.
CLOCK_BASE = 0x3B00000000000000
STARTED = time.monotonic()


def tod_now():
    return CLOCK_BASE + int((time.monotonic() - STARTED) * TICKS_PER_SECOND)


class Session:
    """The packages of one agent, in order; each path's packages number their sequence."""

    def __init__(self, name, start, dc):
        self.name = name
        self.dc = dc
        self.stamp = start
        self.packages = []
        self.sequences = {}  # path id -> the last sequence number sent on it

    def add(self, asid, messages, path=bytes(8), seq=0):
        """asid: the data collector's (0) or one above it."""
        self.packages.append(zwire.package(self.dc + asid, seq, path, messages))

    def inits(self):
        n = self.name
        self.add(0, [zwire.init(VERSION, 4, CCSID, "OSR1", n + "OSR", "ZNET." + n + "OSR", "SYSA",
                                 as_version="72", region_id=64)])
        # The data collector reports the mainframe's clock before its regions register.
        self.add(0, [zwire.remote_time_provider(tod_now())])
        self.add(CICS, [zwire.init(VERSION, 1, CCSID, "CICS", n + "CICS", "ZNET." + n + "CICS", "SYSA",
                                   as_version="72")])
        self.add(IMS_CONTROL, [zwire.init(VERSION, 3, CCSID, "IMS1", n + "IMSC", "ZNET." + n + "IMSC", "SYSA",
                                          as_version="72", region_id=1)])
        self.add(IMS_REGION, [zwire.init(VERSION, 5, CCSID, "IMS1", n + "IMSA", "ZNET." + n + "IMSA", "SYSA",
                                         as_version="72", region_id=1)])
        self.add(CICS, [zwire.register_transformation(ORDERS, 0, "ORDERS", "ORDRPGM")])
        # A path of 0xFF bytes marks the region's DL/I database.
        self.add(IMS_REGION, [zwire.register_connection_pool(7, "DLIPOOL", "CUST", "DLIURL", "IMS1", "ZDEMO",
                                                             "\xff" * 8, 4)])

    def path(self, asid, number, messages):
        """The messages on the path of the address space, each in a package of its own, the
        sequence numbers going on from the path's last."""
        path = bytes([0, 0, 0, (self.dc + asid) & 0xFF, 0, 0, 0, number])
        for message in messages:
            seq = self.sequences.get(path, 0) + 1
            self.sequences[path] = seq
            self.add(asid, [message], path, seq)

    def cics_start(self, n):
        """The start of CICS transaction n and its DB2 calls, up to the program's exit."""
        at = self.stamp
        messages = [zwire.start_linked_path(VERSION, at, 0, 5, 2, thread_name(n), "ORDR", bytes([1, 2, n]),
                                            link_id=n + 1, ccsid=CCSID),
                    zwire.enter(at + MS // 5, 4096 * 5, 0, kind=0, value=ORDERS),
                    # The transaction's code and a dynamic SQL call, with their program's exit.
                    zwire.cics_transaction(0x00C0FFEE00000000 + n, 0x100 + n, 1, "ORDR"),
                    zwire.sql("SELECT PRICE FROM ITEMS WHERE ITEM = ?", [zwire.cap_int32(n)])]
        for call, (verb, line, section) in enumerate(DB2_CALLS):
            begin = at + MS + call * MS
            messages += [zwire.static_sql(VERSION, line, section, verb, begin, CCSID, "ORDRPGM", []),
                         zwire.enter(begin, 4096 * 6, 0, kind=0, value=SQL_TRANSFORMATIONS | verb),
                         zwire.exit_(begin + MS // 2, 4096 * 7)]
        return messages

    def cics_end(self, n):
        at = self.stamp + (len(DB2_CALLS) + 3) * MS
        self.stamp += 20 * MS
        return [zwire.exit_(at, 4096 * 8), zwire.end_path()]

    def ims(self):
        """The IMS application region's transaction: the program, its IMS attachments and its
        DL/I calls."""
        at = self.stamp
        # The unit of work: the IMS system (8), its clock (8), the origin (8) and its sequence (10).
        uow = zwire.fixed("IMS1", 8) + struct.pack(">Q", self.stamp) + zwire.fixed("PAYR", 8) + bytes(9) + b"\x01"
        messages = [zwire.start_linked_path(VERSION, at, 0, 5, 2, "IMSTHR01", "PAYR", b"\x01\x03\x01",
                                            link_id=100, ccsid=CCSID),
                    zwire.enter(at + MS // 5, 4096 * 5, 0, program="PAYRPGM"),
                    zwire.ims_transaction("PAYR", "TERM0001", "ZDEMO", uow, 1, 1, 80),
                    zwire.ims_execution(VERSION, 1, 1, 1, 1, 1, "PAYRPSB", uow, "PAYR")]
        for call, (function, segment) in enumerate(DLI_CALLS):
            begin = at + MS + call * MS
            messages += [zwire.enter(begin, 4096 * 6, 0, program=function, kind=2),
                         zwire.dli_database("CUSTPCB", segment, "01", "G", "CUST", "  "),
                         zwire.exit_(begin + MS // 2, 4096 * 7)]
        messages += [zwire.exit_(at + (len(DLI_CALLS) + 2) * MS, 4096 * 8), zwire.end_path()]
        self.stamp += 20 * MS
        return messages


def thread_name(n):
    return "ORDR%04d" % n


class Channel:
    """Where the packages go: the data channel of a directly connected agent (one frame each,
    its control channel drained), or a relay's data pipe (blocks as they are, its config pipe
    drained)."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.events = 0
        if args.port is not None:
            pid = os.getpid()
            self.data, answered = zpeer.handshake(args.port, 1, pid, tod_now(), TICKS_PER_SECOND)
            # The control channel's handshake carries the clock too: it is the data channel's from then on.
            self.control, _ = zpeer.handshake(args.port, 2, pid, tod_now(), TICKS_PER_SECOND)
            print("data and control channels open (answered %d)" % answered, flush=True)
            self.write = lambda block: self.data.sendall(zpeer.frame(block, "plain"))
            source = self.control
            reader = self.read_control
        else:
            # The relay opens its config pipe first, and that open waits for a reader.
            source = open_reader(args.config)
            self.pipe = open_writer(args.pipe)
            self.write = lambda block: write_all(self.pipe, block)
            reader = self.read_config
            print("data pipe open", flush=True)
        threading.Thread(target=reader, args=(source,), daemon=True).start()

    def send(self, block):
        with self.lock:
            self.write(block)

    def read_control(self, sock):
        """The remote agent's outbound events: counted; a controller no-op answered with the
        clock."""
        sock.settimeout(None)
        try:
            while True:
                length = struct.unpack(">I", zpeer.recv_exact(sock, 4))[0]
                if length > MAX_EVENTS:
                    print("zdemo: an outbound event list of %d bytes; the control channel is not read further"
                          % length, file=sys.stderr, flush=True)
                    return
                body = zpeer.recv_exact(sock, length)
                self.events += 1
                if len(body) >= 4 and struct.unpack(">I", body[:4])[0] & 0xFF == 98:
                    sock.sendall(zwire.u64(tod_now()))
        except (ConnectionError, OSError, struct.error):
            pass

    def read_config(self, fd):
        try:
            while True:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return
                self.events += len(chunk)
        except OSError:
            pass

    def close(self):
        for name in ("data", "control"):
            sock = getattr(self, name, None)
            if sock is not None:
                sock.close()
        if getattr(self, "pipe", None) is not None:
            os.close(self.pipe)


def open_writer(path):
    """The writing end of a FIFO, once its reader has opened it (at most WAIT seconds)."""
    end = time.monotonic() + WAIT
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            os.set_blocking(fd, True)
            return fd
        except OSError as error:
            if error.errno != errno.ENXIO or time.monotonic() > end:
                raise
            time.sleep(0.05)


def open_reader(path):
    """The reading end of a FIFO; read and write, so that opening it never waits."""
    fd = os.open(path, os.O_RDWR)
    return fd


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def link_to_server(command, tag, order):
    """Hands the custom tag and the order to the server command; answers its output."""
    try:
        done = subprocess.run(command, input="%s %d\n" % (tag.hex(), order), capture_output=True, text=True,
                              timeout=WAIT)
    except (OSError, subprocess.TimeoutExpired) as error:
        return False, "the server did not answer: %s" % error
    return done.returncode == 0, (done.stdout + done.stderr).strip()


def main(argv):
    if "--" in argv:
        at = argv.index("--")
        argv, server = argv[:at], argv[at + 1:]
    else:
        server = []
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--port", type=int)
    where.add_argument("--pipe")
    p.add_argument("--config")
    p.add_argument("--transactions", type=int, default=3)
    p.add_argument("--name", default="ZD")
    p.add_argument("--asid", type=lambda v: int(v, 0), default=0x21)
    p.add_argument("--hold")
    args = p.parse_args(argv[1:])
    if args.pipe is not None and args.config is None:
        p.error("--pipe needs --config")
    if not 1 <= args.transactions <= 200 or len(args.name) != 2 or not 1 <= args.asid <= 0xFF00:
        p.error("--transactions is 1 to 200, --name two letters, --asid 1 to 0xFF00")

    try:
        channel = Channel(args)
    except (ConnectionError, OSError) as error:
        print("zdemo: cannot reach the remote agent: %s" % error, file=sys.stderr)
        return 1
    status = 0
    session = Session(args.name, tod_now(), args.asid)
    try:
        session.inits()
        for block in session.packages:
            channel.send(block)
        print("registered a data collector, a CICS region, an IMS control region and an IMS application region",
              flush=True)
        for n in range(args.transactions):
            session.packages = []
            session.path(CICS, 0x10 + n, session.cics_start(n))
            linked = n == 0 and server
            if linked:
                # The program's call to the server: the insert link's custom tag goes with it.
                tag = zwire.ebcdic("ZDEMOLNK") + struct.pack(">IH", os.getpid() & 0xFFFFFFFF, n)
                at = session.stamp + (len(DB2_CALLS) + 2) * MS
                session.path(CICS, 0x10 + n, [zwire.insert_link(at, 5, 2, tag)])
            for block in session.packages:
                channel.send(block)
            if linked:
                ok, said = link_to_server(server, tag, n + 1)
                print("CICS transaction %d called the server with custom tag %s: %s" % (n + 1, tag.hex(), said),
                      flush=True)
                status = status or (0 if ok else 1)
            session.packages = []
            session.path(CICS, 0x10 + n, session.cics_end(n))
            for block in session.packages:
                channel.send(block)
        print("ran %d CICS transactions with %d DB2 calls each" % (args.transactions, len(DB2_CALLS)), flush=True)
        session.packages = []
        session.path(IMS_REGION, 1, session.ims())
        for block in session.packages:
            channel.send(block)
        print("ran an IMS transaction with %d DL/I calls" % len(DLI_CALLS), flush=True)
        if args.hold:
            end = time.monotonic() + HOLD
            while not os.path.exists(args.hold) and time.monotonic() < end:
                channel.send(zwire.package(args.asid, 0, bytes(8), [zwire.remote_time_provider(tod_now())]))
                time.sleep(2.0)
    except (ConnectionError, OSError) as error:
        print("zdemo: the %s went away: %s" % ("remote agent" if args.port is not None else "relay", error),
              file=sys.stderr)
        status = 1
    if args.port is not None:
        print("the remote agent sent %d outbound events on the control channel" % channel.events, flush=True)
    else:
        print("the relay wrote %d bytes of the remote agent's events into the config pipe" % channel.events,
              flush=True)
    channel.close()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
