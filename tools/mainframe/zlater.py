#!/usr/bin/env python3
"""A mainframe-side agent of the later protocol versions (06.00 to 07.02) for the remote agent's
program tests: one agent's data and control channels, its data collector and CICS region, and
what the control channel brings back.

    zlater.py PORT STEP...

Steps, run in order:
  session:VERSION:PID[:ebcdic]  open the data (type 1) and control (type 2) channels of the
                        agent PID (the handshake's platform texts in ASCII, or in EBCDIC), read the
                        control channel from then on, and send the inits of a data collector (ASID
                        0x21) and a CICS region (ASID 0x30, system id "CICS") in VERSION (60, 61,
                        62, 63, 71 or 72); their job names are "ZLOSR<VERSION>" and "ZLCIC<VERSION>"
  register              the region's registration of transformation 0x202 (class "ZLCLASS",
                        method "ZLMETHOD", API type 0)
  cics                  one transaction of the region entering transformation 0x202, with the
                        CICS transaction attachment of "QVHL" (task 0x42, unit of work
                        0x0123456789ABCDEF) and a dynamic SQL attachment ("SELECT NAME FROM ZLTAB
                        WHERE ID = ?", bind values int32 42 and the string "ZL")
  secret                one transaction of the region entering transformation 0x202 with a dynamic
                        SQL attachment that carries secrets ("SELECT NAME FROM ZLUSERS WHERE
                        PASSWORD = 'zlsecret1' AND PWD = ?", bind value the string "zlsecret2")
  gap                   one transaction of the region entering transformation 0x202 whose exit
                        skips a sequence number
  ibm                   one transaction of the region with a static SQL attachment of the verb
                        0xFFFFFFFE ("IBM MODULE") and the enter and exit of its transformation
  ims                   the inits of an IMS control region (ASID 0x31) and an IMS application
                        region (ASID 0x32, job "ZLIMA<VERSION>"), then one transaction of the
                        application region: program "ZLPGM" with its IMS transaction ("ZLTR",
                        terminal "ZLTERM", user "ZLUSER") and execution (PSB "ZLPSB")
                        attachments and a DL/I database call ("GU", database "ZDB1")
  mq                    one transaction of the region entering the built-in MQGET (0xD4000003)
                        and SELECT (0xC40000E7)
  dli                   the region's connection pool registration (database "ZDB1") and one
                        transaction with a DL/I database call ("GU") and its attachment
  metrics               the mainframe-side agent's thread mapping (TCB 0x1000 -> metric 23), then
                        its metric message: metric 20 = 1234 and TCB 0x1000 = 777 (ASID 0: the
                        agent's own, through its data collector)
  ping:N                a ping of N bytes from the data collector
  loginfo               a log-info message of the data collector
  expect:TYPE           wait until an event of TYPE has arrived on the control channel
  quiet                 after a ping: send a marker ping and, once its echo is back (the events
                        of one channel come in order), report "echoed" or "quiet" for the ping
  mark-logs:PATH        create PATH once the next log-file listing has been handled (see below)
  mark:PATH             create the file PATH (the collector stand-in waits on it)
  wait-file:PATH        wait until the file PATH exists
  hold:PATH             the same, keeping the data channel busy with a ping every 2 seconds
  bootstrap             a bootstrap channel (type 4): the 06.02 registration and the bootstrap
                        request for linux, x86, 64 bits; reads the digest and library blobs and
                        prints the digest, the library's MD5 and its size
  close                 close every channel
The control channel's reader answers a controller no-op (98) with a tick count; a list-log-files
event (96) with a list of one file, "127.0.0.1.<PID>!ZLATER.LOG", and then the marker ping whose
echo shows that the listing was handled; a send-log-file event (97) with that file.

Prints one line per step ("<step> sent", "<step> seen <event>", "<step> missing", ...) and one line
"event <description>" per event read. Standard library only; every wait is bounded.
"""

import hashlib
import os
import socket
import struct
import sys
import threading
import time

import zevents
import zpeer
import zwire

WAIT = 60.0
DC_ASID = 0x21
REGION_ASID = 0x30
IMS_CONTROL_ASID = 0x31
IMS_REGION_ASID = 0x32
TRANSFORMATION = 0x202
MQGET = 0xD4000003
SELECT = 0xC40000E7
LOG_FILE = "ZLATER.LOG"
LOG_TEXT = "ZLATER LOG LINE ONE\nZLATER LOG LINE TWO\n"
MARKER_PING = b"ZLMARKER"
KEEPALIVE_PING = b"ZLKEEPAL"


def ascii_of(data):
    return bytes(zwire._E2A[b] for b in data).decode("latin-1")


def describe(type_word, body):
    """An event as zevents shows it; a sensor property's texts arrive in EBCDIC."""
    if type_word & 0xFF == 2:
        r = zevents.Reader(body)
        kind = r.u8()
        name = ascii_of(r.take(r.u16()))
        if kind == 0:
            value = "true" if r.u8() else "false"
        elif kind == 1:
            value = str(r.u32())
        elif kind == 2:
            value = ascii_of(r.take(r.u16()))
        else:
            value = body[r.at:].hex()
        return "Sensor Property group=%s kind=%d %s=%s" % (zevents.GROUPS.get(type_word & 0xFF00, "?"), kind, name,
                                                          value)
    return zevents.describe(type_word, body)


def split(data):
    """Events back to back (u16 size, u16 type word, body); None when they do not fill data."""
    events = []
    at = 0
    while at < len(data):
        if at + 4 > len(data):
            return None
        size, type_word = struct.unpack(">HH", data[at:at + 4])
        if size < 4 or at + size > len(data):
            return None
        events.append((type_word, data[at + 4:at + size]))
        at += size
    return events


def events_of(data):
    """The events of one control-channel frame: one event, or an event list (u16 size, u16
    count, the events)."""
    if len(data) >= 4:
        size, count = struct.unpack(">HH", data[:4])
        listed = split(data[4:]) if size == len(data) else None
        if listed is not None and len(listed) == count:
            return listed
    return split(data) or []


def frame(payloads):
    return b"".join(zpeer.frame(p, "plain") for p in payloads)


def log_file_listing(name, size):
    entry = zwire.u16(367) + zwire.u32(len(name)) + name.encode("ascii") + zwire.u64(1000) + zwire.u64(2000) + \
        zwire.u64(size)
    return zwire.u32(1) + entry


def mainframe_log_file(text):
    """The mainframe side's log file: a valid flag, 2 bytes, a sized name, 16 bytes, a time stamp,
    the content length, a word, then the content in EBCDIC."""
    name = LOG_FILE.encode("ascii")
    content = zwire.ebcdic(text)
    return (b"\x01" + bytes(2) + zwire.u32(len(name)) + name + bytes(16) + zwire.u64(0) + zwire.u32(len(content)) +
            zwire.u32(0) + content)


class Agent:
    """One mainframe-side agent: its channels and the events its control channel brought."""

    def __init__(self, port, version, pid, ebcdic=False):
        self.port = port
        self.version = version
        self.pid = pid
        self.data, _ = zpeer.handshake(port, 1, pid, ebcdic=ebcdic)
        self.control, _ = zpeer.handshake(port, 2, pid, ebcdic=ebcdic)
        self.control.settimeout(None)
        self.send_lock = threading.Lock()
        self.events = []
        self.changed = threading.Condition()
        self.sequence = 0
        self.marker_path = None
        self.listing_marked = False
        self.reader = threading.Thread(target=self.read_control, daemon=True)
        self.reader.start()

    def send(self, asid, messages, path_id=bytes(8), skip=0):
        with self.send_lock:
            self.sequence = (self.sequence + 1 + skip) & 0xFFFF
            self.data.sendall(frame([zwire.package(asid, self.sequence, path_id, messages)]))

    def read_control(self):
        try:
            while True:
                length = struct.unpack(">I", zpeer.recv_exact(self.control, 4))[0]
                self.handle(zpeer.recv_exact(self.control, length))
        except (ConnectionError, OSError):
            with self.changed:
                self.events.append(None)
                self.changed.notify_all()

    def handle(self, data):
        for type_word, body in events_of(data):
            event_type = type_word & 0xFF
            try:
                shown = describe(type_word, body)
            except (ValueError, KeyError) as error:
                shown = "Event type=%d undecoded (%s)" % (event_type, error)
            print("event %s" % shown, flush=True)
            if event_type == 98:
                self.control.sendall(zwire.u64(0x00C0FFEE00000000))
            elif event_type == 96:
                name = "127.0.0.1.%d!%s" % (self.pid, LOG_FILE)
                self.send(DC_ASID, [zwire.remote_agent_payload(72, log_file_listing(name, len(LOG_TEXT)))])
                self.send(DC_ASID, [zwire.ping(MARKER_PING)])
            elif event_type == 97:
                self.send(DC_ASID, [zwire.remote_agent_payload(73, mainframe_log_file(LOG_TEXT))])
            with self.changed:
                self.events.append((type_word, body))
                if event_type == 1 and body[:8] == MARKER_PING and self.marker_path is not None:
                    open(self.marker_path, "w").close()
                    self.marker_path = None
                self.changed.notify_all()

    def wait_for(self, test, seconds=WAIT):
        end = time.monotonic() + seconds
        with self.changed:
            while True:
                for event in self.events:
                    if event is not None and test(event):
                        return event
                left = end - time.monotonic()
                if left <= 0 or None in self.events:
                    return None
                self.changed.wait(left)

    def close(self):
        for sock in (self.data, self.control):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        self.reader.join(WAIT)


def inits(version):
    ccsid = 37
    return [
        (DC_ASID, zwire.init(version, 4, ccsid, "OSR1", "ZLOSR%d" % version, "ZNET.OSR%d" % version, "SYSA",
                             as_version="72", region_id=64)),
        (REGION_ASID, zwire.init(version, 1, ccsid, "CICS", "ZLCIC%d" % version, "ZNET.CICS%d" % version, "SYSA",
                                 as_version="72")),
    ]


def ims_inits(version):
    ccsid = 37
    return [
        (IMS_CONTROL_ASID, zwire.init(version, 3, ccsid, "IMS1", "ZLIMC%d" % version, "ZNET.IMC%d" % version, "SYSA",
                                      as_version="72")),
        (IMS_REGION_ASID, zwire.init(version, 5, ccsid, "IMS1", "ZLIMA%d" % version, "ZNET.IMA%d" % version, "SYSA",
                                     as_version="72", region_id=1)),
    ]


def transaction(agent, number, steps, asid=REGION_ASID):
    """A start linked path of the address space, the steps (messages on the path) and its end."""
    path = bytes([0, 0, 0, number, 0, 0, 0, 1])
    stamp = 0x00C0FFEE00000000 + number * 0x100000
    agent.send(asid, [zwire.start_linked_path(agent.version, stamp, 0, 5, 2, "ZLATRTHR", "ZLATRPTH",
                                              b"\x01\x02" + bytes([number]))], path)
    for message in steps(stamp):
        agent.send(asid, [message], path)
    agent.send(asid, [zwire.end_path()], path)


def bootstrap_session(port):
    sock, answered = zpeer.handshake(port, 4, os.getpid())
    try:
        registration = zwire.init(62, 4, 37, "BOOT", "BOOTSTRP", "BOOTSTRAP TOLVAR", "BOOT", as_version="72")
        sock.sendall(frame([zwire.package(1, 0, bytes(8), [registration, zwire.bootstrap_request(2, 1, 64, 4)])]))
        blobs = []
        for _ in range(2):
            length, parity = struct.unpack(">iI", zpeer.recv_exact(sock, 8))
            if parity != (length & 0xFFFFFFFF) ^ 0xAAAAAAAA:
                raise ConnectionError("blob parity %08x for length %d" % (parity, length))
            blobs.append(zpeer.recv_exact(sock, length) if length > 0 else b"")
        return "answered=%d digest=%s md5=%s size=%d" % (answered, blobs[0].hex(), hashlib.md5(blobs[1]).hexdigest(),
                                                          len(blobs[1]))
    finally:
        sock.close()


def wait_file(path, seconds=WAIT, tick=None):
    end = time.monotonic() + seconds
    next_tick = time.monotonic()
    while not os.path.exists(path):
        now = time.monotonic()
        if now > end:
            return False
        if tick is not None and now >= next_tick:
            tick()
            next_tick = now + 2.0
        time.sleep(0.05)
    return True


def main(argv):
    port = int(argv[1])
    agent = None
    last_ping = None
    for step in argv[2:]:
        parts = step.split(":", 1)
        kind = parts[0]
        arg = parts[1] if len(parts) > 1 else ""
        try:
            if kind == "session":
                fields = arg.split(":")
                version, pid = int(fields[0]), int(fields[1])
                agent = Agent(port, version, pid, ebcdic=fields[2:] == ["ebcdic"])
                for asid, message in inits(version):
                    agent.send(asid, [message])
                print("%s sent" % step, flush=True)
            elif kind == "register":
                agent.send(REGION_ASID, [zwire.register_transformation(TRANSFORMATION, 0, "ZLCLASS", "ZLMETHOD")])
                print("%s sent" % step, flush=True)
            elif kind == "cics":
                transaction(agent, 3, lambda stamp: [
                    zwire.enter(stamp + 0x1000, 4096, 0, kind=0, value=TRANSFORMATION),
                    zwire.cics_transaction(0x0123456789ABCDEF, 0x42, 1, "QVHL"),
                    zwire.sql("SELECT NAME FROM ZLTAB WHERE ID = ?", [zwire.cap_int32(42), zwire.cap_string(37, "ZL")]),
                    zwire.exit_(stamp + 0x2000, 8192)])
                print("%s sent" % step, flush=True)
            elif kind == "secret":
                transaction(agent, 7, lambda stamp: [
                    zwire.enter(stamp + 0x1000, 4096, 0, kind=0, value=TRANSFORMATION),
                    zwire.sql("SELECT NAME FROM ZLUSERS WHERE PASSWORD = 'zlsecret1' AND PWD = ?",
                              [zwire.cap_string(37, "zlsecret2")]),
                    zwire.exit_(stamp + 0x2000, 8192)])
                print("%s sent" % step, flush=True)
            elif kind == "gap":
                path = bytes([0, 0, 0, 5, 0, 0, 0, 1])
                stamp = 0x00C0FFEE00500000
                agent.send(REGION_ASID, [zwire.start_linked_path(agent.version, stamp, 0, 5, 2, "ZLATRTHR", "ZLATRPTH",
                                                                 b"\x01\x02\x05")], path)
                agent.send(REGION_ASID, [zwire.enter(stamp + 0x1000, 4096, 0, kind=0, value=TRANSFORMATION)], path)
                agent.send(REGION_ASID, [zwire.exit_(stamp + 0x2000, 8192)], path, skip=1)
                print("%s sent" % step, flush=True)
            elif kind == "ibm":
                transaction(agent, 6, lambda stamp: [
                    zwire.static_sql(agent.version, 10, 1, 0xFFFFFFFE, 0, 37, "ZLPROG", []),
                    zwire.enter(stamp + 0x1000, 4096, 0, kind=0, value=0xFFFFFFFE),
                    zwire.exit_(stamp + 0x2000, 8192)])
                print("%s sent" % step, flush=True)
            elif kind == "ims":
                for asid, message in ims_inits(agent.version):
                    agent.send(asid, [message])
                uow = zwire.fixed("IMS1", 8) + bytes(7) + b"\x07" + zwire.fixed("ZLTR", 8) + bytes(9) + b"\x01"
                transaction(agent, 4, lambda stamp: [
                    zwire.enter(stamp + 0x1000, 4096, 0, program="ZLPGM"),
                    zwire.ims_transaction("ZLTR", "ZLTERM", "ZLUSER", uow, 1, 1, 80),
                    zwire.ims_execution(agent.version, 1, 1, 1, 1, 1, "ZLPSB", uow, "ZLTR"),
                    zwire.enter(stamp + 0x2000, 8192, 0, program="GU  ", kind=2),
                    zwire.dli_database("ZPCB", "ZSEG", "01", "G", "ZDB1", "  "),
                    zwire.exit_(stamp + 0x3000, 12288),
                    zwire.exit_(stamp + 0x4000, 16384)], IMS_REGION_ASID)
                print("%s sent" % step, flush=True)
            elif kind == "mq":
                transaction(agent, 1, lambda stamp: [
                    zwire.enter(stamp + 0x1000, 4096, 0, kind=0, value=MQGET), zwire.exit_(stamp + 0x2000, 8192),
                    zwire.enter(stamp + 0x3000, 12288, 0, kind=0, value=SELECT), zwire.exit_(stamp + 0x4000, 16384)])
                print("%s sent" % step, flush=True)
            elif kind == "dli":
                # A path of 0xFF bytes marks the region's DL/I database.
                agent.send(REGION_ASID, [zwire.register_connection_pool(7, "ZPOOL", "ZDB1", "ZURL", "ZHST", "ZUSER",
                                                                        "\xff" * 8, 4)])
                transaction(agent, 2, lambda stamp: [
                    zwire.enter(stamp + 0x1000, 4096, 0, program="GU  ", kind=2),
                    zwire.dli_database("ZPCB", "ZSEG", "01", "G", "ZDB1", "  "),
                    zwire.exit_(stamp + 0x2000, 8192)])
                print("%s sent" % step, flush=True)
            elif kind == "metrics":
                # ASID 0: from the mainframe-side agent itself, through its data collector.
                agent.send(0, [zwire.thread_mapping([(0x1000, 23)])])
                agent.send(0, [zwire.metrics([(20, 1234), (0x1000, 777)])])
                print("%s sent" % step, flush=True)
            elif kind == "ping":
                last_ping = bytes([0xA0 + int(arg)]) * int(arg)
                agent.send(DC_ASID, [zwire.ping(last_ping)])
                print("%s sent" % step, flush=True)
            elif kind == "loginfo":
                agent.send(DC_ASID, [zwire.log_info("2026-12-20 01:00:00", "ZLATER", "ZLATER.LOG")])
                print("%s sent" % step, flush=True)
            elif kind == "expect":
                wanted = int(arg)
                seen = agent.wait_for(lambda e: e[0] & 0xFF == wanted)
                if seen is None:
                    print("%s missing" % step, flush=True)
                else:
                    print("%s seen %s" % (step, describe(seen[0], seen[1])), flush=True)
            elif kind == "quiet":
                # Events of one channel come in order: once a later marker is echoed, an echo of
                # the last ping would have come before it.
                agent.send(DC_ASID, [zwire.ping(MARKER_PING)])
                marked = agent.wait_for(lambda e: e[0] & 0xFF == 1 and e[1][:8] == MARKER_PING)
                echoed = [e for e in agent.events
                          if e is not None and e[0] & 0xFF == 1 and e[1][:len(last_ping)] == last_ping]
                if marked is None:
                    print("%s missing marker" % step, flush=True)
                else:
                    print("%s %s" % (step, "echoed" if echoed else "quiet"), flush=True)
            elif kind == "mark-logs":
                with agent.changed:
                    agent.marker_path = arg
                print("%s armed" % step, flush=True)
            elif kind == "mark":
                open(arg, "w").close()
                print("%s done" % step, flush=True)
            elif kind == "wait-file":
                print("%s %s" % (step, "done" if wait_file(arg) else "missing"), flush=True)
            elif kind == "hold":
                done = wait_file(arg, WAIT * 2, lambda: agent.send(DC_ASID, [zwire.ping(KEEPALIVE_PING)]))
                print("%s %s" % (step, "done" if done else "missing"), flush=True)
            elif kind == "bootstrap":
                print("%s %s" % (step, bootstrap_session(port)), flush=True)
            elif kind == "close":
                if agent is not None:
                    agent.close()
                    agent = None
                print("%s closed" % step, flush=True)
            else:
                raise ValueError(step)
        except (ConnectionError, OSError) as error:
            print("%s refused %s" % (step, error), flush=True)
    if agent is not None:
        agent.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
