"""Channels whose handshake ends the common way: the agent's properties, then one answer.

After the handshake the generic channel records whatever the agent sends as raw data frames
until the agent closes; the channels that the stand-in understands further replace `serve`.
"""

DATA_CHUNK = 65536
MAX_PROPERTIES = 10000

# Codes after which the agent goes on (every other code makes it close the connection).
CONTINUE_CODES = (200, 406)


class GenericChannel:
    continue_codes = CONTINUE_CODES

    def read_properties(self, session):
        """The agent's property set: int32 count, then key and value strings."""
        wire = session.wire
        count = wire.count("handshake properties", MAX_PROPERTIES)
        pairs = []
        warnings = []
        for i in range(count):
            entry = []
            for part in ("key", "value"):
                tag, raw = wire.string("property %d %s" % (i, part))
                session.check_tag(tag, "property %d %s" % (i, part), warnings)
                if raw is None:
                    warnings.append("property %d %s is null" % (i, part))
                entry.append(session.text(raw))
            pairs.append(entry)
        frame = {"frame": "properties", "count": count, "properties": pairs}
        if warnings:
            frame["warnings"] = warnings
        session.emit(frame)
        return pairs

    def finish(self, session):
        """The collector's last answer of the handshake."""
        session.reply_code("final", self.continue_codes)

    def serve(self, session):
        """Records the agent's bytes until it closes."""
        offset = 0
        while True:
            data = session.stream.read_some(DATA_CHUNK)
            session.emit({"frame": "data", "offset": offset, "length": len(data),
                          "hex": data.hex()})
            offset += len(data)
            session.summary["dataBytes"] = offset
