"""Scripted answers: which reply the stand-in gives at each point of a channel's opening.

A script is a JSON object with up to three keys holding rules, and one more:
  "default":     one rule for every connection;
  "connections": a list of rules, the n-th for the n-th accepted connection (none beyond it);
  "channels":    per channel kind (number or name) one rule, or a list of rules for the first,
                 second, ... connection of that kind, the last one repeating;
  "deafAfterFile": a path; once that file exists the stand-in neither reads nor answers on any
                 connection, open or accepted later, for the rest of its life (a collector that
                 stops reading: the agent's writes fill the socket buffers).
A rule maps reply points and data keys to values. The rules that apply to a connection are laid
over the built-in answers in the order default, connection, channel. The channel kind is known
only after the second handshake part, so "part1" and "charset" come from default and connection
rules alone (except on the load-balancing exchange, whose kind is clear from its first word).
"""

import json
import threading

from .channels import KIND_NAMES, kind_from_key
from .instrumenter import SensorList, SensorListError

# What the stand-in serves a Java agent (standin/javaclasses.py): the types of their values.
JAVA_KEYS = ("agentClasses", "laterAgentClasses", "agentClassesStatus", "agentClassesCount", "blacklist",
             "blacklistCount", "transforms", "sensors")
_JAVA_TYPES = {"agentClasses": list, "laterAgentClasses": list, "agentClassesStatus": int,
               "agentClassesCount": int, "blacklist": list, "blacklistCount": int, "transforms": dict,
               "sensors": list}
# The bootstrap session's data (channels/bootstrap.py).
BOOTSTRAP_KEYS = ("collectorVersion", "library", "libraryVersion", "digest", "fileName", "libraryCut",
                  "libraryAnnounce", "handOver", "endpointUrls", "handOverDecision")

ACTIONS = ("respond", "stall", "close", "close-mid", "garbage", "trickle", "deaf", "reset")
POINTS = ("part1", "charset", "part2", "timer", "final", "response", "after", "bootstrap", "decision")
# The instrumentation channel's answers to bitset requests (12) and resource reports (28).
NEGOTIATION_KEYS = ("allowedSets", "resourceAnswer")
# What the stand-in serves a .NET agent (standin/dotnetmodules.py).
DOTNET_KEYS = ("modules", "moduleReady")
MAX_ALLOWED_BIT = 2039
DATA_KEYS = ("properties", "recovery", "peers", "peersCount", "peersCut", "commands", "commandsEnd",
             "answerDelays", "closeAfterRecords", "readPause") + JAVA_KEYS + BOOTSTRAP_KEYS + NEGOTIATION_KEYS + DOTNET_KEYS
RECOVERY_INTS = 4
RECOVERY_BLOCKS = ("AgentPeer", "AgentConfigData", "Instrumentation", "ClassRuleCache",
                   "MethodRuleCache", "Sensors", "DelegationGroupCache", "MethodRuleRealtimeCache")
DEFAULT_GARBAGE = bytes.fromhex("deadbeef00ff7f80") + b"garbage!"
SPEC_KEYS = ("action", "code", "value", "delay", "bytes", "raw", "cut", "seconds")

BUILTIN = {
    "part1": 200, "charset": 1209, "part2": 200, "timer": [0, 0], "final": 200,
    "response": 200, "after": "respond",
    "properties": [], "recovery": {"ints": [0, 0, 0, 0], "blocks": {}}, "peers": [],
    "peersCount": None, "peersCut": None, "commands": [{"command": 51}], "commandsEnd": "record",
    "answerDelays": {}, "bootstrap": 200, "decision": 200,
    "allowedSets": {}, "resourceAnswer": [0, 0, 0, 0],
}


class ScriptError(Exception):
    pass


class Reply:
    """One scripted answer: an action, the value it sends and its modifiers."""

    def __init__(self, action="respond", value=None, delay=0.0, garbage=DEFAULT_GARBAGE,
                 raw=False, cut=None, seconds=None):
        self.action = action
        self.value = value
        self.delay = delay
        self.garbage = garbage
        self.raw = raw
        self.cut = cut
        self.seconds = seconds

    def describe(self):
        d = {"action": self.action}
        if self.value is not None:
            d["value"] = self.value
        if self.delay:
            d["delay"] = self.delay
        return d


def _check_value(point, value, where):
    if point == "timer":
        if (not isinstance(value, list) or len(value) != 2 or
                not all(isinstance(v, int) and not isinstance(v, bool) for v in value)):
            raise ScriptError("%s: timer needs [kind, value] as two integers" % where)
        return
    if point == "after":
        if value is not None:
            raise ScriptError("%s: after takes an action, not a value" % where)
        return
    if not isinstance(value, int) or isinstance(value, bool):
        raise ScriptError("%s: %s needs an integer, got %r" % (where, point, value))
    bits = 16 if point == "charset" else 32
    low, high = (0, 0xFFFF) if bits == 16 else (-(1 << 31), (1 << 31) - 1)
    if not low <= value <= high:
        raise ScriptError("%s: %s value %d does not fit %d bits" % (where, point, value, bits))


def parse_reply(point, spec, where):
    """A reply from its script form: a bare value, an action name, or an object."""
    if isinstance(spec, str):
        spec = {"action": spec}
    if not isinstance(spec, dict):
        _check_value(point, spec, where)
        return Reply(value=spec)
    unknown = set(spec) - set(SPEC_KEYS)
    if unknown:
        raise ScriptError("%s: unknown keys %s" % (where, ", ".join(sorted(unknown))))
    action = spec.get("action", "respond")
    if action not in ACTIONS:
        raise ScriptError("%s: action %r is not one of %s" % (where, action, ", ".join(ACTIONS)))
    if "code" in spec and "value" in spec:
        raise ScriptError("%s: give code or value, not both" % where)
    value = spec.get("code", spec.get("value"))
    if value is not None:
        _check_value(point, value, where)
    delay = spec.get("delay", 0)
    if not isinstance(delay, (int, float)) or isinstance(delay, bool) or delay < 0:
        raise ScriptError("%s: delay must be a number of seconds >= 0" % where)
    garbage = DEFAULT_GARBAGE
    if "bytes" in spec:
        try:
            garbage = bytes.fromhex(spec["bytes"])
        except (TypeError, ValueError):
            raise ScriptError("%s: bytes must be hexadecimal text" % where) from None
        if not garbage:
            raise ScriptError("%s: bytes must not be empty" % where)
    cut = spec.get("cut")
    if cut is not None and (not isinstance(cut, int) or isinstance(cut, bool) or cut < 1):
        raise ScriptError("%s: cut must be a positive number of bytes" % where)
    seconds = spec.get("seconds")
    if seconds is not None and (not isinstance(seconds, (int, float)) or seconds < 0):
        raise ScriptError("%s: seconds must be a number >= 0" % where)
    raw = spec.get("raw", False)
    if not isinstance(raw, bool):
        raise ScriptError("%s: raw must be true or false" % where)
    return Reply(action, value, float(delay), garbage, raw, cut, seconds)


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0


def _check_answer_delays(value, where):
    """{request code: seconds, or a list of seconds for its 1st, 2nd, ... request, the last
    repeating} -> {int code: [seconds, ...]}."""
    if not isinstance(value, dict):
        raise ScriptError("%s: answerDelays maps request codes to seconds" % where)
    out = {}
    for code, delays in value.items():
        try:
            request = int(code)
        except (TypeError, ValueError):
            raise ScriptError("%s: %r is no request code" % (where, code)) from None
        if _number(delays):
            delays = [delays]
        if not isinstance(delays, list) or not delays or not all(_number(d) for d in delays):
            raise ScriptError("%s.%s: seconds >= 0, or a non-empty list of them" % (where, code))
        out[request] = [float(d) for d in delays]
    return out


def _version(value):
    return (isinstance(value, list) and len(value) == 4 and
            all(isinstance(v, int) and not isinstance(v, bool) and -(1 << 31) <= v < (1 << 31) for v in value))


def _check_bootstrap(key, value, where):
    if key in ("collectorVersion", "libraryVersion"):
        if not _version(value):
            raise ScriptError("%s: %s must be four 32-bit integers" % (where, key))
    elif key in ("library", "fileName"):
        if not isinstance(value, str):
            raise ScriptError("%s: %s must be a text" % (where, key))
    elif key == "digest":
        if not isinstance(value, str):
            raise ScriptError("%s: digest is auto, none or hexadecimal text" % where)
        if value not in ("auto", "none"):
            try:
                bytes.fromhex(value)
            except ValueError:
                raise ScriptError("%s: digest is auto, none or hexadecimal text" % where) from None
    elif key in ("libraryCut", "libraryAnnounce"):
        if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < (1 << 31):
            raise ScriptError("%s: %s must be a number of bytes" % (where, key))
    elif key in ("handOver", "handOverDecision"):
        if not isinstance(value, bool):
            raise ScriptError("%s: %s must be true or false" % (where, key))
    elif not isinstance(value, list) or not all(isinstance(u, str) for u in value):
        raise ScriptError("%s: endpointUrls must be a list of texts" % where)
    return value


def _check_allowed_sets(value, where):
    """{kind: list of bit numbers, or hexadecimal bytes} -> {int kind: bytes}."""
    if not isinstance(value, dict):
        raise ScriptError("%s: allowedSets maps a bitset kind to bits" % where)
    out = {}
    for key, bits in value.items():
        try:
            kind = int(key)
        except (TypeError, ValueError):
            raise ScriptError("%s: %r is no bitset kind" % (where, key)) from None
        if not 0 <= kind <= 255:
            raise ScriptError("%s: bitset kind %d outside 0..255" % (where, kind))
        if isinstance(bits, str):
            try:
                out[kind] = bytes.fromhex(bits)
            except ValueError:
                raise ScriptError("%s.%s: hexadecimal bytes or a list of bit numbers" % (where, key)) from None
            continue
        if not isinstance(bits, list) or not all(
                isinstance(b, int) and not isinstance(b, bool) and 0 <= b <= MAX_ALLOWED_BIT for b in bits):
            raise ScriptError("%s.%s: bit numbers 0..%d" % (where, key, MAX_ALLOWED_BIT))
        data = bytearray((max(bits) // 8 + 1) if bits else 0)
        for b in bits:
            data[b // 8] |= 1 << (b % 8)
        out[kind] = bytes(data)
    return out


def _check_data(key, value, where):
    if key in DOTNET_KEYS:
        from . import dotnetmodules
        try:
            if key == "modules":
                return dotnetmodules.parse_modules(value, where)
            return dotnetmodules.parse_ready(value, where)
        except dotnetmodules.ModuleScriptError as e:
            raise ScriptError(str(e)) from None
    if key == "allowedSets":
        return _check_allowed_sets(value, where)
    if key == "resourceAnswer":
        if (not isinstance(value, list) or len(value) != 4 or
                not all(isinstance(b, int) and not isinstance(b, bool) and 0 <= b <= 255 for b in value)):
            raise ScriptError("%s: resourceAnswer is four bytes (0..255)" % where)
        return value
    if key in JAVA_KEYS:
        if not isinstance(value, _JAVA_TYPES[key]) or isinstance(value, bool):
            raise ScriptError("%s: %s takes a %s" % (where, key, _JAVA_TYPES[key].__name__))
        if key == "sensors":
            try:
                return SensorList(value)
            except SensorListError as e:
                raise ScriptError("%s: %s" % (where, e)) from None
        return value
    if key in BOOTSTRAP_KEYS:
        return _check_bootstrap(key, value, where)
    if key in ("commands", "commandsEnd"):
        from .channels import controller
        try:
            if key == "commands":
                return controller.parse_commands(value, where)
            return controller.parse_ending(value, where)
        except controller.CommandError as e:
            raise ScriptError(str(e)) from None
    if key == "properties":
        if isinstance(value, dict):
            value = list(value.items())
        if not isinstance(value, list) or not all(
                isinstance(p, (list, tuple)) and len(p) == 2 and
                all(isinstance(s, str) for s in p) for p in value):
            raise ScriptError("%s: properties must map texts to texts" % where)
        if len(value) >= 1000:
            raise ScriptError("%s: the agent refuses 1000 or more properties" % where)
        return [list(p) for p in value]
    if key == "answerDelays":
        return _check_answer_delays(value, where)
    if key == "closeAfterRecords":
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise ScriptError("%s: closeAfterRecords must be a number of records" % where)
        return value
    if key == "readPause":
        if not isinstance(value, (int, float)) or isinstance(value, bool) or not 0 < value <= 10:
            raise ScriptError("%s: readPause must be seconds above 0 and at most 10" % where)
        return float(value)
    if key == "peers":
        if not isinstance(value, list) or not all(isinstance(s, str) for s in value):
            raise ScriptError("%s: peers must be a list of endpoint texts" % where)
        return value
    if key in ("peersCount", "peersCut"):
        if value is None:
            return None
        if not isinstance(value, int) or isinstance(value, bool):
            raise ScriptError("%s: %s must be an integer" % (where, key))
        if key == "peersCount" and not -(1 << 15) <= value < (1 << 15):
            raise ScriptError("%s: peersCount must fit 16 bits" % where)
        if key == "peersCut" and value < 1:
            raise ScriptError("%s: peersCut must be a positive number of bytes" % where)
        return value
    if not isinstance(value, dict) or set(value) - {"ints", "blocks"}:
        raise ScriptError("%s: recovery takes ints and blocks" % where)
    ints = value.get("ints", [0] * RECOVERY_INTS)
    if (not isinstance(ints, list) or len(ints) != RECOVERY_INTS or
            not all(isinstance(i, int) and not isinstance(i, bool) for i in ints)):
        raise ScriptError("%s: recovery ints must be four integers" % where)
    blocks = value.get("blocks", {})
    if not isinstance(blocks, dict) or set(blocks) - set(RECOVERY_BLOCKS):
        raise ScriptError("%s: recovery blocks are named %s" % (where, ", ".join(RECOVERY_BLOCKS)))
    out = {}
    for name, hexdata in blocks.items():
        try:
            out[name] = bytes.fromhex(hexdata)
        except (TypeError, ValueError):
            raise ScriptError("%s: recovery block %s must be hexadecimal text" % (where, name)) from None
    return {"ints": ints, "blocks": out}


def parse_rule(rule, where):
    if not isinstance(rule, dict):
        raise ScriptError("%s: a rule is an object" % where)
    out = {}
    for key, value in rule.items():
        if key in POINTS:
            out[key] = parse_reply(key, value, "%s.%s" % (where, key))
        elif key in DATA_KEYS:
            out[key] = _check_data(key, value, "%s.%s" % (where, key))
        else:
            raise ScriptError("%s: unknown key %r (points: %s; data: %s)" % (
                where, key, ", ".join(POINTS), ", ".join(DATA_KEYS)))
    return out


class Script:
    """Parsed script; `rules_for` is safe to call from every connection thread."""

    def __init__(self, doc=None):
        doc = {} if doc is None else doc
        if not isinstance(doc, dict):
            raise ScriptError("script: the top level is an object")
        unknown = set(doc) - {"default", "connections", "channels", "deafAfterFile"}
        if unknown:
            raise ScriptError("script: unknown keys %s" % ", ".join(sorted(unknown)))
        self.deaf_after_file = doc.get("deafAfterFile")
        if self.deaf_after_file is not None and (not isinstance(self.deaf_after_file, str)
                                                 or not self.deaf_after_file):
            raise ScriptError("deafAfterFile: a path")
        self.builtin = parse_rule(BUILTIN, "builtin")
        self.default = parse_rule(doc.get("default", {}), "default")
        conns = doc.get("connections", [])
        if not isinstance(conns, list):
            raise ScriptError("connections: a list of rules")
        self.connections = [parse_rule(r, "connections[%d]" % i) for i, r in enumerate(conns)]
        chans = doc.get("channels", {})
        if not isinstance(chans, dict):
            raise ScriptError("channels: an object keyed by channel kind")
        self.channels = {}
        for key, rules in chans.items():
            kind = kind_from_key(key)
            if kind is None:
                raise ScriptError("channels: %r is no channel kind (kinds: %s)" % (
                    key, ", ".join("%d %s" % kv for kv in sorted(KIND_NAMES.items()))))
            if isinstance(rules, dict):
                rules = [rules]
            if not isinstance(rules, list) or not rules:
                raise ScriptError("channels.%s: a rule or a non-empty list of rules" % key)
            self.channels[kind] = [parse_rule(r, "channels.%s[%d]" % (key, i))
                                   for i, r in enumerate(rules)]
        self._lock = threading.Lock()
        self._seen = {}
        # Where the agent classes served to Java agents are (collector.py --agent-classes).
        self.agent_class_dir = None
        # The instrumenter and the sensor list of the command line (--instrumenter, --sensors);
        # an instrumentation rule's "sensors" replaces that list. The outgoing calls
        # (--outgoing-calls) are the methods whose writes carry the outgoing tag.
        self.instrumenter = None
        self.sensors = SensorList([])
        self.outgoing = SensorList([])

    @classmethod
    def load(cls, path):
        try:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError) as e:
            raise ScriptError("cannot read script %s: %s" % (path, e)) from None
        return cls(doc)

    def rules_for(self, conn_number, kind=None):
        """Merged rule of the conn_number-th connection (1-based); with a kind, counts it."""
        merged = dict(self.builtin)
        merged.update(self.default)
        if 1 <= conn_number <= len(self.connections):
            merged.update(self.connections[conn_number - 1])
        if kind is not None:
            with self._lock:
                index = self._seen.get(kind, 0)
                self._seen[kind] = index + 1
            rules = self.channels.get(kind)
            if rules:
                merged.update(rules[min(index, len(rules) - 1)])
        return merged
