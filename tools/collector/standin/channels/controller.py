"""The controller channel (kind 103) after its handshake: scripted commands and the agent's replies.

Collector to agent, one frame per command (integers big-endian):
  int32 command, int32 value, int32 size, then size payload bytes.
The agent answers each command on the same connection and flushes after it. Reply shapes differ
by command, so each scripted command says what to read back: by default an int32 status and no
further bytes; `replyBytes` more bytes after the status; `replyStatus: false` for a reply
without a status word (then `replyBytes` is the whole reply, and 0 reads nothing).

Script data (channel rule of kind 103):
  commands     a list of {command, value (0), payload (hex, ""), size (announced instead of the
               payload's length), delay (seconds before sending), afterFile (a path: sent once
               that file exists, so a test program can say when it is ready), replyStatus
               (true), replyBytes (0), expect ({"status": n, "payloadHex": "..."}, either or
               both)}
  commandsEnd  what follows the last command: "record" (default: record the agent's bytes as
               data frames until it closes) or "close".
Without `commands` the stand-in does what a collector does once an agent's controller is up: it
sends command 51 (initial set-up completed) and reads its status reply (`"commands": []` sends
nothing).

Command 7 (hot sensor placement) takes `redefine` instead of `payload`: {flags (default: 3
with a global recovery blob, else 2 when a class has recovery bytes, else 0), globalRecovery
(hex), classes: a list of {name (as Class.forName takes it), classHex or classFile (a path),
agentClasses (names), loader (int32 class-loader id, 0), recovery (hex)}, cut (send only that
many bytes of the payload)}. The value defaults to the number of classes. Payload: the flags byte; the global recovery blob when bits 0 and 1 are
both set; per class the name (int16 length, UTF-8), the class file (blob: int32 length, int32
length XOR 0xAAAAAAAA, bytes), int16 agent class count and the names, int32 loader id and, with
bit 1, the recovery blob. The reply is decoded as the agent writes it: int32 count and the freed
class-loader ids, then int32 200, or 500 with int32 count and (class position, JVMTI error)
pairs, or 500 with -1 and the JVMTI error of a failed request. `expect` then also takes
`freedLoaders`, `errors` ([[position, error], ...]) and `failure`.

Command 78 (end-user tagging information) takes `endUserTagging` instead of `payload`: the
JavaScript agent code and the monitored applications the collector delivers, by default the
stand-in's own agent (it marks the page and sends a beacon) for one application "standin"; see
standin/endusertagging.py.

Frames: `command` (what was sent) and `controllerReply` (command, status, payloadHex; for
`redefine` also freedLoaders and errors or failure; with an expectation also `match`, and
`warnings` naming what differed). The summary counts the mismatches in `replyMismatches`.
"""

import os

from ..endusertagging import TaggingError, tagging_payload
from ..wire import ProtocolError, pack_blob, pack_collector_string, pack_int16, pack_int32
from .generic import GenericChannel

COMMAND_KEYS = ("command", "value", "payload", "size", "delay", "afterFile", "replyStatus", "replyBytes",
                "expect", "redefine", "endUserTagging")
EXPECT_KEYS = ("status", "payloadHex")
REDEFINE_EXPECT_KEYS = ("status", "freedLoaders", "errors", "failure")
REDEFINE_KEYS = ("flags", "globalRecovery", "classes", "cut")
CLASS_KEYS = ("name", "classHex", "classFile", "agentClasses", "loader", "recovery")
MAX_REDEFINE_ENTRIES = 65536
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


def _redefined_class(spec, where):
    if not isinstance(spec, dict) or set(spec) - set(CLASS_KEYS):
        raise CommandError("%s: a class takes %s" % (where, ", ".join(CLASS_KEYS)))
    name = spec.get("name")
    if not isinstance(name, str):
        raise CommandError("%s.name must be text" % where)
    if ("classHex" in spec) == ("classFile" in spec):
        raise CommandError("%s: classHex or classFile, one of them" % where)
    if "classHex" in spec:
        data = _hex(spec["classHex"], where + ".classHex")
    else:
        try:
            with open(spec["classFile"], "rb") as f:
                data = f.read()
        except (OSError, TypeError) as e:
            raise CommandError("%s.classFile: %s" % (where, e)) from None
    names = spec.get("agentClasses", [])
    if not isinstance(names, list) or not all(isinstance(n, str) for n in names) or len(names) > 0x7FFF:
        raise CommandError("%s.agentClasses must be a list of names" % where)
    return {"name": name, "data": data, "agentClasses": names,
            "loader": _int32(spec.get("loader", 0), where + ".loader"),
            "recovery": _hex(spec.get("recovery", ""), where + ".recovery"), "hasRecovery": "recovery" in spec}


def redefine_payload(spec, where):
    """The payload of command 7 and its class count; raises CommandError."""
    if not isinstance(spec, dict) or set(spec) - set(REDEFINE_KEYS):
        raise CommandError("%s takes %s" % (where, ", ".join(REDEFINE_KEYS)))
    classes = spec.get("classes", [])
    if not isinstance(classes, list):
        raise CommandError("%s.classes must be a list" % where)
    classes = [_redefined_class(c, "%s.classes[%d]" % (where, i)) for i, c in enumerate(classes)]
    has_global = "globalRecovery" in spec
    global_recovery = _hex(spec.get("globalRecovery", ""), where + ".globalRecovery")
    default_flags = 3 if has_global else (2 if any(c["hasRecovery"] for c in classes) else 0)
    flags = spec.get("flags", default_flags)
    if not isinstance(flags, int) or isinstance(flags, bool) or not 0 <= flags <= 255:
        raise CommandError("%s.flags must be a byte" % where)
    out = bytes([flags])
    if flags & 3 == 3:
        out += pack_blob(global_recovery)
    for c in classes:
        out += pack_collector_string(c["name"]) + pack_blob(c["data"]) + pack_int16(len(c["agentClasses"]))
        out += b"".join(pack_collector_string(n) for n in c["agentClasses"])
        out += pack_int32(c["loader"])
        if flags & 2:
            out += pack_blob(c["recovery"])
    if "cut" in spec:
        cut = spec["cut"]
        if not isinstance(cut, int) or isinstance(cut, bool) or not 0 <= cut <= len(out):
            raise CommandError("%s.cut must be 0..%d" % (where, len(out)))
        out = out[:cut]
    return out, len(classes)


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
           "payload": _hex(spec.get("payload", ""), where + ".payload"),
           "redefine": "redefine" in spec}
    if out["redefine"]:
        if out["command"] != 7 or "payload" in spec:
            raise CommandError("%s.redefine belongs to command 7, without payload" % where)
        out["payload"], count = redefine_payload(spec["redefine"], where + ".redefine")
        if "value" not in spec:
            out["value"] = count
    if "endUserTagging" in spec:
        if out["command"] != 78 or "payload" in spec or out["redefine"]:
            raise CommandError("%s.endUserTagging belongs to command 78, without payload" % where)
        try:
            out["payload"] = tagging_payload(spec["endUserTagging"], where + ".endUserTagging")
        except TaggingError as e:
            raise CommandError(str(e)) from None
    out["size"] = _int32(spec["size"], where + ".size") if "size" in spec else len(out["payload"])
    delay = spec.get("delay", 0)
    if not isinstance(delay, (int, float)) or isinstance(delay, bool) or delay < 0:
        raise CommandError("%s.delay must be a number of seconds >= 0" % where)
    out["delay"] = float(delay)
    after = spec.get("afterFile")
    if after is not None and not isinstance(after, str):
        raise CommandError("%s.afterFile must be a path" % where)
    out["afterFile"] = after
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
    if expect is not None and out["redefine"]:
        if not isinstance(expect, dict) or not expect or set(expect) - set(REDEFINE_EXPECT_KEYS):
            raise CommandError("%s.expect takes %s" % (where, ", ".join(REDEFINE_EXPECT_KEYS)))
        out["expect"] = dict(expect)
        return out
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
        if cmd["afterFile"] is not None:
            session.stage = "waiting for %s" % cmd["afterFile"]
            while not os.path.exists(cmd["afterFile"]):
                session.sleep(0.05)
        session.stage = "command %d" % cmd["command"]
        session.stream.write(frame_bytes(cmd))
        session.stream.flush()
        sent = {"frame": "command", "command": cmd["command"], "value": cmd["value"],
                "size": cmd["size"], "payloadLength": len(cmd["payload"])}
        session.emit(sent)
        if cmd["redefine"]:
            self._read_redefine_reply(session, cmd)
            return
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

    def _read_redefine_reply(self, session, cmd):
        session.stage = "reply to %d" % cmd["command"]
        wire = session.wire
        reply = {"frame": "controllerReply", "command": cmd["command"]}
        freed = wire.count("freed class loaders", MAX_REDEFINE_ENTRIES)
        reply["freedLoaders"] = [wire.int32() for _ in range(freed)]
        reply["status"] = wire.int32()
        if reply["status"] == 500:
            count = wire.int32()
            if count == -1:
                reply["failure"] = wire.int32()
            elif 0 <= count <= MAX_REDEFINE_ENTRIES:
                reply["errors"] = [[wire.int32(), wire.int32()] for _ in range(count)]
            else:
                raise ProtocolError("redefinition errors: count %d outside -1..%d" % (count, MAX_REDEFINE_ENTRIES))
        reply["payloadHex"] = ""
        expect = cmd["expect"]
        if expect is not None:
            warnings = ["%s %r, expected %r" % (key, reply.get(key), value)
                        for key, value in sorted(expect.items()) if reply.get(key) != value]
            reply["match"] = not warnings
            if warnings:
                reply["warnings"] = warnings
                session.summary["replyMismatches"] = session.summary.get("replyMismatches", 0) + 1
        session.emit(reply)
