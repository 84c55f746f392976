"""The event channel (kind 102) after its handshake: a stream of event records.

A record is a 24-bit big-endian length (the whole record, these bytes included), the event type
byte, in sub-agent mode the 32-bit sub-agent id, and the type's payload. Sub-agent mode is on
when the agent's handshake properties, on this channel or an earlier one of the same agent, have
"agent.subtechtype" = "z" or "agent.type" = "master".

The bytes are recorded as `data` frames like on every other channel; besides, every record
becomes one `event` frame with its offset, length, type, event name and decoded fields. A record whose payload cannot be decoded (too short, a length that runs past its end)
becomes an `event` frame with `error` and the payload's hex; the framing itself is intact, so the
stream goes on. A record length below 4 cannot be framed and ends the connection (ProtocolError).

Field encodings (big-endian): u8, i16, i32, i64; zz32/zz64 zigzag base-128 varints, uv32 plain
base-128; "bytes" = u16 tag, i32 length (-1 null) and the bytes, decoded as {"tag", "text"};
cached strings = i16 id, or -1, i16 new id and a UTF-8 "bytes" record that defines it.
"""

import struct

from ..wire import CCSID_UTF16, CCSID_UTF16LE, CODECS, ProtocolError, text_of
from .generic import DATA_CHUNK, GenericChannel

HEADER = 4
START_ROOT_PATH, METHOD_ENTRY, END_PATH, PING, EVENT_SENDER_EOF = 38, 1, 40, 29, 64
METHOD_EXIT = 2
START_PATH, START_LINKED_ROOT_PATH = 39, 42
# The records that start a path.
PATH_STARTS = (START_ROOT_PATH, START_PATH, START_LINKED_ROOT_PATH)
# What counting decodes: the pings and the end of the stream (recorded), the paths' tags.
COUNTED_DECODED = PATH_STARTS + (METHOD_ENTRY, END_PATH, PING, EVENT_SENDER_EOF)
# What a slow collector (the channel rule `readPause`) reads at a time.
SLOW_CHUNK = 4096
MAX_RECORD = 0xFFFFFF
NO_ID = -1

EVENT_NAMES = {
    1: "MethodEntry", 2: "MethodExit", 3: "MethodException", 20: "Log", 27: "Exception",
    28: "ExceptionWithErrorType", 29: "Ping", 36: "InsertLink", 37: "InsertAsyncLink",
    38: "StartRootPath", 39: "StartPath", 40: "EndPath", 42: "StartLinkedRootPath",
    48: "HostMetric", 49: "OSMetric", 50: "ProcessMetric", 51: "DeadManSwitch",
    54: "PerformanceCounter", 55: "RuntimeSuspension", 61: "BufferStatistics",
    62: "TransformationStatistics", 64: "EventSenderEOF", 65: "Sampling", 66: "MethodId",
    67: "SamplingStatistics", 68: "ConnectionPool", 69: "ThreadInfo", 70: "AmbientSampling",
    71: "RuntimeSuspensionStatistics", 72: "InsertCustomLink", 76: "AgentError",
    77: "UnregisterSubAgent", 79: "SubAgentStatistics", 80: "WebserverMetrics", 82: "DBStatementAggregate",
    83: "CompilationTime", 84: "CloudDetected", 87: "RegisterSubAgent", 94: "Metrics",
    63: "EndUserAction", 74: "EndUserMobileAction",
}

# Captured-value types and the encoding of the value that follows the type byte.
CAPTURED_BYTE = (1, 2, 19)
CAPTURED_SHORT = (3, 8)
CAPTURED_TEXT = 17


class EventDecodeError(Exception):
    """A payload that does not match its type's layout; the record is reported, not decoded."""


class CachedStrings:
    """The collector's side of the agent's string id cache: ids defined on the stream."""

    def __init__(self):
        self.table = {}

    def clear(self):
        self.table.clear()

    def read(self, reader, warnings):
        ident = reader.i16()
        if ident == NO_ID:
            ident = reader.i16()
            if ident < 0:
                raise EventDecodeError("cached string defined with id %d" % ident)
            tag, raw = reader.bytes_raw()
            text = text_of(raw)
            if tag != 1209:
                warnings.append("cached string %d tagged %d" % (ident, tag))
            self.table[ident] = text
            return {"id": ident, "defined": True, "text": text}
        if ident not in self.table:
            warnings.append("cached string id %d used before its definition" % ident)
        return {"id": ident, "defined": False, "text": self.table.get(ident)}


class Reader:
    """Bounds-checked reads over one record's payload."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def remaining(self):
        return len(self.data) - self.pos

    def take(self, n, what="field"):
        if n < 0 or n > self.remaining():
            raise EventDecodeError("%s of %d bytes at offset %d runs past the record (%d left)" % (
                what, n, self.pos, self.remaining()))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def _unpack(self, fmt, size):
        return struct.unpack(fmt, self.take(size))[0]

    def u8(self):
        return self._unpack(">B", 1)

    def i16(self):
        return self._unpack(">h", 2)

    def i32(self):
        return self._unpack(">i", 4)

    def u32(self):
        return self._unpack(">I", 4)

    def i64(self):
        return self._unpack(">q", 8)

    def f64(self):
        return self._unpack(">d", 8)

    def f32(self):
        return self._unpack(">f", 4)

    def uvarint(self, max_bytes):
        value = 0
        for i in range(max_bytes):
            b = self.u8()
            value |= (b & 0x7F) << (7 * i)
            if not b & 0x80:
                return value
        raise EventDecodeError("varint longer than %d bytes" % max_bytes)

    def uv32(self):
        return self.uvarint(5) & 0xFFFFFFFF

    def zz32(self):
        v = self.uvarint(5) & 0xFFFFFFFF
        return (v >> 1) ^ -(v & 1)

    def zz64(self):
        v = self.uvarint(10) & 0xFFFFFFFFFFFFFFFF
        return (v >> 1) ^ -(v & 1)

    def bytes_raw(self):
        tag = self._unpack(">H", 2)
        length = self.i32()
        if length == -1:
            return tag, None
        if length < 0:
            raise EventDecodeError("text length %d" % length)
        return tag, self.take(length, "text")

    def text(self):
        tag, raw = self.bytes_raw()
        if tag in (CCSID_UTF16, CCSID_UTF16LE) and raw is not None:
            try:
                return {"tag": tag, "text": raw.decode(CODECS[tag])}
            except UnicodeDecodeError:
                pass
        return {"tag": tag, "text": text_of(raw)}

    def sized_raw(self):
        """i32 length and that many raw bytes, as hex."""
        return self.take(self.i32(), "raw block").hex()


def captured_value(r):
    kind = r.u8()
    out = {"type": kind}
    if kind in CAPTURED_BYTE:
        out["value"] = r.u8()
    elif kind in CAPTURED_SHORT:
        out["value"] = r.i16()
    elif kind == 4:
        out["value"] = r.f64()
    elif kind == 5:
        out["value"] = r.f32()
    elif kind == 6:
        out["value"] = r.i32()
    elif kind == 7:
        out["value"] = r.i64()
    elif kind == CAPTURED_TEXT:
        out.update(r.text())
    return out


def _count(r, n, least, what):
    """n, checked against what the rest of the record can hold at least bytes per item."""
    if n < 0 or n * least > r.remaining():
        raise EventDecodeError("%s count %d for %d bytes" % (what, n, r.remaining()))
    return n


def _text(r):
    return r.text()["text"]


def _pairs(r, marker):
    pairs = []
    for _ in range(_count(r, r.i32(), 16 if marker else 12, "pair")):
        key = _text(r)
        if marker:
            r.i32()
        pairs.append([key, _text(r)])
    return pairs


def att_web_request_entry(r):
    r.u8()
    texts = [None] * 7
    texts[2] = _text(r)
    r.i32()
    texts[5] = _text(r)
    r.i32()
    texts[0] = _text(r)
    texts[1] = _text(r)
    texts[3] = _text(r)
    out = {"texts": texts, "flag": r.u8(), "numbers": [r.i32(), r.i32()]}
    out["requestPairs"] = _pairs(r, True)
    r.i32()
    out["extraPairs"] = _pairs(r, False)
    texts[6] = _text(r)
    return out


def att_web_request_exit(r):
    out = {"status": r.i32(), "numbers": [r.i32(), r.i32()]}
    out["firstPairs"] = _pairs(r, True)
    out["secondPairs"] = _pairs(r, True)
    _text(r)
    _text(r)
    out["extraPairs"] = _pairs(r, False)
    return out


def att_messaging_node(r):
    out = {"texts": [_text(r)]}
    out["nodeKind"] = r.u8()
    out["number"] = r.i64()
    out["flag"] = r.u8()
    out["texts"].append(_text(r))
    if out["nodeKind"] == 8:
        out["texts"].append(_text(r))
    return out


def att_sql_node(r):
    out = {"number": r.i32()}
    r.i32()
    out["statement"] = r.text()
    n = r.i32()
    named = n > 0
    values = []
    for _ in range(_count(r, abs(n), 12 if named else 6, "value")):
        name = _text(r) if named else None
        values.append([name, _text(r)] if named else _text(r))
    out["values"] = values
    return out


def att_test_node(r):
    out = {"optional": _text(r) if r.u8() else None, "first": _text(r)}
    _text(r)
    out["second"] = _text(r)
    out["testRunId"] = _text(r)
    return out


def att_connection_pool(r):
    pool = r.i32()
    if pool == 0:
        return {"poolId": 0}
    out = {"poolId": abs(pool), "value": r.i32()}
    if pool < 0:
        out["block"] = r.text()
    return out


def att_client_web_request(r):
    r.i32()
    texts = [_text(r), _text(r)]
    r.i32()
    texts.append(_text(r))
    return {"texts": texts, "number": r.i32()}


def att_eu_web_request(r):
    """The web-server master's end-user-monitoring data of a request."""
    return {"texts": [_text(r), _text(r), _text(r)], "values": [r.i32(), r.i32()], "flag": r.u8()}


def att_application(r):
    return {"application": _text(r)}


def att_eu_mobile_web_request(r):
    return {"taggingHeader": _text(r)}


def _unit_of_work(r):
    return r.take(r.i16() & 0xFFFF, "unit of work").decode("latin-1")


def att_cics_transaction(r):
    """A mainframe CICS transaction: its code, call type, system id, task and unit of work."""
    return {"tranCode": _text(r), "callType": r.u8(), "systemId": _text(r), "taskId": r.i32(),
            "unitOfWork": "%016X" % (r.i64() & 0xFFFFFFFFFFFFFFFF)}


def att_ims_transaction(r):
    return {"tranCode": _text(r), "callType": r.u8(), "terminal": _text(r), "userId": _text(r),
            "unitOfWork": _unit_of_work(r), "segments": r.u8(), "messageLength": r.i32()}


def att_ims_execution(r):
    return {"tranCode": _text(r), "callType": r.u8(), "schedules": r.i32(), "commits": r.i32(),
            "executionClass": r.i16(), "priority": r.u8(), "psb": _text(r), "unitOfWork": _unit_of_work(r)}


def att_dli_database(r):
    names = ("pcb", "segment", "level", "procopt", "database", "status")
    return dict((name, _text(r)) for name in names)


ATTACHMENTS = {
    0: ("WebRequestEntry", att_web_request_entry), 1: ("WebRequestExit", att_web_request_exit),
    4: ("MessagingNodeExit", att_messaging_node), 12: ("SQLNode", att_sql_node),
    21: ("EuWebRequest", att_eu_web_request), 22: ("TestNode", att_test_node),
    24: ("ConnectionPool", att_connection_pool), 25: ("Application", att_application),
    26: ("EuMobileWebRequest", att_eu_mobile_web_request), 27: ("CicsTransaction", att_cics_transaction),
    28: ("ClientWebRequest", att_client_web_request), 41: ("ImsTransaction", att_ims_transaction),
    42: ("ImsTransactionExecution", att_ims_execution), 43: ("DliDatabase", att_dli_database),
}


def attachment_set(r, out):
    """The mask, then each attachment's fields in the order of its kind's bit. A kind without a
    decoder, or fields that do not decode, leave the rest as hex under "attachments"."""
    low = r.u32()
    if low & 0x80000000:
        mask = (low & 0x7FFFFFFF) | (r.u32() << 32)
    else:
        mask = low
    out["attachmentKinds"] = [k for k in range(64) if mask >> k & 1]
    if not mask:
        return
    decoded = []
    for kind in out["attachmentKinds"]:
        if kind not in ATTACHMENTS:
            break
        start = r.pos
        name, decoder = ATTACHMENTS[kind]
        try:
            fields = decoder(r)
        except EventDecodeError:
            r.pos = start
            break
        fields.update({"kind": kind, "name": name})
        decoded.append(fields)
    if decoded:
        out["decodedAttachments"] = decoded
    if r.remaining():
        out["attachments"] = r.take(r.remaining()).hex()


def method_entry(r, out, ctx):
    out["methodId"] = r.i64()
    out["serialNo"] = r.i32()
    out["tickCount"] = r.i64()
    out["cpuTime"] = r.i64()
    bits = r.uv32()
    out["argumentsBitSet"] = bits
    out["arguments"] = [captured_value(r) for _ in range(bin(bits).count("1"))]
    out["tagId"] = r.i32()
    out["tagHopCount"] = r.i32()
    attachment_set(r, out)


def method_exit(r, out, ctx):
    out["serialNo"] = r.i32()
    out["tickCount"] = r.i64()
    out["cpuTime"] = r.i64()
    out["result"] = captured_value(r)
    out["tagHopCount"] = r.i32()
    attachment_set(r, out)


def log_event(r, out, ctx):
    out["methodId"] = r.i64()
    out["tickCount"] = r.i64()
    r.i32()
    out["message"] = r.text()
    r.i32()
    out["loggerName"] = r.text()
    out["level"] = r.i32()
    out["tagId"] = r.i32()
    out["serialNo"] = r.i32()


def exception(r, out, ctx):
    out["methodId"] = r.i64()
    out["tickCount"] = r.i64()
    out["message"] = r.text()
    out["className"] = r.text()
    count = r.i32()
    if count < 0:
        raise EventDecodeError("frame count %d" % count)
    frames = []
    for _ in range(count):
        frames.append({"texts": [r.text() for _ in range(3)], "number": r.i32()})
    out["frames"] = frames
    out["tagId"] = r.i32()
    out["tagHopCount"] = r.i32()


def exception_with_error_type(r, out, ctx):
    exception(r, out, ctx)
    out["errorType"] = r.i32()


def insert_link(r, out, ctx):
    out["tagId"] = r.i32()
    out["entryTagHopCount"] = r.i32()
    out["exitTagHopCount"] = r.i32()
    out["taggingSensorId"] = r.u8()
    out["tickCount"] = r.i64()


def insert_custom_link(r, out, ctx):
    insert_link(r, out, ctx)
    out["linkType"] = r.i32()
    out["customTag"] = r.sized_raw()


def start_root_path(r, out, ctx):
    out["kind"] = r.u8()
    out["tagId"] = r.i32()
    out["value"] = r.i32()
    out["tagInfo"] = r.text()
    out["text"] = r.text()
    out["tickCount"] = r.i64()
    cross = [r.i32()]
    if cross[0] != -1:
        cross += [r.i32() for _ in range(3)]
    out["cross"] = cross
    kind = r.u8()
    if kind == 0:
        out["customTag"] = None
    elif kind == 1:
        out["customTag"] = r.text()
    elif kind == 2:
        out["customTag"] = {"raw": r.sized_raw()}
    else:
        raise EventDecodeError("custom tag kind %d" % kind)


def start_path(r, out, ctx):
    for name in ("tagId", "prevAgentId", "prevTagId", "prevTagHopCount", "rootAgentId",
                 "rootTagId"):
        out[name] = r.i32()
    out["originCode"] = r.u8()
    out["threadId"] = r.i32()
    out["text"] = r.text()
    out["tickCount"] = r.i64()
    length = r.i32()
    out["customTag"] = r.take(length, "custom tag").hex() if length > 0 else ""


def end_path(r, out, ctx):
    out["tagId"] = r.i32()
    out["skippedEvents"] = r.i32()
    out["flags"] = r.i32()


def runtime_suspension(r, out, ctx):
    out["start"] = r.i64()
    out["end"] = r.i64()
    out["reason"] = r.u8()


def nothing(r, out, ctx):
    pass


def sampling(r, out, ctx):
    out["threadId"] = r.i32()
    out["threadState"] = r.u8()
    out["timeStamp"] = r.i64()
    out["firstFrame"] = r.i16()
    count = r.i16()
    out["methodIndices"] = [r.zz32() for _ in range(max(count, 0))]


def ambient_sampling(r, out, ctx):
    sampling(r, out, ctx)
    out["value"] = r.zz32()


def method_id(r, out, ctx):
    out["methodId"] = r.i32()
    out["modifiers"] = r.i32()
    out["methodName"] = r.text()
    out["signature"] = r.text()
    out["className"] = r.text()


def connection_pool(r, out, ctx):
    zero = r.i32()
    if zero != 0:
        ctx["warnings"].append("leading word %d, expected 0" % zero)
    out["poolId"] = r.i32()
    out["kind"] = r.i32()
    out["texts"] = [r.text() for _ in range(6)]
    out["number"] = r.i32()
    out["lastText"] = r.text()


def thread_info(r, out, ctx):
    out["threadId"] = r.i32()
    out["threadName"] = r.text()
    out["threadGroupName"] = r.text()


def agent_error(r, out, ctx):
    out["status"] = r.i32()
    out["level"] = r.i32()
    out["message"] = r.text()


def webserver_metrics(r, out, ctx):
    out["firstLongs"] = [r.i64() for _ in range(4)]
    out["firstInts"] = [r.i32() for _ in range(5)]
    out["secondLongs"] = [r.i64() for _ in range(2)]
    out["secondInts"] = [r.i32() for _ in range(7)]


def db_statement_aggregate(r, out, ctx):
    """The list lengths are not on the wire; the blocks run while their kinds fit the rest."""
    out["tagId"] = r.i32()
    out["sequenceNumber"] = r.i32()
    r.i32()
    out["statement"] = r.text()
    out["poolId"] = r.i32()
    out["kind"] = r.u8()
    r.u8()
    # Without the counts the two lists cannot be told apart; keep their bytes.
    out["lists"] = r.take(r.remaining()).hex()


def compilation_time(r, out, ctx):
    out["value"] = r.i32()
    out["longs"] = [r.i64() for _ in range(3)]
    out["text"] = r.text()


def cloud_detected(r, out, ctx):
    out["cloud"] = r.text()


def register_sub_agent(r, out, ctx):
    count = r.i32()
    if count < 0 or count * 12 > r.remaining():
        raise EventDecodeError("pair count %d for %d bytes" % (count, r.remaining()))
    out["properties"] = [[text_of(r.bytes_raw()[1]), text_of(r.bytes_raw()[1])]
                         for _ in range(count)]


def end_user_action(r, out, ctx):
    """A beacon the web-server master reports: texts, latency, tick count and the post body."""
    for key in ("query", "sessionCookie", "userAgent", "remoteAddress", "applicationName", "referer"):
        out[key] = _text(r)
    out["latency"] = r.i32()
    out["tickCount"] = r.i64()
    out["postBody"] = r.sized_raw()


def end_user_mobile_action(r, out, ctx):
    """A mobile beacon: texts, tick count, the crash-report state and, above 0, the report."""
    for key in ("url", "query", "applicationName", "remoteAddress"):
        out[key] = _text(r)
    out["tickCount"] = r.i64()
    out["crashReportState"] = r.i32()
    if out["crashReportState"] > 0:
        out["crashReport"] = r.sized_raw()


def metrics(r, out, ctx):
    out["flag"] = r.u8()
    count = r.i32()
    if count < 0 or count * 12 > r.remaining():
        raise EventDecodeError("entry count %d for %d bytes" % (count, r.remaining()))
    out["metrics"] = [[r.i32(), r.i64()] for _ in range(count)]


def _or_text(r, ctx, value, marker):
    """value, or {"error": cached string} when value is the marker that a text follows."""
    if value == marker:
        return {"error": ctx["strings"].read(r, ctx["warnings"])}
    return value


def _list_or_text(r, ctx, element):
    count = r.i16()
    if count == -1:
        return {"error": ctx["strings"].read(r, ctx["warnings"])}
    if count < 0:
        raise EventDecodeError("element count %d" % count)
    return [element(r, ctx) for _ in range(count)]


def _disk_io(r):
    return {"diskNumber": r.i64(), "bytesWritten": r.i64(), "bytesRead": r.i64(),
            "writeOperations": r.i64(), "readOperations": r.i64()}


def _host_interface(r, ctx):
    return {"name": ctx["strings"].read(r, ctx["warnings"]),
            "speed": _or_text(r, ctx, r.i64(), -1),
            "received": _or_text(r, ctx, r.i64(), -1),
            "transmitted": _or_text(r, ctx, r.i64(), -1)}


def _host_disk(r, ctx):
    out = {"name": ctx["strings"].read(r, ctx["warnings"]),
           "fileSystemType": ctx["strings"].read(r, ctx["warnings"]),
           "total": _or_text(r, ctx, r.i64(), -1),
           "available": _or_text(r, ctx, r.i64(), -1),
           "used": _or_text(r, ctx, r.i64(), -1)}
    first = r.i64()
    if first == -1:
        out["io"] = {"error": ctx["strings"].read(r, ctx["warnings"])}
    else:
        out["io"] = {"diskNumber": first, "bytesWritten": r.i64(), "bytesRead": r.i64(),
                     "writeOperations": r.i64(), "readOperations": r.i64()}
    return out


def host_metric(r, out, ctx):
    """Each group is its values or {"error": text} (the value -1 / -1.0 marks a text)."""
    out["timeStamp"] = r.i64()
    out["cpuLoad"] = _or_text(r, ctx, r.f32(), -1.0)
    system = r.f32()
    if system == -1.0:
        out["cpuUsage"] = {"error": ctx["strings"].read(r, ctx["warnings"])}
    else:
        out["cpuUsage"] = {"system": system, "user": r.f32(), "idle": r.f32(), "wait": r.f32()}
    for group in ("memory", "swap"):
        total = r.i64()
        if total == -1:
            out[group] = {"error": ctx["strings"].read(r, ctx["warnings"])}
        else:
            out[group] = {"total": total, "available": r.i64(), "used": r.i64()}
    out["pageFaults"] = _or_text(r, ctx, r.i64(), -1)
    out["networkInterfaces"] = _list_or_text(r, ctx, _host_interface)
    out["disks"] = _list_or_text(r, ctx, _host_disk)
    out["physicalDisks"] = _list_or_text(r, ctx, lambda r, ctx: _disk_io(r))


DECODERS = {
    1: method_entry, 2: method_exit, 3: method_exit, 20: log_event, 27: exception,
    28: exception_with_error_type, 36: insert_link, 37: insert_link, 38: start_root_path,
    39: start_path, 40: end_path, 42: start_path, 48: host_metric, 55: runtime_suspension, 64: nothing,
    65: sampling, 66: method_id, 68: connection_pool, 69: thread_info, 70: ambient_sampling,
    72: insert_custom_link, 76: agent_error, 77: nothing, 80: webserver_metrics,
    82: db_statement_aggregate, 83: compilation_time, 84: cloud_detected,
    87: register_sub_agent, 94: metrics, 63: end_user_action, 74: end_user_mobile_action,
}


# Widths of the OS metric measures by bit number; the values follow in bit order.
OS_MEASURE_INT = (2, 8, 9, 13, 14, 17)
OS_MEASURE_NONE = (15, 16)


def os_metric(r, out, ctx):
    """Values of bits that are marked but did not fit are listed under "unfitted"."""
    out["timeStamp"] = r.i64()
    bits = r.i32()
    if bits < 0 or (bits + 7) // 8 > r.remaining():
        raise EventDecodeError("delivered set of %d bits for %d bytes" % (bits, r.remaining()))
    raw = r.take((bits + 7) // 8, "delivered set")
    delivered = [n for n in range(bits) if raw[n // 8] & (1 << (n % 8))]
    out["bits"] = bits
    out["delivered"] = delivered
    values, unfitted = [], []
    for n in delivered:
        if n in OS_MEASURE_NONE:
            ctx["warnings"].append("reserved measure %d delivered" % n)
            continue
        width = 4 if n in OS_MEASURE_INT else 8
        if r.remaining() < width:
            unfitted.append(n)
            continue
        values.append([n, r.i32() if width == 4 else r.i64()])
    out["values"] = values
    if unfitted:
        out["unfitted"] = unfitted


def process_metric(r, out, ctx):
    def cached():
        return ctx["strings"].read(r, ctx["warnings"])["text"]

    out["timeStamp"] = r.i64()
    out["pattern"] = cached()
    count = r.i32()
    out["count"] = count
    if count == -1:
        out["processError"] = cached()
        return
    if count < 0 or count * 11 > r.remaining():
        raise EventDecodeError("process count %d for %d bytes" % (count, r.remaining()))
    processes = []
    for _ in range(count):
        entry = {"pid": r.i32()}
        matched = r._unpack(">H", 2)
        entry["matched"] = [cached() for _ in range(matched)]
        entry["name"] = cached()
        entry["commandLine"] = cached()
        entry["state"] = r.u8()
        processes.append(entry)
    out["processes"] = processes


def dead_man_switch(r, out, ctx):
    out["timeStamp"] = r.i64()
    out["recovery"] = r.u8() != 0
    out["silence"] = r.i64()
    out["stuckCount"] = r.i32()


def performance_counter(r, out, ctx):
    out["timeStamp"] = r.i64()
    out["generation"] = r.i64()
    values = []
    for _ in range(_count(r, r.i32(), 13, "counter value")):
        entry = {"runtimeId": r.i32()}
        kind = r.u8()
        if kind != 11:
            raise EventDecodeError("counter value type %d" % kind)
        entry["value"] = r.i64()
        values.append(entry)
    out["values"] = values


def buffer_statistics(r, out, ctx):
    out["count"] = r.i64()
    out["total"] = r.i64()
    out["minimum"] = r.i64()
    out["maximum"] = r.i64()


def ping(r, out, ctx):
    # The raw payload stays beside the fields so that byte-level checks can read it.
    out["payload"] = bytes(r.data[r.pos:]).hex()
    out["timeStamp"] = r.i64()
    out["discardedEvents"] = r.i32()
    out["skippedChainletEvents"] = r.i32()
    ends = []
    while True:
        more = r.u8()
        if more == 0:
            break
        if more != 1:
            raise EventDecodeError("chainlet list marker %d" % more)
        ends.append({"tagId": r.i32(), "skippedEvents": r.i32()})
    out["skippedEnds"] = ends


def sampling_statistics(r, out, ctx):
    out["value"] = r.zz64()
    out["counters"] = [{"count": r.zz64(), "minimum": r.zz64(), "maximum": r.zz64(), "total": r.zz64()}
                       for _ in range(5)]


def sub_agent_statistics(r, out, ctx):
    counters = []
    for _ in range(_count(r, r.zz32(), 2, "counter")):
        counter = {"id": r.zz32(), "count": r.zz64()}
        if counter["count"] >= 1:
            counter.update({"total": r.zz64(), "minimum": r.zz64(), "maximum": r.zz64()})
        counters.append(counter)
    out["counters"] = counters


DECODERS.update({29: ping, 79: sub_agent_statistics, 49: os_metric, 50: process_metric, 51: dead_man_switch,
                 54: performance_counter, 61: buffer_statistics, 67: sampling_statistics})

def decode_record(record, subagent=False, strings=None):
    """One whole record (header included) as a dict; never raises for a bad payload."""
    length = int.from_bytes(record[0:3], "big")
    kind = record[3]
    out = {"type": kind, "event": EVENT_NAMES.get(kind, "unknown")}
    if length != len(record):
        out["warnings"] = ["header length %d, record %d bytes" % (length, len(record))]
    reader = Reader(record[HEADER:])
    ctx = {"warnings": out.setdefault("warnings", []),
           "strings": strings if strings is not None else CachedStrings()}
    try:
        if subagent:
            out["subAgentId"] = reader.i32()
        decoder = DECODERS.get(kind)
        if decoder is None:
            out["payload"] = reader.take(reader.remaining()).hex()
        else:
            decoder(reader, out, ctx)
            if reader.remaining():
                ctx["warnings"].append("%d bytes after the payload" % reader.remaining())
    except EventDecodeError as e:
        out["error"] = str(e)
        out["payload"] = record[HEADER:].hex()
    if not out["warnings"]:
        del out["warnings"]
    return out


def split_records(data):
    """The records of a byte string holding whole records; raises ProtocolError on bad framing."""
    pos = 0
    while pos < len(data):
        if len(data) - pos < HEADER:
            raise ProtocolError("%d bytes left, too few for a record header" % (len(data) - pos))
        length = int.from_bytes(data[pos:pos + 3], "big")
        if length < HEADER or pos + length > len(data):
            raise ProtocolError("record at offset %d has length %d (%d bytes left)" % (
                pos, length, len(data) - pos))
        yield pos, data[pos:pos + length]
        pos += length


# Where the tag id of a path event stands in its payload (after the sub-agent id, if any): a path
# start's after its kind byte, an end's first, a method entry's after its fixed fields and an
# empty argument set (one zero byte; the counting loop reads entries itself).
_START_TAG_AT = 1
_END_TAG_AT = 0
_ENTRY_BITS_AT = 28


def path_tag(data, at, length, kind, subagent):
    """The tag id of the path start or end whose record starts at `at`, read in place; None for
    any other record or one too short for it (the caller decodes those whole). The counting
    collector reads every path event's tag, so it must not decode each record to find it."""
    base = at + HEADER + (4 if subagent else 0)
    if kind == START_ROOT_PATH:
        offset = base + _START_TAG_AT
    elif kind == START_PATH or kind == START_LINKED_ROOT_PATH:
        offset = base
    elif kind == END_PATH:
        offset = base + _END_TAG_AT
    else:
        return None
    if offset + 4 > at + length:
        return None
    return int.from_bytes(data[offset:offset + 4], "big", signed=True)


# Widths of the captured values after their type byte; a text is a tag, a length and its bytes.
_CAPTURED_WIDTH = {1: 1, 2: 1, 19: 1, 3: 2, 8: 2, 4: 8, 5: 4, 6: 4, 7: 8}
_ONES = [bin(i).count("1") for i in range(128)]


def entry_tag(data, at, length, subagent):
    """The tag id of the method entry whose record starts at `at`, its captured arguments skipped
    in place; None for a record too short or with an argument the counting loop cannot skip (the
    caller decodes those whole). A captured call's entry carries its arguments, so decoding each
    would make the counting collector fall behind the agents it counts."""
    pos = at + HEADER + (4 if subagent else 0) + _ENTRY_BITS_AT
    end = at + length
    if pos >= end:
        return None
    bits = data[pos]
    pos += 1
    if bits & 0x80:
        bits &= 0x7F
        for shift in range(7, 35, 7):
            if pos >= end:
                return None
            b = data[pos]
            pos += 1
            bits |= (b & 0x7F) << shift
            if not b & 0x80:
                break
        else:
            return None
    for _ in range(_ONES[bits] if bits < 128 else bin(bits & 0xFFFFFFFF).count("1")):
        if pos >= end:
            return None
        kind = data[pos]
        pos += 1
        if kind == CAPTURED_TEXT:
            if pos + 6 > end:
                return None
            size = int.from_bytes(data[pos + 2:pos + 6], "big", signed=True)
            pos += 6
            if size > 0:
                pos += size
            elif size != -1 and size != 0:
                return None
        else:
            pos += _CAPTURED_WIDTH.get(kind, 0)
    if pos + 4 > end:
        return None
    return int.from_bytes(data[pos:pos + 4], "big", signed=True)


def is_subagent_mode(pairs):
    props = {k: v for k, v in pairs}
    return props.get("agent.subtechtype") == "z" or props.get("agent.type") == "master"


class EventChannel(GenericChannel):
    def __init__(self):
        self.subagent = False
        self.strings = CachedStrings()

    def read_properties(self, session):
        from ..session import agent_properties
        pairs = super().read_properties(session)
        # The agent may announce its kind on another channel (the instrumentation channel).
        self.subagent = is_subagent_mode(pairs) or is_subagent_mode(agent_properties(session))
        return pairs

    def serve(self, session):
        """Records the agent's bytes as `data` frames, as every channel does, and decodes each
        record as soon as it is complete; counts the records per event name in the summary.
        With the script's `count_events` (option --count-events) the records are only framed and
        counted, neither recorded nor decoded: a collector that keeps up with a loaded server. Only
        pings and the end of the stream are decoded and recorded, and path starts, entries and ends
        looked at for their tag; when the connection ends an `eventCounts` frame gives the records
        per event name and the paths whose entries or end came without their start."""
        if getattr(session.script, "count_events", False):
            return self._count(session)
        received = 0
        decoded = 0
        records = 0
        pending = bytearray()
        counts = session.summary.setdefault("events", {})
        pause = session.rule.get("readPause")
        # The collector goes away in the middle of the stream once it has that many records.
        close_after = session.rule.get("closeAfterRecords")
        cut = False
        while True:
            if close_after is not None and records >= close_after and not cut:
                cut = True
                data = session.stream.cut_off()
            elif cut:
                session.emit({"frame": "close", "by": "collector", "records": records,
                              "partial": len(pending)})
                from ..session import EndSession
                raise EndSession("closed by the collector after %d records" % records)
            elif pause:
                # A slow collector: a small read, then a pause.
                session.sleep(pause)
                data = session.stream.read_some(SLOW_CHUNK)
            else:
                data = session.stream.read_some(DATA_CHUNK)
            session.emit({"frame": "data", "offset": received, "length": len(data),
                          "hex": data.hex()})
            received += len(data)
            session.summary["dataBytes"] = received
            pending += data
            while len(pending) >= HEADER:
                length = int.from_bytes(pending[0:3], "big")
                if length < HEADER:
                    raise ProtocolError("event record at offset %d has length %d" % (
                        decoded, length))
                if len(pending) < length:
                    break
                record = bytes(pending[:length])
                del pending[:length]
                frame = {"frame": "event", "offset": decoded, "length": length}
                frame.update(decode_record(record, self.subagent, self.strings))
                session.emit(frame)
                decoded += length
                records += 1
                counts[frame["event"]] = counts.get(frame["event"], 0) + 1

    def _count(self, session):
        received = 0
        pending = b""
        by_type = [0] * 256
        counts = session.summary.setdefault("events", {})
        session.summary["countedOnly"] = True
        started = set()
        without_start = set()
        # Paths started and not yet ended, for the paths that never end.
        open_paths = set()
        pause = session.rule.get("readPause")
        subagent = self.subagent
        # Hot loop: a loaded server's agent sends about a million records a second, so the
        # common records (entries, exits, path ends) are counted and their tags read in place.
        entry_bits = HEADER + (4 if subagent else 0) + _ENTRY_BITS_AT
        from_bytes = int.from_bytes
        try:
            while True:
                if pause:
                    session.sleep(pause)
                    data = pending + session.stream.read_some(SLOW_CHUNK)
                else:
                    data = pending + session.stream.read_some(DATA_CHUNK)
                received += len(data) - len(pending)
                session.summary["dataBytes"] = received
                at, end = 0, len(data)
                while at + HEADER <= end:
                    length = (data[at] << 16) | (data[at + 1] << 8) | data[at + 2]
                    if length < HEADER:
                        raise ProtocolError("event record at offset %d has length %d" % (
                            received - end + at, length))
                    if at + length > end:
                        break
                    kind = data[at + 3]
                    by_type[kind] += 1
                    if kind == METHOD_EXIT:
                        pass
                    elif kind == METHOD_ENTRY and length >= entry_bits + 5 and data[at + entry_bits] == 0:
                        tag = from_bytes(data[at + entry_bits + 1:at + entry_bits + 5], "big", signed=True)
                        if tag not in started:
                            without_start.add(tag)
                    elif kind == METHOD_ENTRY and (tag := entry_tag(data, at, length, subagent)) is not None:
                        if tag not in started:
                            without_start.add(tag)
                    elif kind in COUNTED_DECODED:
                        tag = path_tag(data, at, length, kind, subagent)
                        if tag is None and kind != PING and kind != EVENT_SENDER_EOF:
                            tag = decode_record(bytes(data[at:at + length]), subagent,
                                                self.strings).get("tagId")
                        if kind in PATH_STARTS:
                            started.add(tag)
                            open_paths.add(tag)
                        elif kind in (METHOD_ENTRY, END_PATH):
                            if tag not in started:
                                without_start.add(tag)
                            if kind == END_PATH:
                                open_paths.discard(tag)
                        else:
                            frame = decode_record(bytes(data[at:at + length]), subagent,
                                                  self.strings)
                            event = {"frame": "event", "offset": received - end + at, "length": length}
                            event.update(frame)
                            session.emit(event)
                    at += length
                pending = data[at:]
        finally:
            named = {}
            for kind, n in enumerate(by_type):
                if n == 0:
                    continue
                name = EVENT_NAMES.get(kind, "type%d" % kind)
                counts[name] = counts.get(name, 0) + n
                named[name] = n
            session.emit({"frame": "eventCounts", "events": named, "pathsWithoutStart": len(without_start),
                          "pathsWithoutEnd": len(open_paths)})
