"""What the stand-in serves a Java agent on the instrumentation channel.

- The agent classes (answer to request 4): status 200, then two class lists, each an int32
  count and per class a collector string name, an int32 length and the class file. The first
  list is the classes the agent defines at start; by default every class file under the agent
  class directory (`--agent-classes`), sorted by name. A script gives its own lists in
  `agentClasses` and `laterAgentClasses`: entries are a class name under that directory, or
  {"name": ..., "hex": ...} or {"name": ..., "file": ...}.
- The blacklist (answer to request 36): an int32 count, then per entry a collector string name
  and the 16-byte MD5 digest (`blacklist`: [{"name": ..., "digest": hex}], `blacklistCount`
  announces another count).
- Transformations (answers to requests 3 and 6): by default the class comes back unchanged
  (its own bytes); `transforms` maps a class name (internal form, read from the class file) or
  "*" to an answer {"status", "time", "bytes": hex | "unchanged" | "none", "additional": [names],
  "extra": hex, "transformations": hex, "apiStrings": hex, "cut": n bytes then close,
  "pauseAfter": n bytes, then "pauseSeconds" (default 3) of silence, then the rest,
  "garbage": hex instead of the answer, then close}. The recovery blobs follow only when the
  collector properties say "agent.recoveryenabled" = "true". A class that the rule gives no
  bytes comes back instrumented when the sensor list names it (standin/instrumenter.py).
"""

import hashlib
import os
import struct

from .wire import ProtocolError, pack_blob, pack_collector_string, pack_int16, pack_int32, pack_int64

CLASS_MAGIC = 0xCAFEBABE
OK = 200
# Constant pool tags and the bytes each entry takes after its tag (Utf8 has its own length).
_FIXED = {3: 4, 4: 4, 5: 8, 6: 8, 7: 2, 8: 2, 9: 4, 10: 4, 11: 4, 12: 4, 15: 3, 16: 2, 17: 4, 18: 4, 19: 2, 20: 2}


def class_name(data):
    """The internal name of the class a class file defines, or None when it cannot be read."""
    try:
        if len(data) < 10 or struct.unpack_from(">I", data, 0)[0] != CLASS_MAGIC:
            return None
        count = struct.unpack_from(">H", data, 8)[0]
        pos = 10
        utf8 = {}
        classes = {}
        index = 1
        while index < count:
            tag = data[pos]
            pos += 1
            if tag == 1:
                n = struct.unpack_from(">H", data, pos)[0]
                utf8[index] = data[pos + 2:pos + 2 + n].decode("utf-8", "replace")
                pos += 2 + n
            elif tag in _FIXED:
                if tag == 7:
                    classes[index] = struct.unpack_from(">H", data, pos)[0]
                pos += _FIXED[tag]
                if tag in (5, 6):
                    index += 1
            else:
                return None
            index += 1
        this_class = struct.unpack_from(">H", data, pos + 2)[0]
        return utf8.get(classes.get(this_class))
    except (IndexError, struct.error):
        return None


def load_class_entries(entries, directory):
    """[(name, bytes)] for a script's list, or every class under directory when entries is None."""
    out = []
    if entries is None:
        if not directory or not os.path.isdir(directory):
            return out
        for root, _dirs, files in os.walk(directory):
            for f in files:
                if f.endswith(".class"):
                    path = os.path.join(root, f)
                    rel = os.path.relpath(path, directory)[:-len(".class")].replace(os.sep, "/")
                    out.append((rel, read_file(path)))
        return sorted(out)
    for entry in entries:
        if isinstance(entry, str):
            out.append((entry, read_file(os.path.join(directory or "", entry + ".class"))))
        elif "hex" in entry:
            out.append((entry["name"], bytes.fromhex(entry["hex"])))
        else:
            out.append((entry["name"], read_file(entry["file"])))
    return out


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def pack_class_list(classes, count=None):
    out = pack_int32(len(classes) if count is None else count)
    for name, data in classes:
        out += pack_collector_string(name) + pack_int32(len(data)) + data
    return out


def agent_classes_answer(rule, directory):
    """The answer to request 4 and the frame's summary of it."""
    status = rule.get("agentClassesStatus", OK)
    if status != OK:
        return pack_int32(status), {"status": status}
    first = load_class_entries(rule.get("agentClasses"), directory)
    later = load_class_entries(rule.get("laterAgentClasses", []), directory)
    answer = pack_int32(OK) + pack_class_list(first, rule.get("agentClassesCount")) + pack_class_list(later)
    return answer, {"status": OK, "classes": [n for n, _ in first], "later": [n for n, _ in later]}


def blacklist_answer(rule):
    entries = rule.get("blacklist", [])
    out = pack_int32(rule.get("blacklistCount", len(entries)))
    for entry in entries:
        digest = bytes.fromhex(entry["digest"])
        if len(digest) != 16:
            raise ProtocolError("blacklist digest of %s is not 16 bytes" % entry["name"])
        out += pack_collector_string(entry["name"]) + digest
    return out, len(entries)


def transform_answer(rule, name, data, timed, recovery, sense=None):
    """The answer to request 3 or 6 for the class file data, how it ends (None, or ("cut", n) /
    ("pause", n, seconds) / ("garbage", bytes)) and the frame's summary. Unless the rule gives the class its bytes, sense
    (name, data) -> (instrumented bytes or None, summary fields) may instrument it."""
    transforms = rule.get("transforms", {})
    spec = transforms.get(name, transforms.get("*", {}))
    status = spec.get("status", OK)
    out = pack_int32(status)
    summary = {"status": status, "bytes": spec.get("bytes", "unchanged")}
    if status == OK:
        if timed:
            out += pack_int64(spec.get("time", 0))
        kind = spec.get("bytes", "unchanged")
        transformed = data if kind == "unchanged" else b"" if kind == "none" else bytes.fromhex(kind)
        if "bytes" not in spec and sense is not None:
            instrumented, fields = sense(name, data)
            summary.update(fields)
            if instrumented is not None:
                transformed = instrumented
                summary["bytes"] = "instrumented"
        out += pack_int32(len(transformed)) + transformed
        additional = spec.get("additional", [])
        out += pack_int16(spec.get("additionalCount", len(additional)))
        out += b"".join(pack_collector_string(a) for a in additional)
        extra = bytes.fromhex(spec.get("extra", ""))
        out += pack_int32(len(extra)) + extra
        if recovery:
            transformations = bytes.fromhex(spec.get("transformations", ""))
            out += pack_blob(transformations)
            if transformations:
                out += pack_blob(bytes.fromhex(spec.get("apiStrings", "")))
    ending = None
    if "cut" in spec:
        ending = ("cut", int(spec["cut"]))
    elif "pauseAfter" in spec:
        ending = ("pause", int(spec["pauseAfter"]), float(spec.get("pauseSeconds", 3)))
    elif "garbage" in spec:
        ending = ("garbage", bytes.fromhex(spec["garbage"]))
    return out, ending, summary


def md5(data):
    return hashlib.md5(data).hexdigest()
