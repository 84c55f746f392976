"""The controller channel (kind 103) after its handshake: scripted commands and the agent's replies.

Collector to agent, one frame per command (integers big-endian):
  int32 command, int32 value, int32 size, then size payload bytes.
The agent answers each command on the same connection and flushes after it. Reply shapes differ
by command, so each scripted command says what to read back: by default an int32 status and no
further bytes; `replyBytes` more bytes after the status; `replyStatus: false` for a reply
without a status word (then `replyBytes` is the whole reply, and 0 reads nothing).

Script data (channel rule of kind 103):
  commands     a list of {command, value (0), payload (hex, ""), size (announced instead of the
               payload's length), delay (seconds before sending), replyStatus (true),
               replyBytes (0), expect ({"status": n, "payloadHex": "..."}, either or both)}
  commandsEnd  what follows the last command: "record" (default: record the agent's bytes as
               data frames until it closes) or "close".
Without `commands` the stand-in does what a collector does once an agent's controller is up: it
sends command 51 (initial set-up completed) and reads its status reply (`"commands": []` sends
nothing).

Frames: `command` (what was sent) and `controllerReply` (command, status, payloadHex; with an
expectation also `match`, and `warnings` naming what differed). The summary counts the
mismatches in `replyMismatches`.
"""

from ..wire import pack_int32
from .generic import GenericChannel

COMMAND_KEYS = ("command", "value", "payload", "size", "delay", "replyStatus", "replyBytes", "expect")
EXPECT_KEYS = ("status", "payloadHex")
ENDINGS = ("record", "close")
MAX_REPLY_BYTES = 16 * 1024 * 1024
INT32 = (-(1 << 31), (1 << 31) - 1)


class CommandError(Exception):
    pass


def _int32(value, what):
    if not isinstance(value, int) or isinstance(value, bool) or not INT32[0] <= value <= INT32[1]:
        raise CommandError("%s must be a 32-bit integer, got %r" % (what, value))
    return value


def _hex(value, what):
    if not isinstance(value, str):
        raise CommandError("%s must be hexadecimal text" % what)
    try:
        return bytes.fromhex(value)
    except ValueError:
        raise CommandError("%s must be hexadecimal text" % what) from None


def parse_command(spec, where):
    """One scripted command as a dict with every key filled; raises CommandError."""
    if not isinstance(spec, dict):
        raise CommandError("%s: a command is an object" % where)
    unknown = set(spec) - set(COMMAND_KEYS)
    if unknown:
        raise CommandError("%s: unknown keys %s" % (where, ", ".join(sorted(unknown))))
    if "command" not in spec:
        raise CommandError("%s: command is required" % where)
    out = {"command": _int32(spec["command"], where + ".command"),
           "value": _int32(spec.get("value", 0), where + ".value"),
           "payload": _hex(spec.get("payload", ""), where + ".payload")}
    out["size"] = _int32(spec["size"], where + ".size") if "size" in spec else len(out["payload"])
    delay = spec.get("delay", 0)
    if not isinstance(delay, (int, float)) or isinstance(delay, bool) or delay < 0:
        raise CommandError("%s.delay must be a number of seconds >= 0" % where)
    out["delay"] = float(delay)
    status = spec.get("replyStatus", True)
    if not isinstance(status, bool):
        raise CommandError("%s.replyStatus must be true or false" % where)
    out["replyStatus"] = status
    length = spec.get("replyBytes", 0)
    if (not isinstance(length, int) or isinstance(length, bool) or
            not 0 <= length <= MAX_REPLY_BYTES):
        raise CommandError("%s.replyBytes must be 0..%d" % (where, MAX_REPLY_BYTES))
    out["replyBytes"] = length
    expect = spec.get("expect")
    if expect is not None:
        if not isinstance(expect, dict) or not expect or set(expect) - set(EXPECT_KEYS):
            raise CommandError("%s.expect takes status and payloadHex" % where)
        checked = {}
        if "status" in expect:
            if not status:
                raise CommandError("%s.expect.status needs a reply with a status" % where)
            checked["status"] = _int32(expect["status"], where + ".expect.status")
        if "payloadHex" in expect:
            checked["payloadHex"] = _hex(expect["payloadHex"], where + ".expect.payloadHex").hex()
        expect = checked
    out["expect"] = expect
    return out


def parse_commands(value, where):
    if not isinstance(value, list):
        raise CommandError("%s: a list of commands" % where)
    return [parse_command(c, "%s[%d]" % (where, i)) for i, c in enumerate(value)]


def parse_ending(value, where):
    if value not in ENDINGS:
        raise CommandError("%s: one of %s" % (where, ", ".join(ENDINGS)))
    return value


def frame_bytes(cmd):
    return pack_int32(cmd["command"]) + pack_int32(cmd["value"]) + pack_int32(cmd["size"]) + cmd["payload"]


class ControllerChannel(GenericChannel):
    def serve(self, session):
        for cmd in session.rule.get("commands", []):
            self._run_command(session, cmd)
        if session.rule.get("commandsEnd", "record") == "close":
            from ..session import EndSession
            raise EndSession("closed after the scripted commands")
        session.stage = "data"
        GenericChannel.serve(self, session)

    def _run_command(self, session, cmd):
        if cmd["delay"]:
            session.sleep(cmd["delay"])
        session.stage = "command %d" % cmd["command"]
        session.stream.write(frame_bytes(cmd))
        session.stream.flush()
        sent = {"frame": "command", "command": cmd["command"], "value": cmd["value"],
                "size": cmd["size"], "payloadLength": len(cmd["payload"])}
        session.emit(sent)
        if not cmd["replyStatus"] and cmd["replyBytes"] == 0:
            return
        session.stage = "reply to %d" % cmd["command"]
        reply = {"frame": "controllerReply", "command": cmd["command"]}
        if cmd["replyStatus"]:
            reply["status"] = session.wire.int32()
        data = session.stream.read_exact(cmd["replyBytes"]) if cmd["replyBytes"] else b""
        reply["payloadHex"] = data.hex()
        expect = cmd["expect"]
        if expect is not None:
            warnings = []
            if "status" in expect and expect["status"] != reply.get("status"):
                warnings.append("status %s, expected %d" % (reply.get("status"), expect["status"]))
            if "payloadHex" in expect and expect["payloadHex"] != reply["payloadHex"]:
                warnings.append("payload %s, expected %s" % (reply["payloadHex"] or "(none)",
                                                             expect["payloadHex"] or "(none)"))
            reply["match"] = not warnings
            if warnings:
                reply["warnings"] = warnings
                session.summary["replyMismatches"] = session.summary.get("replyMismatches", 0) + 1
        session.emit(reply)
