"""The thread-dump channel (105) after its handshake.

Records: 1 dump start (flag byte, int64 time), 3 thread info, 4 stack-trace header (int32
second, int32 first), 5 monitor info, 2 dump end (int64 time). Stack frames carry no type
byte: they follow a header and begin with a UTF-8 string, whose tag 04 B9 starts with the byte
4; a 4 followed by B9 is therefore taken as a frame (a header whose second number starts with
the byte B9 would be misread).
"""

from ..wire import CCSID_UTF8, ProtocolError
from .dumps import RecordChannel, int_list, utf8

MAX_WAITERS = 65536
TAG_LOW = CCSID_UTF8 & 0xFF


def _start(ch, s, f, w):
    f.update(record="dumpStart", flag=s.wire.uint8(), time=s.wire.int64())


def _end(ch, s, f, w):
    f.update(record="dumpEnd", time=s.wire.int64())


def _thread(ch, s, f, w):
    f.update(record="threadInfo", number=s.wire.int32(), name=utf8(s, "thread name", w),
             group=utf8(s, "group name", w), value=s.wire.int64(), cpuTime=s.wire.int64(),
             state=s.wire.int32(), secondValue=s.wire.int32())


def _monitor(ch, s, f, w):
    f.update(record="monitorInfo", id=s.wire.int32(), className=utf8(s, "class name", w))
    owned = s.wire.uint8()
    f["owned"] = owned
    if owned:
        f.update(owner=s.wire.int32(), entryCount=s.wire.int32())
    f["value"] = s.wire.int32()
    f["waiters"] = int_list(s, "waiters", MAX_WAITERS)
    f["notifyWaiters"] = int_list(s, "notify waiters", MAX_WAITERS)


def _header_or_frame(ch, s, f, w):
    second_byte = s.wire.uint8()
    if second_byte == TAG_LOW:
        # A stack frame: the rest of the class name string, then the other fields.
        length = s.wire.int32()
        if length < 0 or length > 32767:
            raise ProtocolError("class name: string length %d outside 0..32767" % length)
        f.update(record="stackFrame", className=s.text(s.wire.raw(length)),
                 method=utf8(s, "method name", w), signature=utf8(s, "signature", w),
                 source=utf8(s, "source file", w), line=s.wire.int32())
        return
    rest = s.wire.raw(3)
    second = int.from_bytes(bytes([second_byte]) + rest, "big", signed=True)
    f.update(record="stackTraceHeader", second=second, first=s.wire.int32())


class ThreadDumpChannel(RecordChannel):
    frame_name = "threadRecord"
    readers = {1: _start, 2: _end, 3: _thread, 4: _header_or_frame, 5: _monitor}
