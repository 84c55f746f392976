#!/usr/bin/env python3
"""Reads the remote agent's outbound events as the mainframe side receives them: events back to
back (u16 size, u16 type word, body; big-endian), as the data collector's config pipe carries
them. Prints one line per event.

Usage: zevents.py FILE

Standard library only.
"""

import struct
import sys

GROUPS = {0x000: "CICS", 0x100: "IMS_CONTROL", 0x200: "IMS", 0x300: "IMS_CONNECT"}


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("cut short at %d, %d bytes wanted" % (self.at, n))
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def short_text(self):
        return self.take(self.u16()).decode("utf-8")


def sensor_property(body):
    r = Reader(body)
    kind = r.u8()
    name = r.short_text()
    if kind == 0:
        value = "true" if r.u8() else "false"
    elif kind == 1:
        value = str(r.u32())
    elif kind == 2:
        value = r.short_text()
    elif kind == 3:
        value = ",".join(r.short_text() for _ in range(r.u16()))
    elif kind == 4:
        value = ",".join(str(r.u32()) for _ in range(r.u16()))
    else:
        raise ValueError("unknown property kind %d" % kind)
    if r.at != len(body):
        raise ValueError("%d bytes left in the property %s" % (len(body) - r.at, name))
    return kind, name, value


def describe(type_word, body):
    event_type = type_word & 0xFF
    flags = type_word & 0xFF00
    if event_type == 1:
        if len(body) not in (8, 10):
            raise ValueError("ping body of %d bytes" % len(body))
        asid = struct.unpack(">H", body[8:])[0] if len(body) == 10 else None
        return "Ping data=%s asid=%s" % (body[:8].hex(), "none" if asid is None else asid)
    if event_type == 2:
        kind, name, value = sensor_property(body)
        return "Sensor Property group=%s kind=%d %s=%s" % (GROUPS[flags], kind, name, value)
    if event_type == 8:
        if len(body) != 4:
            raise ValueError("connect body of %d bytes" % len(body))
        return "Connect server=%d" % struct.unpack(">I", body)[0]
    return "Event type=%d flags=0x%x size=%d" % (event_type, flags, len(body) + 4)


def main(path):
    with open(path, "rb") as f:
        r = Reader(f.read())
    while r.at < len(r.data):
        size = r.u16()
        type_word = r.u16()
        if size < 4:
            raise ValueError("event size %d at %d" % (size, r.at - 4))
        print(describe(type_word, r.take(size - 4)))


if __name__ == "__main__":
    main(sys.argv[1])
