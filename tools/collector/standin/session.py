"""One accepted connection: the two handshake parts, the channel's own ending, then its data.

Handshake as the collector sees it (integers big-endian):
  part 1   agent: five int32 (request 1, version 7 2 0 1697)   collector: int32 code
  charset  agent: the character-set name, tagged 367           collector: int16 CCSID
  part 2   agent: name, host, pid, OS, architecture, bitness, technology (int8), reason,
           channel kind, start time (int64)                    collector: int32 code
  then the channel's property set and its final answer (channels/).
A first word of 38 is the load-balancing exchange instead (channels/loadbalancing.py), one of
32 the bootstrap's session (channels/bootstrap.py).
"""

import threading

from .channels import LOAD_BALANCING, channel_for, kind_name
from .wire import (CCSID_ASCII, PeerClosed, ProtocolError, Stopped, Wire, pack_int32,
                   pack_uint16, text_of)

REQUEST_HANDSHAKE = 1
REQUEST_LOAD_BALANCING = 38
REQUEST_BOOTSTRAP = 32
EXPECTED_VERSION = [7, 2, 0, 1697]
CONNECT_REASONS = (2, 8)
CONTINUE_CODES = (200, 406)
REFUSED_DRAIN_SECONDS = 10.0


class EndSession(Exception):
    """The session ends here; `result` is the summary's wording."""

    def __init__(self, result):
        super().__init__(result)
        self.result = result


# The handshake properties of each agent (agent name, process id, start time) as its channels
# announced them: the event channel's sub-agent mode comes from the instrumentation channel's.
_AGENT_PROPERTIES = {}
_AGENT_PROPERTIES_LOCK = threading.Lock()


class Session:
    def __init__(self, conn, stream, script, recorder, stop, transport="plain", sleep=None):
        self.agent_key = None
        self.conn = conn
        self.stream = stream
        self.wire = Wire(stream)
        self.script = script
        self.recorder = recorder
        self.stop = stop
        self.sleep = sleep or stop.sleep
        self.transport = transport
        self.kind = None
        self.ccsid = None
        self.reason = None
        self.technology = None
        self.stage = "part1"
        self.rule = script.rules_for(conn)
        self.summary = {"conn": conn, "transport": transport, "channel": None,
                        "channelName": None, "agent": None, "handshake": "incomplete",
                        "result": None, "dataBytes": 0}
        recorder.open_summary(self.summary)

    # -- helpers used by the channel modules ------------------------------------------------
    def emit(self, frame):
        if self.kind is not None:
            frame.setdefault("channel", self.kind)
        self.recorder.emit(self.conn, frame)

    @staticmethod
    def text(raw):
        return text_of(raw)

    def check_tag(self, tag, what, warnings):
        if tag != self.ccsid:
            warnings.append("%s tagged %d, negotiated %s" % (what, tag, self.ccsid))

    def set_kind(self, kind):
        self.kind = kind
        self.summary["channel"] = kind
        self.summary["channelName"] = kind_name(kind)
        self.rule = self.script.rules_for(self.conn, kind)

    def reply(self, point, encode):
        """Carries out the scripted reply at `point`; returns the value sent or raises EndSession."""
        spec = self.rule[point]
        value = spec.value if spec.value is not None else self.script.builtin[point].value
        if spec.delay:
            self.sleep(spec.delay)
        frame = {"frame": "reply", "point": point, "action": spec.action}
        if spec.action in ("respond", "close-mid", "trickle") and value is not None:
            frame["value"] = value
        if spec.delay:
            frame["delay"] = spec.delay
        if spec.action == "garbage":
            frame["bytes"] = spec.garbage.hex()
        self.emit(frame)
        if spec.action == "respond":
            if value is not None:
                self.stream.write(encode(value))
                self.stream.flush()
            return value
        if spec.action == "trickle":
            # One byte of the answer every `seconds` (default 1), then on as after respond.
            interval = spec.seconds if spec.seconds is not None else 1.0
            data = encode(value) if value is not None else b""
            for i in range(len(data)):
                self.sleep(interval)
                self.stream.write(data[i:i + 1])
                self.stream.flush()
            return value
        if spec.action == "deaf":
            # Neither answers nor reads: the agent's writes fill the socket buffers.
            self.sleep(spec.seconds if spec.seconds is not None else self.stop.remaining())
            raise EndSession("stopped reading at %s" % point)
        if spec.action == "stall":
            seconds = spec.seconds if spec.seconds is not None else self.stop.remaining()
            try:
                self.stream.drain(seconds)
            except Stopped:
                pass
            raise EndSession("stalled at %s" % point)
        if spec.action == "garbage":
            if spec.raw:
                self.stream.send_raw(spec.garbage)
            else:
                self.stream.write(spec.garbage)
                self.stream.flush()
            self.drain_quietly()
            raise EndSession("sent garbage at %s" % point)
        if spec.action == "reset":
            # Aborts the connection: the agent's next read or write fails with a reset.
            self.stream.reset()
            raise EndSession("reset at %s" % point)
        data = encode(value) if value is not None else b""
        if spec.action == "close-mid" and len(data) > 1:
            cut = min(spec.cut or len(data) // 2, len(data) - 1)
            self.stream.send_cut(data, cut)
            raise EndSession("closed in the middle of %s after %d of %d bytes" % (
                point, cut, len(data)))
        raise EndSession("closed at %s" % point)

    def reply_code(self, point, continue_codes=CONTINUE_CODES):
        """A 32-bit response code; codes that make the agent give up end the session."""
        code = self.reply(point, pack_int32)
        if code not in continue_codes:
            self.drain_quietly()
            raise EndSession("refused with %d at %s" % (code, point))
        return code

    def drain_quietly(self):
        try:
            self.stream.drain(min(REFUSED_DRAIN_SECONDS, self.stop.remaining()))
        except Stopped:
            pass

    # -- the connection ----------------------------------------------------------------------
    def run(self):
        result = None
        try:
            self._run()
        except EndSession as e:
            result = e.result
        except PeerClosed as e:
            frame = {"frame": "close", "by": "agent", "stage": self.stage}
            if e.partial:
                frame["partial"] = e.partial
            self.emit(frame)
            if self.stage == "data":
                result = "agent closed after %d data bytes" % self.summary["dataBytes"]
            else:
                result = "agent closed during %s" % self.stage
                if e.partial:
                    result += " after %d bytes of it" % e.partial
        except ProtocolError as e:
            self.emit({"frame": "error", "stage": self.stage, "message": str(e)})
            result = "protocol error during %s: %s" % (self.stage, e)
        except Stopped:
            result = "stopped during %s" % self.stage
        finally:
            try:
                self.stream.close()
            except Exception:  # closing must never mask the session's result
                pass
        self.summary["result"] = result
        self.emit({"frame": "end", "result": result})
        return result

    def _run(self):
        wire = self.wire
        first = wire.int32()
        if first == REQUEST_LOAD_BALANCING:
            from .channels import loadbalancing
            self.stage = "load balancing"
            self.set_kind(LOAD_BALANCING)
            loadbalancing.serve(self)
            return
        if first == REQUEST_BOOTSTRAP:
            from .channels import bootstrap
            self.stage = "bootstrap"
            bootstrap.serve(self)
            return
        version = [wire.int32() for _ in range(4)]
        frame = {"frame": "part1", "request": first, "version": version}
        warnings = []
        if first != REQUEST_HANDSHAKE:
            warnings.append("request %d, expected %d" % (first, REQUEST_HANDSHAKE))
        if version != EXPECTED_VERSION:
            warnings.append("version %s, expected %s" % (version, EXPECTED_VERSION))
        if warnings:
            frame["warnings"] = warnings
        self.emit(frame)
        self.reply_code("part1")

        self.stage = "charset"
        tag, raw = wire.string("character set name")
        frame = {"frame": "charset", "ccsid": tag, "name": text_of(raw)}
        warnings = []
        if tag != CCSID_ASCII:
            warnings.append("character set name tagged %d, expected %d" % (tag, CCSID_ASCII))
        if raw is None:
            warnings.append("character set name is null")
        if warnings:
            frame["warnings"] = warnings
        self.emit(frame)
        self.ccsid = self.reply("charset", pack_uint16)

        self.stage = "part2"
        warnings = []
        fields = {}
        for name in ("agentName", "hostName"):
            tag, raw = wire.string(name)
            self.check_tag(tag, name, warnings)
            if raw is None:
                warnings.append("%s is null" % name)
            fields[name] = text_of(raw)
        fields["pid"] = wire.int32()
        for name in ("osName", "architecture"):
            tag, raw = wire.string(name)
            self.check_tag(tag, name, warnings)
            fields[name] = text_of(raw)
        fields["bitness"] = wire.int32()
        fields["technology"] = wire.uint8()
        fields["reason"] = wire.int32()
        fields["channel"] = wire.int32()
        fields["startTime"] = wire.int64()
        if fields["reason"] not in CONNECT_REASONS:
            warnings.append("connect reason %d, expected 2 or 8" % fields["reason"])
        if kind_name(fields["channel"]) == "unknown" or fields["channel"] == LOAD_BALANCING:
            warnings.append("channel kind %d is no handshake channel" % fields["channel"])
        self.reason = fields["reason"]
        self.technology = fields["technology"]
        self.summary["agent"] = fields["agentName"]
        self.agent_key = (fields["agentName"], fields["pid"], fields["startTime"])
        self.set_kind(fields["channel"])
        frame = {"frame": "part2"}
        frame.update(fields)
        frame["channelName"] = kind_name(fields["channel"])
        if warnings:
            frame["warnings"] = warnings
        self.emit(frame)
        self.reply_code("part2")

        channel = channel_for(self.kind)
        self.stage = "properties"
        pairs = channel.read_properties(self)
        if pairs:
            with _AGENT_PROPERTIES_LOCK:
                _AGENT_PROPERTIES.setdefault(self.agent_key, []).extend(pairs)
        self.stage = "final"
        channel.finish(self)
        self.summary["handshake"] = "complete"
        self.emit({"frame": "handshake", "complete": True})

        self.stage = "data"
        self.reply("after", lambda value: b"")
        channel.serve(self)


def agent_properties(session):
    """The properties the session's agent announced on its channels so far."""
    with _AGENT_PROPERTIES_LOCK:
        return list(_AGENT_PROPERTIES.get(session.agent_key, []))
