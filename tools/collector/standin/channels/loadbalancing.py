"""The load-balancing exchange, which replaces the handshake on its connection.

Agent: int32 38, four int32 version numbers, int64 start time XOR process id. Collector: int32
response code; on 200 an int16 group count and one int16-length string per group, which the
agent acknowledges with int32 200. Then the agent closes the connection.

Script data: `peers` (the group texts), `peersCount` (announce this count instead of the number
of texts, to test an agent against a count beyond what follows), `peersCut` (send only that many
bytes of the count and texts, then close).
"""

from ..wire import pack_collector_string, pack_int16

EXPECTED_VERSION = [7, 2, 0, 1697]
ACCEPTED = (200, 406)


def serve(session):
    from ..session import EndSession
    wire = session.wire
    frame = {"frame": "loadBalancing", "request": 38,
             "version": [wire.int32() for _ in range(4)], "startXorPid": wire.int64()}
    if frame["version"] != EXPECTED_VERSION:
        frame["warnings"] = ["version %s, expected %s" % (frame["version"], EXPECTED_VERSION)]
    session.emit(frame)
    code = session.reply_code("response", ACCEPTED)
    if code == 200:
        peers = session.rule["peers"]
        count = session.rule.get("peersCount")
        count = len(peers) if count is None else count
        data = pack_int16(count) + b"".join(pack_collector_string(p) for p in peers)
        cut = session.rule.get("peersCut")
        if cut is not None and cut < len(data):
            session.stream.send_cut(data, cut)
            session.emit({"frame": "peers", "peers": peers, "count": count, "cut": cut})
            raise EndSession("closed in the middle of the peer list after %d of %d bytes" % (
                cut, len(data)))
        session.stream.write(data)
        session.stream.flush()
        frame = {"frame": "peers", "peers": peers}
        if count != len(peers):
            frame["count"] = count
        session.emit(frame)
        session.stage = "acknowledgement"
        ack = wire.int32()
        frame = {"frame": "ack", "code": ack}
        if ack != 200:
            frame["warnings"] = ["acknowledgement %d, expected 200" % ack]
        session.emit(frame)
    session.summary["handshake"] = "complete"
    session.drain_quietly()
    raise EndSession("load balancing answered %d" % code)
