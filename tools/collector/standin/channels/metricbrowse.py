"""The metric-browse channel (108) after its handshake.

Records: 1 start (two int32), 2 end, 3 cancel (reason byte), 6 object description (object
name; int32 counter count, each counter's name, its value as a UTF-8 string or int16 -1 when
empty, and an int64 number; int32 instance count and the instance names). Raw bytes sent
without a type byte end the connection as unknown records.
"""

import struct

from .dumps import RecordChannel, utf8

MAX_NAMES = 65536


def _start(ch, s, f, w):
    f.update(record="startBrowse", a=s.wire.int32(), b=s.wire.int32())


def _end(ch, s, f, w):
    f.update(record="endBrowse")


def _cancel(ch, s, f, w):
    f.update(record="cancelBrowse", reason=s.wire.uint8())


def _value(s, what, warnings):
    head = s.wire.raw(2)
    if head == b"\xff\xff":
        return None
    tag = struct.unpack(">H", head)[0]
    if tag != 1209:
        warnings.append("%s tagged %d, expected 1209" % (what, tag))
    length = s.wire.int32()
    if length == -1:
        return None
    if length < 0 or length > 32767:
        from ..wire import ProtocolError
        raise ProtocolError("%s: string length %d outside 0..32767" % (what, length))
    return s.text(s.wire.raw(length))


def _object(ch, s, f, w):
    f.update(record="objectDescription", object=utf8(s, "object name", w))
    counters = []
    for i in range(s.wire.count("counter names", MAX_NAMES)):
        name = utf8(s, "counter %d name" % i, w)
        value = _value(s, "counter %d value" % i, w)
        counters.append({"name": name, "value": value, "number": s.wire.int64()})
    f["counters"] = counters
    f["instances"] = [utf8(s, "instance %d" % i, w)
                      for i in range(s.wire.count("instance names", MAX_NAMES))]


class MetricBrowseChannel(RecordChannel):
    frame_name = "browseRecord"
    readers = {1: _start, 2: _end, 3: _cancel, 6: _object}
