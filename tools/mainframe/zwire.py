#!/usr/bin/env python3
"""The mainframe side of the remote agent's wire: packages and messages of every protocol
version, in EBCDIC, big-endian. Each builder answers a Message holding its body and the text the
remote agent's toString gives for it, so that tests can check both the decoding and the display.

Standard library only.
"""

import struct

# ASCII byte -> EBCDIC byte: the remote agent's binding table.
_A2E_ROWS = [
    "00 01 02 03 37 2D 2E 2F 16 05 25 0B 0C 0D 0E 0F",
    "10 11 12 13 3C 3D 32 26 18 19 3F 27 1C 1D 1E 1F",
    "40 4F 7F 7B 5B 6C 50 7D 4D 5D 5C 4E 6B 60 4B 61",
    "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 7A 5E 4C 7E 6E 6F",
    "7C C1 C2 C3 C4 C5 C6 C7 C8 C9 D1 D2 D3 D4 D5 D6",
    "D7 D8 D9 E2 E3 E4 E5 E6 E7 E8 E9 4A E0 4E 5F 6D",
    "79 81 82 83 84 85 86 87 88 89 91 92 93 94 95 96",
    "97 98 99 A2 A3 A4 A5 A6 A7 A8 A9 C0 6A D0 A1 07",
    "20 21 22 23 24 15 06 17 28 29 2A 2B 2C 09 0A 1B",
    "30 31 1A 33 34 35 36 08 38 39 3A 3B 04 14 3E E1",
    "41 42 43 44 45 46 47 48 49 51 52 53 54 55 56 57",
    "58 59 62 63 64 65 66 67 68 69 70 71 72 73 74 75",
    "76 77 78 80 8A 8B 8C 8D 8E 8F 90 9A 9B 9C 9D 9E",
    "9F A0 AA AB AC AD AE AF B0 B1 B2 B3 B4 B5 B6 B7",
    "B8 B9 BA BB BC BD BE BF CA CB CC CD CE CF DA DB",
    "DC DD DE DF EA EB EC ED EE EF FA FB FC FD FE FF",
]
A2E = bytes(int(cell, 16) for row in _A2E_ROWS for cell in row.split())
BLANK = 0x40

VERSIONS = {43: "04.03.00", 51: "05.01.00", 56: "05.06.00", 60: "06.00.00", 61: "06.01.00",
            62: "06.02.00", 63: "06.03.00", 71: "07.01.00", 72: "07.02.00"}

SUBSYSTEM_NAMES = {1: "CICS", 2: "DB2", 3: "IMS Control Region", 4: "Osr", 5: "IMS Application Region",
                   6: "IMS Connect", 7: "TolvarAgent", 8: "PellinAgent"}

LEVEL_NAMES = ["finest ", "finer  ", "fine   ", "config ", "info   ", "warning", "severe ", "debug  ", "none   "]

EVENT_NAMES = {1: "Ping", 2: "Init", 3: "Uninit", 4: "Statistics", 5: "Test For SMO", 6: "Control",
               10: "Registration Transformation", 11: "Registration Connection Pool", 20: "Enter", 21: "Exit",
               22: "Exit Exception", 30: "Capture", 40: "Attachment", 50: "Start Path", 51: "End Path",
               52: "Start Linked Path", 53: "Insert Link", 60: "Internal Log", 70: "Remote Time Provider",
               72: "List Log Files", 73: "Send Log File", 74: "Controller NOOP", 75: "Bootstrap request",
               76: "Log Info", 80: "Metric", 81: "Thread Map", 90: "Log", 91: "Exception"}


def ebcdic(text):
    """ASCII text (or bytes) to EBCDIC bytes."""
    data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    return bytes(A2E[b] for b in data)


def u8(v):
    return struct.pack(">B", v & 0xFF)


def u16(v):
    return struct.pack(">H", v & 0xFFFF)


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def u64(v):
    return struct.pack(">Q", v & 0xFFFFFFFFFFFFFFFF)


def fixed(text, n):
    """Fixed text(n): EBCDIC, padded with blanks (or cut)."""
    data = ebcdic(text)[:n]
    return data + bytes([BLANK]) * (n - len(data))


def short(data):
    """u16 length and the bytes (already encoded)."""
    return u16(len(data)) + data


def hexs(data):
    return data.hex().upper()


def trimmed(text):
    """A fixed or short text as the agent keeps it: trailing blanks cut, the first kept."""
    end = len(text)
    while end > 1 and text[end - 1] == " ":
        end -= 1
    return text[:end]


def ft(text, n):
    """A fixed text(n) read trimmed, as shown: trailing blanks cut unless all are blanks."""
    field = text.ljust(n)[:n]
    return field.rstrip(" ") or field


def fb(data):
    """A fixed byte field read trimmed: trailing 0x40 bytes cut unless all are."""
    return data.rstrip(bytes([BLANK])) or data


def cstr(text):
    """What a %s of the kept bytes shows: up to the first zero byte."""
    return text.split("\0", 1)[0]


class Message:
    """One message: event id, body bytes (after the 4-byte header), its shown name and the text
    that follows the header's text in toString."""

    def __init__(self, event_id, body, tail, name=None, wire_size=None):
        self.event_id = event_id
        self.body = body
        self.tail = tail
        self.name = name if name is not None else EVENT_NAMES.get(event_id, "")
        self.wire_size = wire_size

    def encode(self):
        size = 4 + len(self.body) if self.wire_size is None else self.wire_size
        return u16(size) + u16(self.event_id) + self.body

    def line(self, seq, asid, path_id):
        size = 4 + len(self.body) if self.wire_size is None else self.wire_size
        return "%s[%d], seqNum=%d, size=%d, ASID=%d, pathId=%s,%s" % (
            self.name, self.event_id, seq, size, asid, hexs(path_id), self.tail)


def package(asid, seq, path_id, messages):
    """A package: u32 size (header included), u16 ASID, u16 sequence number, 8-byte path id,
    then the messages back to back."""
    body = b"".join(m.encode() for m in messages)
    return u32(16 + len(body)) + u16(asid) + u16(seq) + bytes(path_id) + body


# Non-path messages -----------------------------------------------------------------------------

def ping(data):
    return Message(1, short(data), " data=" + hexs(data))


def init(version, subsystem_type, ccsid, subsystem, jobname, sna_id, smf_id, as_version="", region_id=0,
         cpu_model="", cpu_serial="", lpar="", form=None):
    """An init of the given protocol version; form (43, 56 or 63) is the class that reads it,
    by default the one of the version."""
    text = VERSIONS[version]
    body = (ebcdic(text) + u8(subsystem_type) + u16(ccsid) + fixed(subsystem, 4) + fixed(jobname, 8) +
            fixed(sna_id, 17) + fixed(smf_id, 4))
    if form is None:
        form = 63 if version >= 63 else 56 if version >= 56 else 43
    tail = " version=%s, type=%s, CCSID=%d, subsystem=%s, jobname=%s, snaId=%s" % (
        text, SUBSYSTEM_NAMES.get(subsystem_type, "N/A"), ccsid, ft(subsystem, 4),
        jobname.ljust(8)[:8], sna_id.ljust(17)[:17])
    if version >= 56:
        body += fixed(as_version, 2) + u16(region_id)
    if version >= 63:
        body += fixed(cpu_model, 4) + fixed(cpu_serial, 6) + fixed(lpar, 8)
    if form >= 56:
        region = "PellinAgent" if subsystem_type == 4 else "regionId=%d" % region_id
        tail += " %s, addressSpaceVersion=%s" % (region, ft(as_version, 2) if version >= 56 else "")
    if form >= 63:
        if version >= 63:
            tail += " cpuModel=%s, cpuSerialNumber=%s, lparName=%s" % (ft(cpu_model, 4), ft(cpu_serial, 6),
                                                                      ft(lpar, 8))
        else:
            tail += " cpuModel=, cpuSerialNumber=, lparName="
    return Message(2, body, tail)


def uninit():
    return Message(3, b"", "")


def statistics(entries):
    body = u16(len(entries))
    shown = ""
    for i, (sid, count, low, high, total) in enumerate(entries):
        body += u16(sid) + u64(count) + u64(low) + u64(high) + u64(total)
        shown += "Entry[%d] id=%d, count=%d, min=%d, max=%d, sum=%d " % (i, sid, count, low, high, total)
    return Message(4, body, " number of statistic entries=%d [%s]" % (len(entries), shown))


def test_for_smo():
    return Message(5, b"", "")


def control(action, payload=b"", key="", value=""):
    """key and value are what the agent shows (lower-cased pair, or empty)."""
    return Message(6, u8(action) + payload, " action=%x key='%s' value='%s'" % (action, key, value))


def register_transformation(trans_id, api_type, class_name, method_name):
    body = u32(trans_id) + u32(api_type) + short(ebcdic(class_name)) + short(ebcdic(method_name))
    return Message(10, body, " transId=%X, apiType=%d, className=%s, methodName=%s" % (
        trans_id, api_type, trimmed(class_name), trimmed(method_name)))


def register_connection_pool(pool_id, pool_name, db_name, url, host, user, path, max_threads):
    body = (u32(pool_id) + fixed(pool_name, 8) + fixed(db_name, 4) + fixed(url, 8) + fixed(host, 4) +
            fixed(user, 8) + fixed(path, 8) + u32(max_threads))
    tail = " connectionPoolId=%X, poolName=%s, dbName=%s, url=%s, host=%s, userName=%s, path=%s, maxThreads=%d" % (
        pool_id & 0x7FFFFFFF, ft(pool_name, 8), ft(db_name, 4), ft(url, 8), ft(host, 4), ft(user, 8),
        ft(path, 8), max_threads)
    return Message(11, body, tail)


def remote_time_provider(tick):
    return Message(70, u64(tick), " clockTick=%d" % tick)


def noop(tick):
    return Message(74, u64(tick), " clockTick=%d" % tick)


def remote_agent_payload(event_id, payload):
    return Message(event_id, u64(len(payload)) + payload, "")


def bootstrap_request(os_, arch, api_bits, tech):
    return Message(75, bytes([os_, arch, api_bits, tech]),
                   ", os=%x, arch=%x, apiBits=%x, techType=%x" % (os_, arch, api_bits, tech))


def log_info(time_stamp, agent_name, log_file):
    body = short(ebcdic(time_stamp)) + short(ebcdic(agent_name)) + short(ebcdic(log_file))
    return Message(76, body, " PellinAgentLogFile=%s, PellinTimeStamp=%s, PellinAgentNamee=%s" % (
        trimmed(log_file), trimmed(time_stamp), trimmed(agent_name)))


def metrics(pairs):
    body = u16(len(pairs))
    kept = []
    for mid, value in pairs:
        body += u32(mid) + u64(value)
        kept = [p for p in kept if p[0] != mid] + [(mid, value)]
    tail = "".join((" [metricID=%x, value=%d]" if mid > 68 else " [metricID=%d, value=%d]") % (mid, value)
                   for mid, value in kept)
    return Message(80, body, tail)


def thread_mapping(pairs):
    body = u16(len(pairs))
    table = {}
    for tcb, mid in pairs:
        body += u32(tcb) + u32(mid)
        table[tcb] = mid
    tail = "".join(" [tcb=%x, metricId=%d]" % (tcb, table[tcb]) for tcb in sorted(table))
    return Message(81, body, tail)


# Path messages ----------------------------------------------------------------------------------

def _ts(stamp):
    return " timeStamp=%016X " % stamp


def _cpu(stamp, cpu):
    return _ts(stamp) + " cpuTime=%d" % cpu


def enter(stamp, cpu, hops, program=None, kind=None, value=0):
    """program alone: an 8-character program name; kind 0 with value: a transformation id; kind 1
    or 2 with program: a 4-character name (tp or db)."""
    if kind is None:
        ident = fixed(program, 8)
        shown = "program name=%s, db=false, tp=false" % trimmed(program)
    elif kind == 0:
        ident = u32(0) + u32(value)
        shown = "transformation id=%X" % value
    else:
        ident = u32(kind) + fixed(program, 4)
        shown = "program name=%s, db=%s, tp=%s" % (trimmed(program), "true" if kind == 2 else "false",
                                                   "true" if kind == 1 else "false")
    return Message(20, u64(stamp) + u64(cpu) + u32(hops) + ident, _cpu(stamp, cpu) + " %s hopCount=%d" % (shown, hops))


def exit_(stamp, cpu, exception=False):
    return Message(22 if exception else 21, u64(stamp) + u64(cpu), _cpu(stamp, cpu))


def _tag_text(sensor, flags):
    def b(bit):
        return "true" if flags & bit else "false"
    return "tag data[sensorId=%x, asynch=%s, customTag=%s, rootPath=%s, stringTag=%s]" % (
        sensor, b(1), b(2), b(4), b(8))


def start_path(stamp, thread, path_number, sensor, thread_name, ccsid, path_name):
    tn, pn = ebcdic(thread_name), ebcdic(path_name)
    body = u64(stamp) + u32(thread) + u32(path_number) + u8(sensor) + short(tn) + u16(ccsid) + short(pn)
    tail = _ts(stamp) + " thread=%d, pathId=%d, threadName=%s (%s), pathName=%s (%s) ccsId=%d, sensorId=%x" % (
        thread, path_number, trimmed(thread_name), hexs(ebcdic(trimmed(thread_name))), trimmed(path_name),
        hexs(ebcdic(trimmed(path_name))), ccsid, sensor)
    return Message(50, body, tail)


def end_path():
    return Message(51, b"", "")


def start_linked_path(version, stamp, thread, sensor, flags, thread_name, path_name, tag, link_id=0, ccsid=0):
    """tag: the tag bytes as sent (for a string tag, EBCDIC text)."""
    tn, pn = ebcdic(thread_name), ebcdic(path_name)
    if version == 43:
        body = u64(stamp) + u32(thread) + u8(sensor) + u8(flags) + short(tn) + short(pn) + short(tag)
        kept = tag + b"\0" if flags & 8 else tag
        shown_ccsid = 0
    else:
        body = (u64(stamp) + u32(thread) + u32(link_id) + u8(sensor) + u8(flags) + short(tn) + u16(ccsid) +
                short(pn) + short(tag))
        kept = (bytes(_E2A[b] for b in tag) + b"\0") if flags & 8 else tag
        shown_ccsid = ccsid
    tail = _ts(stamp) + " thread=%d, %s, threadName=%s (%s), pathName=%s, ccsId=%d, tagData=%s" % (
        thread, _tag_text(sensor, flags), trimmed(thread_name), hexs(ebcdic(trimmed(thread_name))),
        trimmed(path_name), shown_ccsid, hexs(kept))
    if version != 43:
        tail += " startLinkedPathId=%d" % link_id
    return Message(52, body, tail)


def insert_link(stamp, sensor, flags, tag):
    body = u64(stamp) + u8(sensor) + u8(flags) + short(tag)
    shown = tag.split(b"\0", 1)[0].decode("latin-1")
    return Message(53, body, _ts(stamp) + " %s, tagData=[%s]%s" % (_tag_text(sensor, flags), shown, hexs(tag)))


def internal_log(stamp, message_id, level, text, logger=None):
    body = u64(stamp) + fixed(message_id, 8) + u8(level) + short(ebcdic(text))
    shown_level = level if level <= 8 else 6
    shown_text = trimmed(text) + ("Message was sent with an invalid log level. Setting to SEVERE." if level > 8 else "")
    tail = _ts(stamp) + " messageId=%8.8s, logLevel=%s, message=%s" % (ft(message_id, 8),
                                                                       LEVEL_NAMES[shown_level], shown_text)
    if logger is None:
        return Message(60, body, tail)
    return Message(90, body + short(ebcdic(logger)), tail + " loggerName=%s" % trimmed(logger))


def exception(stamp, value, text):
    return Message(91, u64(stamp) + u32(value) + short(ebcdic(text)),
                   _ts(stamp) + " value=%d, text=%s" % (value, trimmed(text)))


# Captured values --------------------------------------------------------------------------------

class Capture:
    """One captured value: its wire bytes (code first), its described text and CCSID."""

    def __init__(self, data, described, ccsid=0):
        self.data = data
        self.described = described
        self.ccsid = ccsid


def cap_none():
    return Capture(u8(0), "unknown, type=0")


def cap_boolean(v):
    return Capture(u8(1) + u8(1 if v else 0), "boolean, value=%s" % ("true" if v else "false"))


def cap_byte(v):
    return Capture(u8(2) + u8(v), "byte, value=%d" % v)


def cap_double(v):
    return Capture(u8(4) + struct.pack(">d", v), "double, value=%f" % v)


def cap_float(v):
    shown = struct.unpack(">f", struct.pack(">f", v))[0]
    return Capture(u8(5) + struct.pack(">f", v), "float, value=%f" % shown)


def cap_int32(v):
    return Capture(u8(6) + struct.pack(">i", v), "int32, value=%d" % v)


def cap_int64(v):
    return Capture(u8(7) + struct.pack(">q", v), "int64, value=%d" % v)


def cap_int16(v):
    return Capture(u8(8) + struct.pack(">h", v), "int16, value=%d" % v)


def cap_string(ccsid, text):
    data = ebcdic(text)
    return Capture(u8(17) + u16(ccsid) + short(data),
                   "string (ccsid), ccsid=%d, value=%s" % (ccsid, hexs(ebcdic(trimmed(text)))), ccsid)


def cap_string_no_ccsid(text):
    data = ebcdic(text)
    return Capture(u8(18) + short(data), "string (no ccsid), ccsid=0, value=%s" % hexs(ebcdic(trimmed(text))))


def cap_char(c):
    return Capture(u8(19) + ebcdic(c), "char, value=%s" % c)


def cap_bcd(digits, scale, packed, shown):
    return Capture(u8(20) + u8(digits) + u8(scale) + packed, 'bcd value="%s"' % shown)


def cap_array(data):
    return Capture(u8(21) + short(data), "array, value=%s" % hexs(data))


def capture(value):
    return Message(30, value.data, " " + " Capture Type[%s] " % value.described)


# Attachments ------------------------------------------------------------------------------------

def _attachment(attachment_id, node, fields, tail):
    return Message(40, u32(attachment_id) + fields, " %s%s" % (node, tail))


def messaging(version, size, mtype, ttype, queue, manager, ccsid, contents):
    mgr_width = 48 if version >= 56 else 4
    fields = (u32(size) + u8(mtype) + u8(ttype) + fixed(queue, 48) + fixed(manager, mgr_width) + u16(ccsid) +
              short(ebcdic(contents)))
    tail = (" messageSize=%d, messageType=%x, transmissionType=%x, queueName=%s, queueManagerName=%s, "
            "messageContents=%s" % (size, mtype, ttype, ft(queue, 48), ft(manager, mgr_width),
                                    trimmed(contents)))
    return _attachment(3, "Messaging", fields, tail)


def jdbc(rows):
    return _attachment(9, "JDBC", struct.pack(">i", rows), " modifiedRows=%d" % rows)


def sql(text, binds):
    fields = u32(len(binds)) + short(ebcdic(text)) + b"".join(b.data for b in binds)
    tail = " numOfBindParams=%d, modifiedRows=0, SQLText=%s" % (len(binds), trimmed(text))
    tail += "".join(" Capture Type[%s] " % b.described for b in binds)
    return _attachment(12, "Sql", fields, tail)


def connection_pool(pool_id, threads, user):
    fields = u32(pool_id) + struct.pack(">i", threads) + fixed(user, 8)
    return _attachment(24, "Connection Pool", fields, " connectionPoolId=%X, threadCount=%d, userId=%s" % (
        pool_id & 0x7FFFFFFF, threads, ft(user, 8)))


def cics_transaction(uow, task, call_type, code):
    fields = u64(uow) + u32(task) + u8(call_type) + fixed(code, 4)
    return _attachment(27, "Cics Transaction", fields, " unitOfWorkId=%016X taskid=%x, transactionCallType=%x, "
                       "tranCode=%s" % (uow, task, call_type, ft(code, 4)))


def ims_transaction(code, terminal, user, uow, segments, call_type, length):
    fields = (fixed(code, 8) + fixed(terminal, 8) + fixed(user, 8) + uow + u8(segments) + u8(call_type) +
              struct.pack(">i", length))
    return _attachment(41, "IMS Transaction", fields, " tranCode=%s, terminalName=%s, userId=%s, unitOfWorkId=%s, "
                       "messageSegmentCount=%d, transactionCallType=%x, messageLength=%d" % (
                           ft(code, 8), ft(terminal, 8), ft(user, 8), hexs(fb(uow)),
                           segments, call_type, length))


def ims_execution(version, schedules, commits, klass, priority, call_type, psb, uow, code):
    fields = u32(schedules) + u32(commits) + u16(klass) + u8(priority) + u8(call_type) + fixed(psb, 8) + uow
    tail = (" psbName=%s, unitOfWorkId=%s, scheduleCount=%d, commitCount=%d, executionClass=%d, currentPriority=%d"
            % (ft(psb, 8), hexs(fb(uow)), schedules, commits, klass, priority))
    if version >= 63:
        fields += fixed(code, 8)
        tail += " transactionCallType=%x, tranCode=%s" % (call_type, ft(code, 8))
    return _attachment(42, "IMS Transaction Execution", fields, tail)


def dli_database(pcb, segment, level, procopt, db, status):
    fields = fixed(pcb, 8) + fixed(segment, 8) + fixed(level, 2) + fixed(procopt, 4) + fixed(db, 8) + fixed(status, 2)
    return _attachment(43, "DL/I", fields, " pcb=%s, segmentName=%s, segmentLevel=%s, procopt=%s, dbName=%s, "
                       "statusCode=%s" % (ft(pcb, 8), ft(segment, 8), ft(level, 2), ft(procopt, 4),
                                          ft(db, 8), ft(status, 2)))


def static_sql(version, line, section, verb, rdi, ccsid, program, binds):
    """program is ASCII text; with an ASCII or UTF-8 CCSID it is sent as ASCII, else in EBCDIC."""
    ascii_set = ccsid in (367, 1208, 1209)
    name = program.encode("latin-1") if ascii_set else ebcdic(program)
    fields = u32(line) + u32(section) + u32(len(binds)) + u32(verb)
    if version >= 60:
        fields += u64(rdi)
    fields += u16(ccsid) + short(name) + b"".join(b.data for b in binds)
    tail = (" srcProgramLine=%d, srcProgramSection=%d, numOfBindParams=%d, SQLVerb=%X, rdiTime=%d,modifiedRows=0, "
            "SQLProgramName=%s [%d]" % (line, section, len(binds), verb, rdi if version >= 60 else 0,
                                        trimmed(program), 37 if ascii_set else ccsid))
    tail += "".join(" %s [%d]" % (b.described, b.ccsid) for b in binds)
    return _attachment(1000, "Static Sql", fields, tail)


_E2A = [0] * 256
for _a, _e in enumerate(A2E):
    _E2A[_e] = _a
# The bytes several EBCDIC codes share (the table's non-inverse cells).
for _e, _a in ((0x15, 0x0A), (0x49, 0x5B), (0x4A, 0x21), (0x5A, 0x21), (0x9F, 0x5D), (0xAD, 0x5B), (0xBD, 0x5D)):
    _E2A[_e] = _a
