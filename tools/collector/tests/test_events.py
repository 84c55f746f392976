"""The event channel: record framing, sub-agent ids, payloads, cached strings and bad input."""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from helpers import COLLECTOR, astr, frames_of, i8, i16, i32, i64, opening, run_session

from standin.channels.events import (CachedStrings, Reader, decode_record, entry_tag, is_subagent_mode,
                                     split_records)
from standin.record import Recorder
from standin.script import Script
from standin.session import Session
from standin.wire import MemoryStream, ProtocolError, Stop

DECODE = os.path.join(os.path.dirname(COLLECTOR), "decode_events.py")


def rec(kind, payload):
    """A whole record: 24-bit length (header included), type byte, payload."""
    length = len(payload) + 4
    return length.to_bytes(3, "big") + bytes([kind]) + payload


END_PATH = rec(40, i32(1) + i32(2) + i32(3))
EOF_EVENT = rec(64, b"")


class PayloadTest(unittest.TestCase):
    """Rows of (name, record, sub-agent mode, expected fields) for layouts with choices in them."""

    CASES = [
        ("insertLinkWithoutExit", rec(36, i32(7) + i32(1) + i32(-1) + i8(4) + i64(99)), False,
         {"event": "InsertLink", "tagId": 7, "exitTagHopCount": -1, "tickCount": 99}),
        ("subAgentIdBeforePayload", rec(40, i32(0x1234) + i32(1) + i32(2) + i32(3)), True,
         {"subAgentId": 0x1234, "tagId": 1, "skippedEvents": 2, "flags": 3}),
        ("startRootPathNoCross", rec(38, i8(1) + i32(2) + i32(3) + astr(367, "") + astr(367, "")
                                     + i64(5) + i32(-1) + i8(0)), False,
         {"cross": [-1], "customTag": None, "tickCount": 5}),
        ("methodEntryTwoArguments", rec(1, i64(1) + i32(2) + i64(3) + i64(4) + bytes([0x03])
                                        + i8(6) + i32(-5) + i8(17) + astr(1209, "x")
                                        + i32(8) + i32(9) + i32(0)), False,
         {"arguments": [{"type": 6, "value": -5}, {"type": 17, "tag": 1209, "text": "x"}],
          "attachmentKinds": []}),
        ("twoWordAttachmentMask", rec(2, i32(1) + i64(2) + i64(3) + i8(0) + i32(4)
                                      + bytes.fromhex("80000000 00000100 cc")), False,
         {"attachmentKinds": [40], "attachments": "cc"}),
        ("ambientSamplingVarints", rec(70, i32(1) + i8(2) + i64(3) + i16(0) + i16(2)
                                       + bytes.fromhex("01 8001 03")), False,
         {"methodIndices": [-1, 64], "value": -2}),
        ("metricsEntries", rec(94, i8(1) + i32(2) + i32(7) + i64(-1) + i32(8) + i64(1 << 40)),
         False, {"flag": 1, "metrics": [[7, -1], [8, 1 << 40]]}),
        ("registerSubAgentPairs", rec(87, i32(1) + astr(1209, "agent.type") + astr(1209, "sub")),
         False, {"properties": [["agent.type", "sub"]]}),
        ("unknownTypeKeepsPayload", rec(99, b"\x01\x02"), False,
         {"event": "unknown", "payload": "0102"}),
        ("subAgentStatistics", rec(79, i32(5) + bytes.fromhex("04 0e 00 02 04 14 0a 0c")), True,
         {"subAgentId": 5, "counters": [{"id": 7, "count": 0},
                                        {"id": 1, "count": 2, "total": 10, "minimum": 5, "maximum": 6}]}),
        # A connection pool with a block (kind 24) and an SQL node without names (kind 12), in
        # the order of their bits.
        ("connectionPoolAndSqlAttachments",
         rec(2, i32(1) + i64(2) + i64(3) + i8(0) + i32(4) + i32((1 << 24) | (1 << 12))
             + i32(-1) + i32(0) + astr(1209, "select 1") + i32(-1) + astr(1209, "v")
             + i32(-9) + i32(3) + astr(1209, "jdbc")), False,
         {"attachmentKinds": [12, 24], "decodedAttachments": [
             {"kind": 12, "name": "SQLNode", "number": -1, "statement": {"tag": 1209, "text": "select 1"},
              "values": ["v"]},
             {"kind": 24, "name": "ConnectionPool", "poolId": 9, "value": 3,
              "block": {"tag": 1209, "text": "jdbc"}}]}),
        ("clientWebRequestAttachment",
         rec(2, i32(1) + i64(2) + i64(3) + i8(0) + i32(4) + i32(1 << 28) + i32(0) + astr(1209, "GET")
             + astr(1209, "/a") + i32(0) + astr(1209, "h") + i32(200)), False,
         {"decodedAttachments": [{"kind": 28, "name": "ClientWebRequest", "texts": ["GET", "/a", "h"],
                                  "number": 200}]}),
        # The web-server master's end-user data (21), application (25) and mobile tag (26).
        ("webServerAttachments",
         rec(1, i64(1) + i32(2) + i64(3) + i64(4) + bytes([0]) + i32(8) + i32(9)
             + i32((1 << 21) | (1 << 25) | (1 << 26)) + astr(1209, "eum") + astr(1209, "pc") + astr(1209, "")
             + i32(7) + i32(-2) + i8(1) + astr(1209, "shop") + astr(1209, "MT;1")), False,
         {"attachmentKinds": [21, 25, 26], "decodedAttachments": [
             {"kind": 21, "name": "EuWebRequest", "texts": ["eum", "pc", ""], "values": [7, -2], "flag": 1},
             {"kind": 25, "name": "Application", "application": "shop"},
             {"kind": 26, "name": "EuMobileWebRequest", "taggingHeader": "MT;1"}]}),
        # A kind without a decoder keeps its bytes.
        ("undecodedAttachmentKeepsBytes", rec(2, i32(1) + i64(2) + i64(3) + i8(0) + i32(4) + i32(1 << 30)
                                              + bytes.fromhex("abcd")), False,
         {"attachmentKinds": [30], "attachments": "abcd"}),
    ]

    def test_fields(self):
        for name, record, subagent, expected in self.CASES:
            with self.subTest(name):
                out = decode_record(record, subagent)
                self.assertNotIn("error", out)
                for key, value in expected.items():
                    self.assertEqual(value, out[key], key)


class BadPayloadTest(unittest.TestCase):
    """A payload that does not fit its type is reported with its bytes, never raised."""

    CASES = [
        ("truncatedEndPath", rec(40, i32(1) + i32(2)), "runs past the record"),
        ("textLengthPastTheEnd", rec(84, bytes.fromhex("04b9 00001000") + b"ab"), "runs past"),
        ("negativeTextLength", rec(84, bytes.fromhex("04b9 fffffffe")), "text length -2"),
        ("hugePairCount", rec(87, i32(0x7FFFFFFF)), "pair count"),
        ("endUserActionPostBodyPastTheEnd", rec(63, (bytes.fromhex("016f ffffffff") * 4) + astr(1209, "")
                                                 + bytes.fromhex("016f ffffffff") + i32(0) + i64(0)
                                                 + i32(1000)), "runs past"),
        ("negativeCrashReportLength", rec(74, (bytes.fromhex("016f ffffffff") * 4) + i64(0) + i32(1)
                                          + i32(-3)), "raw block of -3"),

        ("hugeCounterCount", rec(79, bytes.fromhex("feffffff0f")), "counter count"),
        ("negativeFrameCount", rec(27, i64(0) + i64(0) + astr(1209, "m") + astr(1209, "E")
                                   + i32(-1)), "frame count -1"),
        ("endlessVarint", rec(65, i32(1) + i8(0) + i64(0) + i16(0) + i16(1) + b"\xff" * 6),
         "varint longer"),
        ("customTagKind", rec(38, i8(0) + i32(1) + i32(0) + astr(367, "") + astr(367, "")
                              + i64(0) + i32(-1) + i8(9)), "custom tag kind 9"),
    ]

    def test_reported(self):
        for name, record, fragment in self.CASES:
            with self.subTest(name):
                out = decode_record(record)
                self.assertIn(fragment, out["error"])
                self.assertEqual(record[4:].hex(), out["payload"])

    def test_trailing_bytes_are_a_warning(self):
        out = decode_record(rec(40, i32(1) + i32(2) + i32(3) + b"\x00"))
        self.assertEqual(["1 bytes after the payload"], out["warnings"])


class FramingTest(unittest.TestCase):
    def test_records_split_at_their_lengths(self):
        data = END_PATH + EOF_EVENT + END_PATH
        self.assertEqual([0, 16, 20], [offset for offset, _ in split_records(data)])

    def test_bad_framing_is_a_protocol_error(self):
        for name, data in [("lengthBelowHeader", b"\x00\x00\x02\x40"),
                           ("lengthPastTheEnd", b"\x00\x00\x20\x40" + i32(1)),
                           ("shortHeader", END_PATH + b"\x00\x00")]:
            with self.subTest(name):
                with self.assertRaises(ProtocolError):
                    list(split_records(data))

    def test_subagent_mode_from_the_handshake_properties(self):
        for pairs, expected in [([("agent.subtechtype", "z")], True),
                                ([("agent.type", "master")], True),
                                ([("agent.type", "sub"), ("agent.subtechtype", "j")], False),
                                ([], False)]:
            with self.subTest(pairs=pairs):
                self.assertEqual(expected, is_subagent_mode(pairs))


class CachedStringsTest(unittest.TestCase):
    def read(self, cache, data):
        warnings = []
        return cache.read(Reader(data), warnings), warnings

    def test_definition_then_reference(self):
        cache = CachedStrings()
        first, w1 = self.read(cache, i16(-1) + i16(0) + astr(1209, "eth0"))
        second, w2 = self.read(cache, i16(0))
        self.assertEqual({"id": 0, "defined": True, "text": "eth0"}, first)
        self.assertEqual({"id": 0, "defined": False, "text": "eth0"}, second)
        self.assertEqual([], w1 + w2)

    def test_redefinition_replaces_and_unknown_id_warns(self):
        cache = CachedStrings()
        self.read(cache, i16(-1) + i16(3) + astr(1209, "old"))
        self.read(cache, i16(-1) + i16(3) + astr(1209, "new"))
        self.assertEqual("new", self.read(cache, i16(3))[0]["text"])
        cache.clear()
        out, warnings = self.read(cache, i16(3))
        self.assertIsNone(out["text"])
        self.assertEqual(["cached string id 3 used before its definition"], warnings)


class ChannelTest(unittest.TestCase):
    def test_event_channel_decodes_records_until_the_agent_closes(self):
        data = (opening(102, pairs=[("agent.type", "master")]) + rec(40, i32(9) + END_PATH[4:])
                + rec(64, i32(9)) + b"\x00\x00")
        result, _, frames, _ = run_session(data)
        events = frames_of(frames, "event")
        self.assertEqual(["EndPath", "EventSenderEOF"], [e["event"] for e in events])
        self.assertEqual([9, 9], [e["subAgentId"] for e in events])
        self.assertEqual([0, 20], [e["offset"] for e in events])
        raw = b"".join(bytes.fromhex(f["hex"]) for f in frames_of(frames, "data"))
        self.assertEqual(30, len(raw))
        self.assertEqual("agent closed after 30 data bytes", result)

    def test_a_cut_after_records_reads_what_was_taken_then_closes(self):
        # Every record taken before the cut is decoded, the cut one's partial bytes are told.
        data = opening(102) + rec(40, END_PATH[4:]) * 3 + b"\x00\x00\x20\x28"
        result, stream, frames, _ = run_session(data, {"channels": {"Eventsender": {"closeAfterRecords": 2}}})
        self.assertEqual(3, len(frames_of(frames, "event")))
        self.assertEqual([{"by": "collector", "records": 3, "partial": 4}],
                         [{k: f[k] for k in ("by", "records", "partial")} for f in frames_of(frames, "close")])
        self.assertTrue(stream.closed)
        self.assertEqual("closed by the collector after 3 records", result)

    def test_record_length_below_its_header_ends_the_connection(self):
        _, _, frames, _ = run_session(opening(102) + b"\x00\x00\x01\x40")
        self.assertEqual([], frames_of(frames, "event"))
        self.assertIn("length 1", frames_of(frames, "error")[0]["message"])


class CountingTest(unittest.TestCase):
    """--count-events: records framed and counted by type; only pings and the end recorded."""

    def setUp(self):
        # Properties an earlier session of the same agent announced (sub-agent mode) stay out.
        import standin.session
        standin.session._AGENT_PROPERTIES.clear()

    @staticmethod
    def run_counting(data):
        script = Script()
        script.count_events = True
        recorder = Recorder(keep=True)
        session = Session(1, MemoryStream(data), script, recorder,
                          Stop(threading.Event(), time.monotonic() + 60), sleep=lambda s: None)
        result = session.run()
        return result, recorder.frames, recorder.summaries[0]

    def test_counts_records_across_reads(self):
        # 80 004 bytes: a record straddles the end of the first read (64 KiB).
        result, frames, summary = self.run_counting(opening(102) + END_PATH * 5000 + EOF_EVENT)
        self.assertEqual([], frames_of(frames, "data"))
        self.assertEqual(["EventSenderEOF"], [f["event"] for f in frames_of(frames, "event")])
        self.assertEqual({"EndPath": 5000, "EventSenderEOF": 1}, summary["events"])
        counted = frames_of(frames, "eventCounts")
        self.assertEqual([{"EndPath": 5000, "EventSenderEOF": 1}], [f["events"] for f in counted])
        self.assertEqual(1, counted[0]["pathsWithoutStart"], "path 1 ended without its start")
        self.assertEqual("agent closed after 80004 data bytes", result)
        self.assertIn("events: EndPath=5000 EventSenderEOF=1",
                      recorder_of(summary).summary_text(0, "test"))

    def test_pings_are_recorded_and_paths_checked_for_their_start(self):
        def start(tag):
            return rec(38, i8(0) + i32(tag) + i32(0) + astr(367, "") + astr(367, "") + i64(5) + i32(-1) + i8(0))

        def end(tag):
            return rec(40, i32(tag) + i32(0) + i32(0))

        def continued(tag):
            return rec(39, i32(tag) + i32(4) * 5 + i8(100) + i32(0) + astr(367, "") + i64(5) + i32(-1))

        def entry(tag, arguments=b"\x00"):
            return rec(1, i64(9) + i32(1) + i64(5) + i64(-1) + arguments + i32(tag) + i32(1) + i8(0))

        ping = rec(29, i64(7) + i32(3) + i32(2) + i8(0))
        # (name, records, paths without their start, paths without their end)
        cases = [
            ("whole paths", start(1) + end(1) + start(2) + end(2), 0, 0),
            ("an end before its start", end(3) + start(3), 1, 1),
            ("ends of two paths never started", start(1) + end(4) + end(5) + end(4), 2, 1),
            ("entries inside their paths", start(1) + entry(1) + entry(1) + end(1), 0, 0),
            ("an entry of a path never started", start(1) + entry(6) + end(1), 1, 0),
            ("a tag started again and left open", start(1) + end(1) + start(1) + entry(1), 0, 1),
            ("a path continued from a caller's tag", continued(8) + entry(8) + end(8), 0, 0),
            # An argument set that is not empty: the tag is found by decoding the record.
            ("an entry with an argument", start(2) + entry(2, b"\x01" + i8(6) + i32(4)) + end(2), 0, 0),
            # Captured arguments are skipped in place to the tag.
            ("an entry with texts", start(2) + entry(2, b"\x03" + i8(17) + astr(1209, "item1") + i8(17) +
                                                    astr(1209, "")) + end(2), 0, 0),
            ("a texted entry of a path never started", start(1) + entry(7, b"\x01" + i8(17) + astr(1209, "x")) +
             end(1), 1, 0),
            ("a text running past its entry", start(1) + rec(1, i64(9) + i32(1) + i64(5) + i64(-1) + b"\x01" +
                                                             i8(17) + i16(1209) + i32(99)) + end(1), 1, 0),
            ("a cut entry", start(1) + rec(1, i64(9)) + end(1), 1, 0),
        ]
        for name, data, without, unended in cases:
            with self.subTest(name):
                _, frames, _ = self.run_counting(opening(102) + data + ping + EOF_EVENT)
                pings = [f for f in frames_of(frames, "event") if f["event"] == "Ping"]
                self.assertEqual([(3, 2)], [(f["discardedEvents"], f["skippedChainletEvents"]) for f in pings])
                counted = frames_of(frames, "eventCounts")[0]
                self.assertEqual(without, counted["pathsWithoutStart"])
                self.assertEqual(unended, counted["pathsWithoutEnd"])

    def test_entry_tags_read_in_place_as_decoded(self):
        # (name, argument set, whether it can be skipped in place)
        cases = [
            ("no argument", b"\x00", True),
            ("an int", b"\x01" + i8(6) + i32(4), True),
            ("two texts", b"\x03" + i8(17) + astr(1209, "item1") + i8(17) + astr(1209, ""), True),
            ("a null text", b"\x01" + i8(17) + i16(1209) + i32(-1), True),
            ("six kinds", b"\x3f" + i8(1) + i8(1) + i8(3) + i16(2) + i8(4) + i64(0) + i8(5) + i32(0) + i8(7) +
             i64(3) + i8(0), True),
            ("a two-byte argument set", b"\x81\x01" + i8(6) + i32(4) + i8(6) + i32(5), True),
            ("a text running past the record", b"\x01" + i8(17) + i16(1209) + i32(99), False),
            ("a varint running past the record", b"\x81", False),
        ]
        for name, arguments, whole in cases:
            for subagent in (False, True):
                with self.subTest(name, subagent=subagent):
                    payload = i64(9) + i32(1) + i64(5) + i64(-1) + arguments
                    if whole:
                        payload += i32(77) + i32(1) + i8(0)
                    record = rec(1, (i32(5) if subagent else b"") + payload)
                    tag = entry_tag(b"xy" + record, 2, len(record), subagent)
                    self.assertEqual(77 if whole else None, tag)
                    if whole:
                        self.assertEqual(77, decode_record(record, subagent)["tagId"])

    def test_bad_length_ends_the_connection_with_what_was_counted(self):
        _, frames, summary = self.run_counting(opening(102) + END_PATH + b"\x00\x00\x01\x40")
        self.assertIn("length 1", frames_of(frames, "error")[0]["message"])
        self.assertEqual({"EndPath": 1}, summary["events"])


def recorder_of(summary):
    recorder = Recorder()
    recorder.open_summary(summary)
    return recorder


class DecodeFileTest(unittest.TestCase):
    def run_decoder(self, data, *extra):
        with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
            f.write(data)
        try:
            return subprocess.run([sys.executable, DECODE, "--decode-file", f.name] + list(extra),
                                  capture_output=True, text=True, timeout=60)
        finally:
            os.unlink(f.name)

    def test_one_json_line_per_record(self):
        done = self.run_decoder(END_PATH + EOF_EVENT)
        self.assertEqual(0, done.returncode, done.stderr)
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual([("EndPath", 0), ("EventSenderEOF", 16)],
                         [(e["event"], e["offset"]) for e in lines])

    def test_broken_framing_prints_what_came_before_and_fails(self):
        done = self.run_decoder(END_PATH + b"\x00\x00\x02\x40")
        self.assertEqual(1, done.returncode)
        self.assertEqual(1, len(done.stdout.splitlines()))
        self.assertIn("length 2", done.stderr)


if __name__ == "__main__":
    unittest.main()
