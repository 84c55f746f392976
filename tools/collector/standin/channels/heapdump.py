"""The heap-dump channel (104) after its handshake: one record after another, each a type byte
and its fields. Identifiers are int32 for a Java agent (technology 1), int64 for a .NET agent
(2) and absent for every other technology. Raw bytes the agent sends without a type byte
cannot be told apart from records and end the connection as unknown records.
"""

import hashlib

from ..wire import ProtocolError
from .dumps import RecordChannel, utf8

MAX_STRING_UNITS = 65535
TEXT_UNITS_SHOWN = 256


def _id(session):
    if session.technology == 1:
        return session.wire.int32()
    if session.technology == 2:
        return session.wire.int64()
    return None


def _start(ch, s, f, w):
    f.update(record="startDump", kind=s.wire.uint8(), a=s.wire.int64(), b=s.wire.int32())


def _end(ch, s, f, w):
    f.update(record="endDump", values=[s.wire.int64() for _ in range(5)])


def _abort(ch, s, f, w):
    f.update(record="abortDump", code=s.wire.int32())


def _statistics(ch, s, f, w):
    f.update(record="statisticsUpdate", value=s.wire.int32())


def _class(ch, s, f, w):
    f.update(record="classDump", classId=_id(s), superclassId=_id(s), flags=s.wire.uint8(),
             name=utf8(s, "class name", w))


def _class2(ch, s, f, w):
    f.update(record="classDump2", classId=_id(s), a=s.wire.int32(), text1=utf8(s, "text 1", w),
             text2=utf8(s, "text 2", w), text3=utf8(s, "text 3", w), b=s.wire.int32())


def _object(ch, s, f, w):
    f.update(record="objectDump", objectId=_id(s), classId=_id(s), size=s.wire.int32())


def _array(ch, s, f, w):
    f.update(record="objectArrayDump", arrayId=_id(s), elementClassId=_id(s), length=s.wire.int32())


def _reference(ch, s, f, w):
    f.update(record="objectReference", kind=s.wire.uint8(), fromId=_id(s), toId=_id(s),
             index=s.wire.int16())


def _root(ch, s, f, w):
    f.update(record="heapRoot", kind=s.wire.uint8(), objectId=_id(s))


def _stack(ch, s, f, w):
    f.update(record="stackReference", kind=s.wire.uint8(), objectId=_id(s), secondId=_id(s))


def _primitive(ch, s, f, w):
    f.update(record="primitiveArrayDump", id=_id(s), value=s.wire.int32(), text=utf8(s, "text", w))


def _string_value(ch, s, f, w):
    f.update(record="stringValue", stringId=_id(s))
    n = s.wire.int32()
    if n < 0 or n > MAX_STRING_UNITS:
        raise ProtocolError("string value of %d units outside 0..%d" % (n, MAX_STRING_UNITS))
    raw = s.wire.raw(2 * n)
    f.update(length=n, md5=hashlib.md5(raw).hexdigest())
    if n <= TEXT_UNITS_SHOWN:
        f["text"] = raw.decode("utf-16-be", errors="surrogatepass")


# Value widths of the primitive field value record by value type 1 .. 8 (boolean, byte, char,
# short, int, long, float, double), read as signed big-endian integers.
_FIELD_VALUE_WIDTHS = {1: 1, 2: 1, 3: 2, 4: 2, 5: 4, 6: 8, 7: 4, 8: 8}


def _field_value(ch, s, f, w):
    f.update(record="primitiveFieldValue", kind=s.wire.uint8(), objectId=s.wire.int32(),
             fieldIndex=s.wire.uint16(), valueType=s.wire.uint8())
    width = _FIELD_VALUE_WIDTHS.get(f["valueType"])
    if width is None:
        raise ProtocolError("primitive field value of type %d outside 1..8" % f["valueType"])
    f["value"] = int.from_bytes(s.wire.raw(width), "big", signed=True)


def _simple(ch, s, f, w):
    f.update(record="simpleRecord", text=utf8(s, "text", w), a=s.wire.int64(), b=s.wire.int32())


class HeapDumpChannel(RecordChannel):
    frame_name = "heapRecord"
    readers = {1: _start, 2: _end, 4: _abort, 5: _statistics, 9: _class, 32: _class2,
               10: _object, 12: _array, 11: _reference, 35: _root, 36: _stack, 13: _primitive,
               33: _string_value, 34: _field_value, 14: _simple}
