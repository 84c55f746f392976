"""The instrumentation channel: recovery exchanges byte for byte and the requests it serves."""

import struct
import unittest

from helpers import astr, frames_of, i8, i16, i32, opening, run_session, ticks

OK = bytes.fromhex("000000C8")
UTF8 = bytes.fromhex("04B9")
EMPTY_BLOB = bytes.fromhex("00000000 AAAAAAAA")
HANDSHAKE_OUT = OK + UTF8 + OK + OK + i32(0)   # part answers, final 200, no collector properties


def blob(data):
    return struct.pack(">iI", len(data), len(data) ^ 0xAAAAAAAA) + data


def reconnect_opening():
    return opening(101, reason=8) + ticks()


class Requests(unittest.TestCase):
    def test_requests_are_recorded_and_answered(self):
        cases = [
            # name, agent bytes after the handshake, collector answer, fields of the request frame
            ("ping", i32(10), OK, {"request": 10}),
            ("log-off", i32(5) + i8(2), OK, {"request": 5, "reason": 2}),
            ("bitset request echoes the set", i32(12) + i8(1) + i32(16) + bytes.fromhex("0102"),
             i32(16) + bytes.fromhex("0102"), {"kind": 1, "hex": "0102"}),
            ("bitset command has no answer", i32(13) + i8(3) + i32(8) + bytes.fromhex("ff"), b"",
             {"kind": 3, "hex": "ff"}),
            ("agent properties", i32(31) + i32(1) + astr(1209, "k") + astr(1209, "v"), b"",
             {"properties": [["k", "v"]]}),
            ("resource report answers four bytes",
             i32(28) + i16(1) + i16(9) + i32(2) + astr(1209, "abc") + i32(1) + i32(-1), bytes(4),
             {"kind": 1, "flags": 2, "text": "abc", "exhaustionCount": 1, "secondsSinceHeapExhaustion": -1}),
            ("transformation time report", i32(28) + i16(0) + i16(24) + struct.pack(">qqq", 5, 7, 60), b"",
             {"kind": 0, "values": [5, 7, 60]}),
            ("sub-agent status", i32(39) + i32(7) + i32(3), OK, {"subAgent": 7, "status": 3}),
            ("sub-agent with its own id", i32(34) + i32(17) + i32(1) + astr(1209, "k") + astr(1209, "v"), OK,
             {"subAgent": 17, "properties": [["k", "v"]]}),
            ("sub-agent without id gets one", i32(34) + i32(-1) + i32(0), i32(256),
             {"subAgent": -1, "assigned": 256}),
            ("method registration keeps each text's tag",
             i32(24) + i32(4) + astr(367, "m") + astr(1209, "s") + i32(3) + i32(1) + astr(1209, "a"), OK,
             {"id": 4, "method": "m", "texts": ["a"], "tags": [367, 1209, 1209]}),
            ("external call", i32(40) + i32(4) + astr(1209, "db.query"), OK,
             {"id": 4, "text": "db.query", "tag": 1209}),
        ]
        for name, request, answer, fields in cases:
            with self.subTest(name):
                result, stream, frames, _ = run_session(opening(101, reason=8) + ticks() + request)
                self.assertEqual(bytes(stream.out), HANDSHAKE_OUT + answer)
                (frame,) = frames_of(frames, "request")
                for key, value in fields.items():
                    self.assertEqual(frame[key], value)
                self.assertEqual(result, "agent closed during requests")

    def test_method_registration_decodes_each_text_by_its_tag(self):
        cases = [
            # name, method (tag, bytes), source, api texts, expected fields, expected warnings
            ("each text in its own set",
             (367, b"run"), (819, b"caf\xe9.c"), [(1209, "\u00fcber".encode("utf-8"))],
             {"methodTag": 367, "method": "run", "sourceTag": 819, "source": "caf\u00e9.c",
              "textTags": [1209], "texts": ["\u00fcber"]}, []),
            ("null source keeps its tag", (1209, b"m"), (367, None), [],
             {"sourceTag": 367, "source": None, "textTags": [], "texts": []}, []),
            ("unknown tag", (999, b"m"), (367, b"s"), [],
             {"methodTag": 999, "method": "m"}, ["transformation method tagged 999"]),
            ("bytes outside the tagged set", (367, b"caf\xe9"), (1209, b"\xff"), [],
             {"methodTag": 367, "sourceTag": 1209},
             ["transformation method tagged 367", "transformation source tagged 1209"]),
        ]
        for name, method, source, texts, fields, warnings in cases:
            with self.subTest(name):
                request = (i32(24) + i32(4) + astr(*method) + astr(*source) + i32(9) +
                           i32(len(texts)) + b"".join(astr(*t) for t in texts))
                _, stream, frames, _ = run_session(reconnect_opening() + request)
                self.assertEqual(bytes(stream.out), HANDSHAKE_OUT + OK)
                (frame,) = frames_of(frames, "request")
                self.assertEqual((frame["id"], frame["line"]), (4, 9))
                for key, value in fields.items():
                    self.assertEqual(frame[key], value, key)
                got = frame.get("warnings", [])
                self.assertEqual(len(got), len(warnings), got)
                for needle, warning in zip(warnings, got):
                    self.assertIn(needle, warning)

    def test_negotiation_answers_follow_the_script(self):
        potential = i32(128) + bytes.fromhex("ff" * 16)
        cases = [
            # name, rule, agent bytes, collector answer, fields of the first request frame
            ("allowed bits of a kind", {"allowedSets": {"3": [50, 52]}},
             i32(12) + i8(3) + potential,
             i32(128) + bytes.fromhex("0000000000001400") + bytes(8),
             {"kind": 3, "allowedBits": [50, 52]}),
            ("nothing allowed", {"allowedSets": {"1": []}}, i32(12) + i8(1) + potential,
             i32(128) + bytes(16), {"kind": 1, "allowedBits": []}),
            ("a kind without a rule is echoed", {"allowedSets": {"1": "01"}},
             i32(12) + i8(3) + i32(8) + bytes.fromhex("81"), i32(8) + bytes.fromhex("81"),
             {"kind": 3, "bits": [0, 7]}),
            ("possessed set recorded by bit", {}, i32(13) + i8(1) + i32(16) + bytes.fromhex("0180"), b"",
             {"kind": 1, "bits": [0, 15]}),
            ("scripted resource answer", {"resourceAnswer": [1, 0, 1, 0]},
             i32(28) + i16(1) + i16(6) + i32(1) + astr(1209, "") + i32(0) + i32(-1), bytes([1, 0, 1, 0]),
             {"flags": 1, "text": "", "answer": [1, 0, 1, 0]}),
        ]
        for name, rule, request, answer, fields in cases:
            with self.subTest(name):
                _, stream, frames, _ = run_session(reconnect_opening() + request, {"channels": {"101": rule}})
                self.assertEqual(bytes(stream.out), HANDSHAKE_OUT + answer)
                frame = frames_of(frames, "request")[0]
                for key, value in fields.items():
                    self.assertEqual(frame[key], value, key)

    def test_resource_report_size_that_disagrees_with_its_text_is_a_warning(self):
        request = i32(28) + i16(1) + i16(3) + i32(1) + astr(1209, "abc") + i32(0) + i32(-1)
        _, stream, frames, _ = run_session(reconnect_opening() + request)
        (frame,) = frames_of(frames, "request")
        self.assertEqual(frame["text"], "abc")
        self.assertIn("report size 3", frame["warnings"][0])
        self.assertEqual(bytes(stream.out), HANDSHAKE_OUT + bytes(4))

    def test_answer_delays_follow_the_nth_request_of_a_code(self):
        registration = i32(24) + i32(1) + astr(1209, "m") + astr(1209, "s") + i32(3) + i32(0)
        requests = registration * 3 + i32(10)
        script = {"channels": {"101": {"answerDelays": {"24": [0, 2.5], "10": 1}}}}
        _, stream, frames, sleeps = run_session(reconnect_opening() + requests, script)
        self.assertEqual(bytes(stream.out), HANDSHAKE_OUT + OK * 4)
        self.assertEqual(sleeps.asked, [2.5, 2.5, 1.0])
        delays = [f.get("answerDelay") for f in frames_of(frames, "request")]
        self.assertEqual(delays, [None, 2.5, 2.5, 1.0])

    def test_bad_requests_end_the_connection(self):
        cases = [
            ("unknown request", i32(77), "request 77"),
            ("property count beyond the bound", i32(31) + i32(20000), "count 20000"),
            ("report size negative", i32(28) + i16(0) + i16(-1), "report size -1"),
        ]
        for name, request, needle in cases:
            with self.subTest(name):
                _, stream, frames, _ = run_session(reconnect_opening() + request)
                (err,) = frames_of(frames, "error")
                self.assertIn(needle, err["message"])
                self.assertTrue(stream.closed)

    def test_request_cut_short_is_a_close_not_a_request(self):
        result, _, frames, _ = run_session(reconnect_opening() + i32(31) + i32(2) + astr(1209, "k"))
        self.assertFalse(frames_of(frames, "request"))
        self.assertTrue(result.startswith("agent closed during request 31"), result)


class Recovery(unittest.TestCase):
    def info(self, records, body):
        return (i32(9) + i32(1) * 4 + blob(b"\x0a\x0b") + i8(126) +
                blob(b"") + blob(b"\x01") + EMPTY_BLOB * 6 + i32(1) + i32(records) + body)

    def test_402_records_every_block_byte_for_byte(self):
        data = reconnect_opening() + self.info(0, i32(-1))
        _, _, frames, _ = run_session(data, {"channels": {"101": {"final": 402}}})
        (r,) = frames_of(frames, "recoveryInfo")
        self.assertEqual(r["blockHex"]["AgentPeer"], "0a0b")
        self.assertEqual(r["blockHex"]["ApiStringData"], "01")
        self.assertEqual(r["blockHex"]["MethodRuleRealtimeCache"], "")

    def test_class_records_beyond_what_the_agent_sent(self):
        one = (i32(10) + astr(1209, "A") + bytes(16) + i16(0) + astr(1209, "A.java") + i16(1) +
               blob(b"\xca\xfe"))
        cases = [
            # name, records announced, bytes that follow, error text or None for a close
            ("count above the bound", 2000000, b"", "count 2000000"),
            ("two announced, one sent", 2, one, None),
            ("interface count beyond the bound", 1, i32(10) + astr(1209, "A") + bytes(16) + i16(5000), "interface count 5000"),
        ]
        for name, records, body, needle in cases:
            with self.subTest(name):
                data = reconnect_opening() + self.info(records, body)
                result, stream, frames, _ = run_session(data, {"channels": {"101": {"final": 402}}})
                self.assertFalse(frames_of(frames, "recoveryInfo"))
                self.assertNotIn(OK + i32(0), bytes(stream.out)[len(OK + UTF8 + OK) + 4:])
                if needle is None:
                    self.assertEqual(result, "agent closed during recovery info")
                else:
                    (err,) = frames_of(frames, "error")
                    self.assertIn(needle, err["message"])

    def test_403_sends_the_scripted_blocks(self):
        script = {"channels": {"101": {"final": 403, "recovery": {
            "ints": [7, 8, 9, -1], "blocks": {"Sensors": "c0ffee", "AgentPeer": "01"}}}}}
        _, stream, frames, _ = run_session(reconnect_opening(), script)
        (sent,) = frames_of(frames, "recoverySent")
        self.assertEqual(sent["blockHex"]["Sensors"], "c0ffee")
        expected = (i32(7) + i32(8) + i32(9) + i32(-1) + blob(b"\x01") + EMPTY_BLOB * 4 +
                    blob(b"\xc0\xff\xee") + EMPTY_BLOB * 2)
        self.assertEqual(bytes(stream.out), OK + UTF8 + OK + i32(403) + expected + i32(0))


if __name__ == "__main__":
    unittest.main()
