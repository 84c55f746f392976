"""Metadata deltas for .NET modules, as the stand-in answers a module offer with them.

A delta is a compressed record count and the records. Each record is a little-endian 32-bit token
(its high byte the kind) and the kind's fields: u16 and u32 little-endian, compressed unsigned
integers (1, 2 or 4 bytes), blobs (a compressed length and the bytes) and texts (a blob of UTF-16LE
characters ending with a 0 character).

GOLDEN holds one delta per record kind (and the variants the agent tells apart); `encode` makes
the bytes, `decode` reads them back with a reader of its own. Run as a program, it prints one line
per golden delta: its name and its bytes in hex.
"""

import sys

# Field layouts per kind: (name, type) in wire order. "tokens" is a compressed count and that
# many u32 tokens.
LAYOUTS = {
    0x01: (("scope", "u32"), ("name", "text")),
    0x02: (("name", "text"), ("flags", "u32"), ("extends", "u32"), ("interfaces", "tokens"), ("enclosing", "u32")),
    # A TypeDef record for a row the module has: its properties only.
    "typedefprops": (("flags", "u32"), ("extends", "u32"), ("interfaces", "tokens")),
    0x04: (("type", "u32"), ("name", "text"), ("flags", "u16"), ("signature", "blob"), ("constant", "blob"),
           ("elementType", "u16")),
    0x06: (("type", "u32"), ("name", "text"), ("flags", "u16"), ("signature", "blob"), ("implFlags", "u16"),
           ("rva", "u32")),
    0x08: (("flags", "u16"), ("sequence", "u16"), ("method", "u32"), ("name", "text"), ("constant", "blob"),
           ("elementType", "u16")),
    0x0A: (("scope", "u32"), ("name", "text"), ("signature", "blob")),
    0x0C: (("owner", "u32"), ("constructor", "u32"), ("value", "blob")),
    0x0D: (("target", "u32"), ("nativeType", "blob")),
    0x11: (("signature", "blob"),),
    0x19: (("type", "u32"), ("body", "u32"), ("declaration", "u32")),
    0x1A: (("name", "text"),),
    0x1B: (("signature", "blob"),),
    0x1C: (("method", "u32"), ("flags", "u16"), ("importName", "text"), ("module", "u32")),
    0x23: (("key", "blob"), ("name", "text"), ("major", "u16"), ("minor", "u16"), ("build", "u16"),
           ("revision", "u16")),
    # An AssemblyRef record for a row the module has: the same fields, set on that row.
    "assemblyrefprops": (("key", "blob"), ("name", "text"), ("major", "u16"), ("minor", "u16"), ("build", "u16"),
                         ("revision", "u16")),
    0x2A: (("index", "u16"), ("flags", "u16"), ("owner", "u32"), ("name", "text")),
    0x2B: (("parent", "u32"), ("signature", "blob")),
    0x66: (("body", "blob"), ("cloned", "u8")),
    # The characters and a 0 character, as a blob.
    0x70: (("value", "utf16blob"),),
}

# A tiny-header body (0x2A: 10 bytes of code) and a fat-header body with one local signature.
TINY_BODY = bytes([0x2A, 0x00, 0x28, 0x01, 0x00, 0x00, 0x0A, 0x02, 0x28, 0x02, 0x00])
FAT_BODY = bytes.fromhex("1330020008000000011100112a0000000000000000")

# Records: (token, fields); a TypeDef or an AssemblyRef of a row the module already has is marked
# "typedefprops" or "assemblyrefprops".
GOLDEN = {
    "typeref": [(0x01000005, {"scope": 0x23000001, "name": "System.Object"})],
    "typedef": [(0x02000007, {"name": "Qv.Probe", "flags": 0x00100001, "extends": 0x01000005,
                              "interfaces": [0x01000006], "enclosing": 0})],
    "nestedtype": [(0x02000008, {"name": "Inner", "flags": 0x2, "extends": 0x01000005, "interfaces": [],
                                 "enclosing": 0x02000007})],
    "typedefprops": [(0x02000002, {"kind": "typedefprops", "flags": 0x1, "extends": 0x01000005,
                                   "interfaces": [0x01000006, 0x01000007]})],
    "field": [(0x04000003, {"type": 0x02000007, "name": "count", "flags": 0x0011, "signature": b"\x06\x08",
                            "constant": b"\x2a\x00\x00\x00", "elementType": 8})],
    "fieldnoconstant": [(0x04000004, {"type": 0x02000007, "name": "total", "flags": 0x0001,
                                      "signature": b"\x06\x08", "constant": b"", "elementType": 8})],
    "method": [(0x06000009, {"type": 0x02000007, "name": "Enter", "flags": 0x0096, "signature": b"\x00\x00\x01",
                             "implFlags": 0, "rva": 0})],
    "param": [(0x08000002, {"flags": 0x1000, "sequence": 1, "method": 0x06000009, "name": "value",
                            "constant": b"\x07\x00", "elementType": 6})],
    "memberref": [(0x0A000004, {"scope": 0x01000005, "name": ".ctor", "signature": b"\x20\x00\x01"})],
    "customattribute": [(0x0C000001, {"owner": 0x02000007, "constructor": 0x0A000004, "value": b"\x01\x00\x00\x00"})],
    "fieldmarshal": [(0x0D000001, {"target": 0x04000003, "nativeType": b"\x14"})],
    "standalonesig": [(0x11000002, {"signature": b"\x07\x01\x08"})],
    "methodimpl": [(0x19000001, {"type": 0x02000007, "body": 0x06000009, "declaration": 0x0A000004})],
    "moduleref": [(0x1A000001, {"name": "qvagentcore.dll"})],
    "modulerefcase": [(0x1A000002, {"name": "QVAGENTCORE.DLL"})],
    "modulereflonger": [(0x1A000003, {"name": "qvagentcore.dll.bak"})],
    "typespec": [(0x1B000001, {"signature": b"\x15\x12\x08\x01\x08"})],
    "implmap": [(0x1C000001, {"method": 0x06000009, "flags": 0x0100, "importName": "qvEnter",
                              "module": 0x1A000001})],
    "assemblyreftoken": [(0x23000002, {"key": bytes(range(8)), "name": "mscorlib", "major": 4, "minor": 0,
                                       "build": 0, "revision": 0})],
    "assemblyrefkey": [(0x23000003, {"key": bytes(range(160)), "name": "Qv.Agent", "major": 1, "minor": 2,
                                     "build": 3, "revision": 4})],
    "assemblyrefprops": [(0x23000001, {"kind": "assemblyrefprops", "key": bytes.fromhex("b77a5c561934e089"),
                                       "name": "mscorlib", "major": 4, "minor": 0, "build": 0, "revision": 0})],
    "genericparam": [(0x2A000001, {"index": 0, "flags": 0, "owner": 0x02000007, "name": "T"})],
    "methodspec": [(0x2B000001, {"parent": 0x06000009, "signature": b"\x0a\x01\x08"})],
    "methodbody": [(0x66000012, {"body": FAT_BODY, "cloned": 0})],
    "clonedbody": [(0x66000013, {"body": TINY_BODY, "cloned": 1})],
    "userstring": [(0x70000001, {"value": "Hello"})],
    "userstringempty": [(0x70000002, {"value": ""})],
    # The instrumentation of one method: its helper's reference, the rewritten body, a string.
    "instrumented": [
        (0x01000005, {"scope": 0x23000001, "name": "Qv.Agent.Probe"}),
        (0x0A000004, {"scope": 0x01000005, "name": "Enter", "signature": b"\x00\x00\x01"}),
        (0x66000001, {"body": TINY_BODY, "cloned": 0}),
        (0x70000001, {"value": "probe"}),
    ],
    # Two rewritten bodies of one module: a plain one and a cloned one.
    "mixedbodies": [
        (0x66000021, {"body": FAT_BODY, "cloned": 0}),
        (0x66000022, {"body": TINY_BODY, "cloned": 1}),
    ],
}


def compressed(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x4000:
        return bytes([0x80 | (n >> 8), n & 0xFF])
    if n < 0x20000000:
        return bytes([0xC0 | (n >> 24), (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF])
    raise ValueError("%d does not fit a compressed integer" % n)


def blob(data):
    return compressed(len(data)) + data


def text(value):
    return blob(value.encode("utf-16-le") + b"\0\0")


def layout_of(token, fields):
    return LAYOUTS[fields.get("kind", token >> 24)]


def encode_record(token, fields):
    out = token.to_bytes(4, "little")
    for name, kind in layout_of(token, fields):
        value = fields[name]
        if kind == "u8":
            out += bytes([value])
        elif kind == "u16":
            out += value.to_bytes(2, "little")
        elif kind == "u32":
            out += value.to_bytes(4, "little")
        elif kind == "blob":
            out += blob(value)
        elif kind in ("text", "utf16blob"):
            out += text(value)
        elif kind == "tokens":
            out += compressed(len(value)) + b"".join(t.to_bytes(4, "little") for t in value)
    return out


def encode(records):
    return compressed(len(records)) + b"".join(encode_record(token, fields) for token, fields in records)


class Reader:
    """The stand-in's own reader of deltas; every read checked against the end."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if n > len(self.data) - self.at:
            raise ValueError("delta ends at %d, %d more bytes wanted" % (len(self.data), n))
        part = self.data[self.at:self.at + n]
        self.at += n
        return part

    def compressed(self):
        first = self.take(1)[0]
        if first & 0x80 == 0:
            return first
        if first & 0xC0 == 0x80:
            return ((first & 0x3F) << 8) | self.take(1)[0]
        if first & 0xE0 == 0xC0:
            rest = self.take(3)
            return ((first & 0x1F) << 24) | (rest[0] << 16) | (rest[1] << 8) | rest[2]
        self.take(1)
        return 0

    def text(self):
        raw = self.take(self.compressed())
        characters = raw.decode("utf-16-le")
        if "\0" not in characters:
            raise ValueError("text without its 0 character")
        return characters[:characters.index("\0")]


def decode(data, existing=()):
    """The records of a delta; existing: the TypeDef and AssemblyRef tokens the module already has."""
    reader = Reader(data)
    records = []
    for _ in range(reader.compressed()):
        token = int.from_bytes(reader.take(4), "little")
        kind = token >> 24
        if token in existing:
            kind = {0x02: "typedefprops", 0x23: "assemblyrefprops"}.get(kind, kind)
        if kind not in LAYOUTS:
            raise ValueError("unknown record kind 0x%08X" % token)
        fields = {"kind": kind} if isinstance(kind, str) else {}
        for name, field in LAYOUTS[kind]:
            if field == "u8":
                fields[name] = reader.take(1)[0]
            elif field == "u16":
                fields[name] = int.from_bytes(reader.take(2), "little")
            elif field == "u32":
                fields[name] = int.from_bytes(reader.take(4), "little")
            elif field == "blob":
                fields[name] = reader.take(reader.compressed())
            elif field in ("text", "utf16blob"):
                fields[name] = reader.text()
            elif field == "tokens":
                fields[name] = [int.from_bytes(reader.take(4), "little") for _ in range(reader.compressed())]
        records.append((token, fields))
    if reader.at != len(data):
        raise ValueError("%d bytes after the last record" % (len(data) - reader.at))
    return records


def golden_hex(name):
    return encode(GOLDEN[name]).hex()


def main():
    for name in GOLDEN:
        print(name, golden_hex(name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
