"""The bootstrap's session, which replaces the handshake on its connection.

Bootstrap: int32 32, four int32 version. Collector: four int32 version (`collectorVersion`).
Bootstrap: the character-set name (tag 367). Collector: int16 CCSID (point `charset`).
Bootstrap: agent name, host name, int32 pid; from collector 7.1.0.1378 an int32 count and that
many key/value strings. Collector: int32 code (point `bootstrap`).
Bootstrap: bytes os, architecture, bits, technology; the addInfo string. Collector: int32 code
(point `decision`); from 7.0.0.2167 a hand-over byte (`handOver`, with `endpointUrls` as an
int16 count and strings, and from 7.0.0.2217 the bootstrap's reachable byte read and the final
byte `handOverDecision` sent); four int32 requested version (`libraryVersion`); from 7.0.0.2167
the file name (`fileName`); the digest block (`digest`).
Bootstrap: int32 200 (done) or 210, answered with the library block (`library`, a file path).

Script data: `library`, `libraryVersion` (default 7.2.0.1697 with a library, else 0.0.0.0),
`digest` ("auto": the library's MD5; "none": an empty block; else hexadecimal bytes),
`libraryCut` (send only that many bytes of the library block, then close), `libraryAnnounce`
(the length the block announces, when it differs from the bytes sent).
"""

import hashlib

from ..wire import BLOB_PARITY, pack_blob, pack_collector_string, pack_int16, pack_int32, pack_uint16

BOOTSTRAP_KIND = 109
MAX_PROPERTIES = 1000
REQUEST_DOWNLOAD = 210
DEFAULT_VERSION = [7, 2, 0, 1697]


def at_least(version, other):
    return list(version) >= list(other)


def _library_bytes(session):
    path = session.rule.get("library")
    if not path:
        return None
    with open(path, "rb") as f:
        return f.read()


def _digest(session, library):
    wanted = session.rule.get("digest") or "auto"
    if wanted == "none":
        return b""
    if wanted == "auto":
        return hashlib.md5(library).digest() if library is not None else b""
    return bytes.fromhex(wanted)


def _library_block(session, library):
    announce = session.rule.get("libraryAnnounce")
    if announce is None:
        return pack_blob(library)
    return pack_int32(announce) + ((announce & 0xFFFFFFFF) ^ BLOB_PARITY).to_bytes(4, "big") + library


def serve(session):
    from ..session import EndSession
    wire = session.wire
    session.set_kind(BOOTSTRAP_KIND)
    rule = session.rule
    frame = {"frame": "bootstrap", "request": 32, "version": [wire.int32() for _ in range(4)]}
    session.emit(frame)
    collector = rule.get("collectorVersion") or DEFAULT_VERSION
    session.stream.write(b"".join(pack_int32(v) for v in collector))
    session.stream.flush()

    session.stage = "charset"
    tag, raw = wire.string("character set name")
    session.emit({"frame": "charset", "ccsid": tag, "name": session.text(raw)})
    session.ccsid = session.reply("charset", pack_uint16)

    session.stage = "bootstrap handshake"
    fields = {}
    for name in ("agentName", "hostName"):
        _, raw = wire.string(name)
        fields[name] = session.text(raw)
    fields["pid"] = wire.int32()
    properties = []
    if at_least(collector, [7, 1, 0, 1378]):
        count = wire.count("property count", MAX_PROPERTIES)
        for _ in range(count):
            _, key = wire.string("property key")
            _, value = wire.string("property value")
            properties.append([session.text(key), session.text(value)])
    fields["properties"] = properties
    session.summary["agent"] = fields["agentName"]
    frame = {"frame": "bootstrapHandshake"}
    frame.update(fields)
    session.emit(frame)
    session.reply_code("bootstrap", (200,))
    session.summary["handshake"] = "complete"

    session.stage = "decision"
    platform = [wire.uint8() for _ in range(4)]
    _, add_info = wire.string("addInfo")
    session.emit({"frame": "decision", "os": platform[0], "architecture": platform[1],
                  "bits": platform[2], "technology": platform[3], "addInfo": session.text(add_info)})
    session.reply_code("decision", (200,))

    library = _library_bytes(session)
    answer = b""
    if at_least(collector, [7, 0, 0, 2167]):
        hand_over = bool(rule.get("handOver"))
        answer += bytes([1 if hand_over else 0])
        if hand_over:
            urls = rule.get("endpointUrls") or []
            answer += pack_int16(len(urls)) + b"".join(pack_collector_string(u) for u in urls)
            if at_least(collector, [7, 0, 0, 2217]):
                session.stream.write(answer)
                session.stream.flush()
                answer = b""
                reachable = wire.uint8()
                decision = bool(rule.get("handOverDecision"))
                session.emit({"frame": "handOver", "reachable": reachable, "decision": decision})
                answer += bytes([1 if decision else 0])
    version = rule.get("libraryVersion")
    if version is None:
        version = DEFAULT_VERSION if library is not None else [0, 0, 0, 0]
    answer += b"".join(pack_int32(v) for v in version)
    if at_least(collector, [7, 0, 0, 2167]):
        answer += pack_collector_string(rule.get("fileName") or "")
    digest = _digest(session, library)
    answer += pack_blob(digest)
    session.stream.write(answer)
    session.stream.flush()
    session.emit({"frame": "requested", "version": version, "digestHex": digest.hex()})

    session.stage = "agent answer"
    code = wire.int32()
    session.emit({"frame": "agentAnswer", "code": code})
    if code == REQUEST_DOWNLOAD:
        if library is None:
            raise EndSession("download asked for without a library")
        block = _library_block(session, library)
        cut = rule.get("libraryCut")
        if cut is not None and cut < len(block):
            session.stream.send_cut(block, cut)
            session.emit({"frame": "download", "bytes": len(library), "cut": cut})
            raise EndSession("closed in the middle of the library after %d of %d bytes" % (cut, len(block)))
        session.stream.write(block)
        session.stream.flush()
        session.emit({"frame": "download", "bytes": len(library)})
    session.drain_quietly()
    raise EndSession("bootstrap answered %d" % code)
