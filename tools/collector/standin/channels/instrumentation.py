"""The instrumentation channel's end of the handshake.

After the agent's property set: on a first connect (reason 2) the collector sends the timer
kind and value (two int32); the agent answers its ticks per second and current ticks (two
int64); the collector sends its response code, then, by the code, reads the agent's recovery
information (402, answered 200) or sends recovery data (403: four int32 and eight blobs); last
it sends its own property set (int32 count, then key and value as int16-length strings).

After the handshake the channel serves the agent's requests (`serve`): log-off (5), ping (10),
bitset request and command (12, 13), the transformation report (28), agent properties (31),
sub-agent registration and status (34, 39), method registration (24: each text decoded in the
character set its tag names, the tags recorded, an unknown tag or undecodable bytes a warning),
the capture types of a method's arguments (29) and return value (30) and a method's external
call (40), and a .NET agent's module offer (20) and release (33), standin/dotnetmodules.py.
Each is recorded as a `request` frame; requests
that the collector answers get 200 (a request 12 gets its own set back or the rule's
`allowedSets` for its kind, a resource report the rule's `resourceAnswer`, four zero bytes by
default), after the seconds the rule's `answerDelays` gives for that request. Any other
request code ends the connection with an `error` frame.
"""

import struct

from .. import dotnetmodules, javaclasses
from ..script import RECOVERY_BLOCKS
from ..wire import (CCSID_UTF8, ProtocolError, pack_blob, pack_collector_string, pack_int32)
from ..wire import decode_tagged, text_of
from ..session import EndSession
from .generic import GenericChannel

NEED_RECOVERY_INFO = 402
RECOVERY = 403
CONTINUE_CODES = (200, 402, 403, 404, 406, 407)
REQUEST_RECOVERY_INFO = 9
END_OF_BITSETS = 126
CAPABILITY_KINDS = (0, 1, 2, 3)
# Blocks after the capability sets of the agent's recovery information, in wire order.
SENT_BLOCKS = ("AgentConfigData", "ApiStringData", "Instrumentation", "ClassRuleCache",
               "MethodRuleCache", "Sensors", "DelegationGroupCache", "MethodRuleRealtimeCache")
MAX_CLASS_INFOS = 1000000
MAX_INTERFACES = 4096
DIGEST_BYTES = 16
FIRST_CONNECT = 2
OK = 200

REQUEST_LOGOFF = 5
REQUEST_PING = 10
REQUEST_BITSET = 12
REQUEST_BITSET_COMMAND = 13
REQUEST_TRANSFORMATION = 24
REQUEST_REPORT = 28
REQUEST_ARGUMENTS = 29
REQUEST_ARGUMENT_FLAG = 30
REQUEST_AGENT_PROPERTIES = 31
REQUEST_REGISTER_SUBAGENT = 34
FIRST_SUBAGENT_ID = 256
ASSIGNED = "assigned sub-agent ids"
REQUEST_SUBAGENT_STATUS = 39
REQUEST_NAMED_ID = 40
REQUEST_TRANSFORM = 3
REQUEST_AGENT_CLASSES = 4
REQUEST_TRANSFORM_TIMED = 6
REQUEST_CLASS_UNLOADED = 7
REQUEST_UNTRACKED_LOADED = 14
REQUEST_UNTRACKED_UNLOADED = 15
REQUEST_BLACKLIST = 36
REQUEST_BLACKLISTED_LOADED = 37
REQUEST_MODULE = 20
REQUEST_RELEASE_MODULE = 33
MAX_CLASS_BYTES = 64 * 1024 * 1024
MAX_REQUEST_PROPERTIES = 10000
MAX_REPORT_BYTES = 32767 + 6
REPORT_RESOURCE_EXHAUSTED = 1
TRANSFORMATION_TIMES_BYTES = 24
MAX_TRANSFORMATION_TEXTS = 4096
MAX_ARGUMENT_TYPES = 32767


class InstrumentationChannel(GenericChannel):
    continue_codes = CONTINUE_CODES

    def finish(self, session):
        wire = session.wire
        if session.reason == FIRST_CONNECT:
            session.reply("timer", lambda v: pack_int32(v[0]) + pack_int32(v[1]))
        frame = {"frame": "ticks", "ticksPerSecond": wire.int64(), "ticks": wire.int64()}
        if frame["ticksPerSecond"] <= 0:
            frame["warnings"] = ["ticks per second is not positive"]
        session.emit(frame)
        code = session.reply_code("final", self.continue_codes)
        if code == NEED_RECOVERY_INFO:
            session.stage = "recovery info"
            read_recovery_info(session)
            session.stream.write(pack_int32(200))
        elif code == RECOVERY:
            data = session.rule["recovery"]
            out = b"".join(pack_int32(v) for v in data["ints"])
            out += b"".join(pack_blob(data["blocks"].get(name, b"")) for name in RECOVERY_BLOCKS)
            session.stream.write(out)
            session.emit({"frame": "recoverySent", "ints": data["ints"],
                          "blocks": {n: len(data["blocks"].get(n, b"")) for n in RECOVERY_BLOCKS},
                          "blockHex": {n: data["blocks"].get(n, b"").hex() for n in RECOVERY_BLOCKS}})
        props = session.rule["properties"]
        session.stream.write(pack_int32(len(props)) + b"".join(
            pack_collector_string(k) + pack_collector_string(v) for k, v in props))
        session.stream.flush()
        session.emit({"frame": "collectorProperties", "properties": props})

    def serve(self, session):
        """The agent's requests after the handshake, until it closes."""
        wire = session.wire
        delays = session.rule.get("answerDelays", {})
        seen = {}
        while True:
            session.stage = "requests"
            request = wire.int32()
            session.stage = "request %d" % request
            frame = {"frame": "request", "request": request}
            answer = b""
            pause = None
            if request == REQUEST_PING:
                answer = pack_int32(OK)
            elif request == REQUEST_LOGOFF:
                frame["reason"] = wire.uint8()
                answer = pack_int32(OK)
            elif request in (REQUEST_BITSET, REQUEST_BITSET_COMMAND):
                frame["kind"] = wire.uint8()
                bits = wire.bitset("capability set")
                frame["hex"] = bits.hex()
                frame["bits"] = set_bits(bits)
                if request == REQUEST_BITSET:
                    allowed = session.rule["allowedSets"].get(frame["kind"])
                    if allowed is None:
                        allowed = bits
                    else:
                        allowed = allowed.ljust(len(bits), b"\0")
                        frame["allowedBits"] = set_bits(allowed)
                    answer = pack_int32(len(allowed) * 8) + allowed
            elif request == REQUEST_REPORT:
                frame["kind"] = wire.int16()
                size = wire.int16()
                if size < 0 or size > MAX_REPORT_BYTES:
                    raise ProtocolError("report size %d outside 0..%d" % (size, MAX_REPORT_BYTES))
                if frame["kind"] == REPORT_RESOURCE_EXHAUSTED:
                    # The size counts the text's tag, length and bytes.
                    frame["flags"] = wire.int32()
                    _, raw = wire.string("resource text")
                    frame["text"] = text_of(raw)
                    frame["exhaustionCount"] = wire.int32()
                    frame["secondsSinceHeapExhaustion"] = wire.int32()
                    if size != len(raw or b"") + 6:
                        frame["warnings"] = ["report size %d for a text of %d bytes" % (size, len(raw or b""))]
                    answer = bytes(session.rule["resourceAnswer"])
                    frame["answer"] = list(answer)
                else:
                    data = wire.raw(size)
                    frame["hex"] = data.hex()
                    if len(data) == TRANSFORMATION_TIMES_BYTES:
                        frame["values"] = list(struct.unpack(">qqq", data))
            elif request == REQUEST_TRANSFORMATION:
                # Each text carries the character set the agent keeps for it.
                warnings = []

                def tagged(what):
                    tag, raw = wire.string(what)
                    return tag, decode_tagged(tag, raw, what, warnings)

                frame["id"] = wire.int32()
                frame["methodTag"], frame["method"] = tagged("transformation method")
                frame["sourceTag"], frame["source"] = tagged("transformation source")
                frame["line"] = wire.int32()
                n = wire.count("transformation texts", MAX_TRANSFORMATION_TEXTS)
                texts = [tagged("transformation text %d" % i) for i in range(n)]
                frame["textTags"] = [tag for tag, _ in texts]
                frame["texts"] = [text for _, text in texts]
                frame["tags"] = [frame["methodTag"], frame["sourceTag"]] + frame["textTags"]
                if warnings:
                    frame["warnings"] = warnings
                answer = pack_int32(OK)
            elif request == REQUEST_NAMED_ID:
                warnings = []
                frame["id"] = wire.int32()
                frame["tag"], raw = wire.string("external call")
                frame["text"] = decode_tagged(frame["tag"], raw, "external call", warnings)
                if warnings:
                    frame["warnings"] = warnings
                answer = pack_int32(OK)
            elif request == REQUEST_ARGUMENTS:
                frame["id"] = wire.int32()
                n = wire.int16()
                if n < 0 or n > MAX_ARGUMENT_TYPES:
                    raise ProtocolError("argument type count %d outside 0..%d" % (n, MAX_ARGUMENT_TYPES))
                frame["types"] = list(wire.raw(n))
                answer = pack_int32(OK)
            elif request == REQUEST_ARGUMENT_FLAG:
                frame["id"] = wire.int32()
                frame["type"] = wire.uint8()
                answer = pack_int32(OK)
            elif request == REQUEST_AGENT_PROPERTIES:
                frame["properties"] = read_pairs(session, wire.count("agent properties",
                                                                     MAX_REQUEST_PROPERTIES))
            elif request == REQUEST_REGISTER_SUBAGENT:
                frame["subAgent"] = wire.int32()
                frame["properties"] = read_pairs(session, wire.count("sub-agent properties",
                                                                     MAX_REQUEST_PROPERTIES))
                # A sub-agent without id gets a new one: 256, 257, ... per connection.
                if frame["subAgent"] == -1:
                    frame["assigned"] = FIRST_SUBAGENT_ID + seen.get(ASSIGNED, 0)
                    seen[ASSIGNED] = seen.get(ASSIGNED, 0) + 1
                    answer = pack_int32(frame["assigned"])
                else:
                    answer = pack_int32(OK)
            elif request == REQUEST_SUBAGENT_STATUS:
                frame["subAgent"] = wire.int32()
                frame["status"] = wire.int32()
                answer = pack_int32(OK)
            elif request in (REQUEST_TRANSFORM, REQUEST_TRANSFORM_TIMED):
                data = wire.raw(wire.count("class file length", MAX_CLASS_BYTES))
                frame["length"] = len(data)
                frame["loader"] = wire.int32()
                frame["digest"] = wire.raw(DIGEST_BYTES).hex()
                frame["digestOk"] = frame["digest"] == javaclasses.md5(data)
                frame["className"] = javaclasses.class_name(data)
                recovery = ["agent.recoveryenabled", "true"] in session.rule["properties"]
                answer, ending, frame["answer"] = javaclasses.transform_answer(
                    session.rule, frame["className"], data, request == REQUEST_TRANSFORM_TIMED, recovery,
                    sense_for(session))
                # The instrumenter's method ids and names, or why it left the class alone.
                for key in ("sensors", "instrumentError"):
                    if key in frame["answer"]:
                        frame[key] = frame["answer"].pop(key)
                if ending is not None and ending[0] == "pause":
                    frame["ending"] = "pause"
                    pause = ending[1:]
                elif ending is not None:
                    frame["ending"] = ending[0]
                    session.emit(frame)
                    if ending[0] == "cut":
                        cut = max(1, min(ending[1], len(answer) - 1))
                        session.stream.send_cut(answer, cut)
                        raise EndSession("closed in the middle of a transformation after %d of %d bytes" % (
                            cut, len(answer)))
                    session.stream.write(ending[1])
                    session.stream.flush()
                    session.drain_quietly()
                    raise EndSession("sent garbage for a transformation")
            elif request == REQUEST_AGENT_CLASSES:
                answer, summary = javaclasses.agent_classes_answer(session.rule, session.script.agent_class_dir)
                frame.update(summary)
            elif request == REQUEST_BLACKLIST:
                answer, frame["entries"] = javaclasses.blacklist_answer(session.rule)
            elif request in (REQUEST_BLACKLISTED_LOADED, REQUEST_CLASS_UNLOADED):
                frame["className"] = text_of(wire.string("class name")[1])
                frame["loader"] = wire.int32()
                frame["digest"] = wire.raw(DIGEST_BYTES).hex()
                if request == REQUEST_CLASS_UNLOADED:
                    frame["ticks"] = wire.int64()
            elif request in (REQUEST_UNTRACKED_LOADED, REQUEST_UNTRACKED_UNLOADED):
                pass
            elif request == REQUEST_MODULE:
                recovery = ["agent.recoveryenabled", "true"] in session.rule["properties"]
                answer = dotnetmodules.serve_offer(session, frame, seen.get(request, 0), recovery)
            elif request == REQUEST_RELEASE_MODULE:
                answer = dotnetmodules.serve_release(session, frame)
            else:
                raise ProtocolError("request %d is not served on the instrumentation channel" % request)
            nth = seen.get(request, 0)
            seen[request] = nth + 1
            later = delays.get(request)
            delay = later[min(nth, len(later) - 1)] if later else 0
            if delay:
                frame["answerDelay"] = delay
            session.emit(frame)
            if answer and delay:
                session.sleep(delay)
            if answer and pause is not None:
                cut = max(1, min(pause[0], len(answer) - 1))
                session.stream.send_cut(answer, cut)
                session.sleep(pause[1])
                answer = answer[cut:]
            if answer:
                session.stream.write(answer)
                session.stream.flush()


def sense_for(session):
    """The instrumenter's call for this session's sensor list, or None without one."""
    instrumenter = session.script.instrumenter
    sensors = session.rule.get("sensors", session.script.sensors)
    if instrumenter is None or not sensors:
        return None
    outgoing = session.script.outgoing
    return lambda name, data: instrumenter.sense(sensors, name, data, outgoing)


def set_bits(data):
    """The numbers of the bits set in data (bit n is byte n // 8, mask 1 << n % 8)."""
    return [n for n in range(len(data) * 8) if data[n // 8] & (1 << (n % 8))]


def read_pairs(session, count):
    """count key and value strings of the agent."""
    pairs = []
    for i in range(count):
        key = text_of(session.wire.string("property %d key" % i)[1])
        value = text_of(session.wire.string("property %d value" % i)[1])
        pairs.append([key, value])
    return pairs


def read_recovery_info(session):
    """The agent's answer to 402 (request 9)."""
    wire = session.wire
    request = wire.int32()
    if request != REQUEST_RECOVERY_INFO:
        raise ProtocolError("recovery info starts with request %d, expected %d" % (
            request, REQUEST_RECOVERY_INFO))
    frame = {"frame": "recoveryInfo", "ints": [wire.int32() for _ in range(4)]}
    peer = wire.blob("AgentPeer")
    blocks = {"AgentPeer": len(peer)}
    block_hex = {"AgentPeer": peer.hex()}
    bitsets = []
    while True:
        kind = wire.uint8()
        if kind == END_OF_BITSETS:
            break
        if kind not in CAPABILITY_KINDS or len(bitsets) == len(CAPABILITY_KINDS):
            raise ProtocolError("capability kind %d where 0..3 or 126 belongs" % kind)
        bitsets.append({"kind": kind, "hex": wire.bitset("capability set %d" % kind).hex()})
    for name in SENT_BLOCKS:
        data = wire.blob(name)
        blocks[name] = len(data)
        block_hex[name] = data.hex()
    frame["bitsets"] = bitsets
    frame["blocks"] = blocks
    frame["blockHex"] = block_hex
    entries = wire.count("class table entries", MAX_CLASS_INFOS)
    records = wire.count("class info records", MAX_CLASS_INFOS)
    classes = []
    warnings = []
    for i in range(records):
        info = {"length": wire.int32()}
        tag, name = wire.string("class %d name" % i)
        if tag != CCSID_UTF8:
            warnings.append("class %d name tagged %d" % (i, tag))
        info["name"] = session.text(name)
        info["digest"] = wire.raw(DIGEST_BYTES).hex()
        n = wire.int16()
        if n < 0 or n > MAX_INTERFACES:
            raise ProtocolError("class %d: interface count %d outside 0..%d" % (i, n, MAX_INTERFACES))
        info["interfaces"] = [session.text(wire.string("class %d interface" % i)[1])
                              for _ in range(n)]
        info["source"] = session.text(wire.string("class %d source" % i)[1])
        info["modifiers"] = wire.int16()
        code = wire.blob("class %d byte code" % i)
        info["bytecode"] = len(code)
        info["bytecodeHex"] = code.hex()
        classes.append(info)
    frame["classTableEntries"] = entries
    frame["classInfos"] = classes
    first = wire.int32()
    frame["runtimeVersion"] = [first] if first == -1 else [first] + [wire.int32() for _ in range(3)]
    if warnings:
        frame["warnings"] = warnings
    session.emit(frame)
