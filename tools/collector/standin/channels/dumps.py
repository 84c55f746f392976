"""Shared decoding of the dump and browse channels' records.

A record's strings are agent strings (16-bit tag, 32-bit length, bytes); the tag should be
1209 (UTF-8). Counts are checked against fixed bounds before anything is read for them.
"""

from ..wire import CCSID_UTF8, ProtocolError
from .generic import GenericChannel


class RecordChannel(GenericChannel):
    """Decodes typed records after the handshake until the agent closes."""

    frame_name = "record"
    readers = {}

    def serve(self, session):
        wire = session.wire
        count = 0
        # The dump channels' scripted cut: the collector closes after that many records.
        close_after = session.rule.get("closeAfterRecords")
        while True:
            if close_after is not None and count >= close_after:
                session.emit({"frame": "close", "by": "collector", "records": count})
                from ..session import EndSession
                raise EndSession("closed by the collector after %d records" % count)
            session.stage = "data"
            kind = wire.uint8()
            session.stage = "record %d" % count
            frame = {"frame": self.frame_name, "type": kind}
            warnings = []
            self.read_record(session, kind, frame, warnings)
            if warnings:
                frame["warnings"] = warnings
            session.emit(frame)
            count += 1
            session.summary["records"] = count

    def read_record(self, session, kind, frame, warnings):
        reader = self.readers.get(kind)
        if reader is None:
            raise ProtocolError("record type %d is unknown on this channel" % kind)
        reader(self, session, frame, warnings)


def utf8(session, what, warnings):
    """An agent string's text (None for null); warns when its tag is not UTF-8."""
    tag, raw = session.wire.string(what)
    if tag != CCSID_UTF8:
        warnings.append("%s tagged %d, expected %d" % (what, tag, CCSID_UTF8))
    return session.text(raw)


def int_list(session, what, limit):
    n = session.wire.count(what, limit)
    return [session.wire.int32() for _ in range(n)]
