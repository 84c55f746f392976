"""What the stand-in serves a .NET agent on the instrumentation channel.

- Module offer (request 20): the stand-in answers the readiness status (`moduleReady`: an int,
  or a list for the 1st, 2nd, ... offer on the connection, the last repeating; default 200).
  After 200 the agent sends the module id (int32), its path (an agent string, UTF-8), four int16
  version numbers and the MD5 digest of the file as a 16-byte blob. The stand-in answers the
  module's `status` (default 210: send the file); after 210 it reads the file as a blob and
  answers `uploadStatus` (default 200). After a final 200 come the metadata delta blob (`delta`,
  hexadecimal, default empty; `deltaParity` sends that parity word instead of the right one)
  and, when the collector properties say "agent.recoveryenabled" = "true", the class records
  (int32 count; per class the name and the base-class name as collector strings, the int32
  interface count (`interfaceCount` announces another), the interface names, int16 modifiers,
  16 raw digest bytes and the transformation blob) and the API string blob (`apiStrings`).
- Module release (request 33): int64 time stamp and int32 module id; answered with the module's
  `release` status (default 200).

`modules` maps a module id (decimal text of the int32 the agent sends) or "*" to those answers.
"""

import hashlib

from . import dotnetdeltas
from .wire import pack_blob, pack_collector_string, pack_int16, pack_int32

OK = 200
SEND_FILE = 210
DIGEST_BYTES = 16

MODULE_KEYS = ("status", "uploadStatus", "delta", "deltaParity", "classes", "apiStrings", "release")
CLASS_KEYS = ("name", "base", "interfaces", "interfaceCount", "modifiers", "digest", "transformation")


class ModuleScriptError(Exception):
    pass


def _int(value, bits, where):
    low, high = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high:
        raise ModuleScriptError("%s: an integer of %d bits" % (where, bits))
    return value


def _hex(value, where):
    try:
        return bytes.fromhex(value)
    except (TypeError, ValueError):
        raise ModuleScriptError("%s: hexadecimal text" % where) from None


def _text(value, where):
    if not isinstance(value, str):
        raise ModuleScriptError("%s: a text" % where)
    return value


def _class(entry, where):
    if not isinstance(entry, dict) or "name" not in entry or set(entry) - set(CLASS_KEYS):
        raise ModuleScriptError("%s: a class record takes name and %s" % (where, ", ".join(CLASS_KEYS[1:])))
    interfaces = entry.get("interfaces", [])
    if not isinstance(interfaces, list) or not all(isinstance(i, str) for i in interfaces):
        raise ModuleScriptError("%s.interfaces: a list of texts" % where)
    digest = _hex(entry.get("digest", "00" * DIGEST_BYTES), where + ".digest")
    if len(digest) != DIGEST_BYTES:
        raise ModuleScriptError("%s.digest: %d bytes" % (where, DIGEST_BYTES))
    out = {"name": _text(entry["name"], where + ".name"), "base": _text(entry.get("base", ""), where + ".base"),
           "interfaces": interfaces, "modifiers": _int(entry.get("modifiers", 0), 16, where + ".modifiers"),
           "digest": digest, "transformation": _hex(entry.get("transformation", ""), where + ".transformation")}
    if "interfaceCount" in entry:
        out["interfaceCount"] = _int(entry["interfaceCount"], 32, where + ".interfaceCount")
    return out


def parse_modules(value, where):
    """{module id text or "*": answers} with every value checked and hexadecimal decoded."""
    if not isinstance(value, dict):
        raise ModuleScriptError("%s: maps a module id or \"*\" to its answers" % where)
    out = {}
    for key, entry in value.items():
        here = "%s.%s" % (where, key)
        if key != "*":
            try:
                _int(int(key), 32, here)
            except ValueError:
                raise ModuleScriptError("%s: %r is no module id" % (where, key)) from None
        if not isinstance(entry, dict) or set(entry) - set(MODULE_KEYS):
            raise ModuleScriptError("%s: answers take %s" % (here, ", ".join(MODULE_KEYS)))
        parsed = {}
        for name in ("status", "uploadStatus", "deltaParity", "release"):
            if name in entry:
                parsed[name] = _int(entry[name], 32, "%s.%s" % (here, name))
        for name in ("delta", "apiStrings"):
            value = entry.get(name, "")
            # "golden:<name>": one of the stand-in's own metadata deltas (dotnetdeltas.GOLDEN).
            if name == "delta" and isinstance(value, str) and value.startswith("golden:"):
                golden = value[len("golden:"):]
                if golden not in dotnetdeltas.GOLDEN:
                    raise ModuleScriptError("%s.delta: no golden delta %r" % (here, golden))
                parsed[name] = dotnetdeltas.encode(dotnetdeltas.GOLDEN[golden])
            else:
                parsed[name] = _hex(value, "%s.%s" % (here, name))
        classes = entry.get("classes", [])
        if not isinstance(classes, list):
            raise ModuleScriptError("%s.classes: a list of class records" % here)
        parsed["classes"] = [_class(c, "%s.classes[%d]" % (here, i)) for i, c in enumerate(classes)]
        out[key] = parsed
    return out


def parse_ready(value, where):
    """An int, or a non-empty list of ints for the 1st, 2nd, ... offer -> [int, ...]."""
    values = value if isinstance(value, list) else [value]
    if not values:
        raise ModuleScriptError("%s: a status or a non-empty list of them" % where)
    return [_int(v, 32, where) for v in values]


def module_spec(rule, module):
    modules = rule.get("modules", {})
    return modules.get(str(module), modules.get("*", {}))


def ready_status(rule, nth):
    """The readiness answer to the nth (0-based) offer of the connection."""
    ready = rule.get("moduleReady", [OK])
    return ready[min(nth, len(ready) - 1)]


def md5(data):
    return hashlib.md5(data).hexdigest()


def pack_class(record):
    count = record.get("interfaceCount", len(record["interfaces"]))
    out = pack_collector_string(record["name"]) + pack_collector_string(record["base"]) + pack_int32(count)
    out += b"".join(pack_collector_string(i) for i in record["interfaces"])
    out += pack_int16(record["modifiers"]) + record["digest"] + pack_blob(record["transformation"])
    return out


def answer_rest(entry, recovery):
    """What follows a final 200: the delta blob and, with recovery, the class records and the
    API string blob."""
    delta = entry.get("delta", b"")
    out = pack_blob(delta)
    if "deltaParity" in entry:
        out = out[:4] + pack_int32(entry["deltaParity"]) + out[8:]
    if recovery:
        classes = entry.get("classes", [])
        out += pack_int32(len(classes)) + b"".join(pack_class(c) for c in classes)
        out += pack_blob(entry.get("apiStrings", b""))
    return out


def serve_offer(session, frame, nth, recovery):
    """Request 20 after its code: fills frame and returns the last answer, which the caller
    writes after it has recorded the frame."""
    wire = session.wire
    rule = session.rule
    ready = ready_status(rule, nth)
    frame["ready"] = ready
    if ready != OK:
        return pack_int32(ready)
    session.stream.write(pack_int32(ready))
    session.stream.flush()
    frame["module"] = wire.int32()
    tag, raw = wire.string("module path")
    frame["pathTag"] = tag
    frame["path"] = None if raw is None else raw.decode("utf-8", "replace")
    frame["version"] = [wire.int16() for _ in range(4)]
    digest = wire.blob("module digest")
    frame["digest"] = digest.hex()
    if len(digest) != DIGEST_BYTES:
        frame["warnings"] = ["digest of %d bytes" % len(digest)]
    entry = module_spec(rule, frame["module"])
    status = entry.get("status", SEND_FILE)
    frame["status"] = status
    if status not in (OK, SEND_FILE):
        return pack_int32(status)
    if status == SEND_FILE:
        session.stream.write(pack_int32(status))
        session.stream.flush()
        data = wire.blob("module file")
        frame["uploaded"] = len(data)
        frame["uploadMd5"] = md5(data)
        frame["digestOk"] = frame["uploadMd5"] == frame["digest"]
        status = entry.get("uploadStatus", OK)
        frame["uploadStatus"] = status
        if status != OK:
            return pack_int32(status)
    frame["delta"] = len(entry.get("delta", b""))
    frame["recovery"] = recovery
    if recovery:
        frame["classes"] = len(entry.get("classes", []))
    return pack_int32(status) + answer_rest(entry, recovery)


def serve_release(session, frame):
    """Request 33 after its code: fills frame and returns the answer."""
    frame["ticks"] = session.wire.int64()
    frame["module"] = session.wire.int32()
    status = module_spec(session.rule, frame["module"]).get("release", OK)
    frame["status"] = status
    return pack_int32(status)
