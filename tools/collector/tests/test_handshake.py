"""Decoding of the agent's handshake bytes and the collector bytes sent back."""

import unittest

from helpers import (CHARSET_CP1252, PART1, astr, frames_of, i8, i16, i32, i64, opening, part2,
                     run_session, ticks)

OK = bytes.fromhex("000000C8")
UTF8 = bytes.fromhex("04B9")


class FirstBytes(unittest.TestCase):
    def test_first_twenty_bytes_decode_as_request_and_version(self):
        result, stream, frames, _ = run_session(PART1)
        (p1,) = frames_of(frames, "part1")
        self.assertEqual((p1["request"], p1["version"]), (1, [7, 2, 0, 1697]))
        self.assertNotIn("warnings", p1)
        self.assertEqual(bytes(stream.out), OK)
        self.assertEqual(result, "agent closed during charset")

    def test_deviating_first_bytes_are_flagged(self):
        cases = [
            ("request 2", bytes.fromhex("00000002 00000007 00000002 00000000 000006A1"), "request 2"),
            ("old build", bytes.fromhex("00000001 00000007 00000002 00000000 000006A0"), "version"),
            ("minor 1", bytes.fromhex("00000001 00000007 00000001 00000000 000006A1"), "version"),
        ]
        for name, data, needle in cases:
            with self.subTest(name):
                _, _, frames, _ = run_session(data)
                (p1,) = frames_of(frames, "part1")
                self.assertTrue(any(needle in w for w in p1["warnings"]), p1)

    def test_load_balancing_word_starts_the_exchange_without_handshake(self):
        data = (bytes.fromhex("00000026 00000007 00000002 00000000 000006A1") +
                i64(0x1234) + i32(200))
        result, stream, frames, _ = run_session(
            data, {"channels": {"110": {"peers": ["c1:9998,c2", "c3"]}}})
        (lb,) = frames_of(frames, "loadBalancing")
        self.assertEqual((lb["version"], lb["startXorPid"]), ([7, 2, 0, 1697], 0x1234))
        self.assertEqual(bytes(stream.out),
                         OK + i16(2) + i16(10) + b"c1:9998,c2" + i16(2) + b"c3")
        self.assertEqual(frames_of(frames, "ack")[0]["code"], 200)
        self.assertFalse(frames_of(frames, "part1"))
        self.assertEqual(result, "load balancing answered 200")

    def test_load_balancing_406_sends_no_list_and_reads_no_ack(self):
        data = bytes.fromhex("00000026 00000007 00000002 00000000 000006A1") + i64(1)
        result, stream, frames, _ = run_session(data, {"channels": {"Load Balancing": {"response": 406}}})
        self.assertEqual(bytes(stream.out), i32(406))
        self.assertFalse(frames_of(frames, "ack"))


class CharacterSetAndNames(unittest.TestCase):
    def test_character_set_name_and_the_answer(self):
        _, stream, frames, _ = run_session(PART1 + CHARSET_CP1252)
        (cs,) = frames_of(frames, "charset")
        self.assertEqual((cs["ccsid"], cs["name"]), (367, "CP1252"))
        self.assertNotIn("warnings", cs)
        self.assertEqual(bytes(stream.out), OK + UTF8)

    def test_answered_character_set_is_scripted(self):
        _, stream, _, _ = run_session(PART1 + CHARSET_CP1252, {"default": {"charset": 367}})
        self.assertEqual(bytes(stream.out)[4:], bytes.fromhex("016F"))

    def test_agent_name_of_one_letter_after_utf8_answer(self):
        data = PART1 + CHARSET_CP1252 + bytes.fromhex("04B9 00000001 78")
        _, _, frames, _ = run_session(data)
        self.assertEqual(frames_of(frames, "close")[0]["stage"], "part2")
        full = PART1 + CHARSET_CP1252 + part2(102)
        _, _, frames, _ = run_session(full)
        (p2,) = frames_of(frames, "part2")
        self.assertEqual(p2["agentName"], "x")
        self.assertNotIn("warnings", p2)

    def test_part2_fields(self):
        _, _, frames, _ = run_session(PART1 + CHARSET_CP1252 + part2(103, reason=8, pid=77,
                                                                     technology=1))
        (p2,) = frames_of(frames, "part2")
        expected = {"agentName": "x", "hostName": "h", "pid": 77, "osName": "Linux",
                    "architecture": "x86", "bitness": 64, "technology": 1, "reason": 8,
                    "channel": 103, "channelName": "Controller", "startTime": 1700000000000}
        self.assertEqual({k: p2[k] for k in expected}, expected)

    def test_encoding_deviations_are_flagged_not_fatal(self):
        tail = (i32(1) + astr(1209, "Linux") + astr(1209, "x86") + i32(64) + i8(4) + i32(2) +
                i32(102) + i64(0))
        cases = [
            ("name tagged ASCII after UTF-8 answer",
             CHARSET_CP1252 + astr(367, "x") + astr(1209, "h") + tail, "part2", "agentName tagged 367"),
            ("null agent name", CHARSET_CP1252 + astr(1209, None) + astr(1209, "h") + tail,
             "part2", "agentName is null"),
            ("character set name tagged UTF-8", astr(1209, "CP1252"), "charset", "tagged 1209"),
            ("reason 3", CHARSET_CP1252 + part2(102, reason=3), "part2", "connect reason 3"),
            ("channel 99", CHARSET_CP1252 + part2(99), "part2", "channel kind 99"),
        ]
        for name, data, frame, needle in cases:
            with self.subTest(name):
                _, _, frames, _ = run_session(PART1 + data)
                (f,) = frames_of(frames, frame)
                self.assertTrue(any(needle in w for w in f.get("warnings", [])), f)

    def test_bad_lengths_end_the_connection_before_reading_them(self):
        cases = [
            ("length 32768", bytes.fromhex("04B9 00008000") + b"a" * 10),
            ("length -2", bytes.fromhex("04B9 FFFFFFFE")),
            ("length 2^31-1", bytes.fromhex("04B9 7FFFFFFF")),
        ]
        for name, data in cases:
            with self.subTest(name):
                result, _, frames, _ = run_session(PART1 + CHARSET_CP1252 + data)
                (err,) = frames_of(frames, "error")
                self.assertEqual(err["stage"], "part2")
                self.assertIn("outside 0..32767", err["message"])
                self.assertTrue(result.startswith("protocol error during part2"))

    def test_truncated_part2_reports_where_the_agent_stopped(self):
        data = PART1 + CHARSET_CP1252 + part2(102)[:-3]
        result, _, frames, _ = run_session(data)
        (close,) = frames_of(frames, "close")
        self.assertEqual((close["stage"], close["partial"]), ("part2", 5))
        self.assertEqual(result, "agent closed during part2 after 5 bytes of it")


class ChannelEndings(unittest.TestCase):
    def test_generic_channels_read_properties_then_answer(self):
        for kind in (102, 103):
            with self.subTest(kind=kind):
                pairs = [("agent.name", "x"), ("k", "")] if kind == 103 else []
                data = opening(kind, pairs=pairs) + b"\x01\x02\x03"
                # No scripted controller commands: the channel only records.
                result, stream, frames, _ = run_session(data, {"channels": {"103": {"commands": []}}})
                self.assertEqual(bytes(stream.out), OK + UTF8 + OK + OK)
                (p,) = frames_of(frames, "properties")
                self.assertEqual(p["properties"], [list(x) for x in pairs])
                self.assertEqual(frames_of(frames, "data")[0]["hex"], "010203")
                self.assertEqual(result, "agent closed after 3 data bytes")

    def test_instrumentation_first_connect_gets_timer_and_properties(self):
        cases = [
            ("first connect", 2, i32(0) + i32(0)),
            ("reconnect", 8, b""),
        ]
        script = {"channels": {"Instrumentation": {"properties": {"agent.recoveryenabled": "true"}}}}
        for name, reason, timer in cases:
            with self.subTest(name):
                data = opening(101, reason, [("agent.instrumentationState", "0")]) + ticks()
                result, stream, frames, _ = run_session(data, script)
                collector_props = (i32(1) + i16(21) + b"agent.recoveryenabled" + i16(4) + b"true")
                self.assertEqual(bytes(stream.out), OK + UTF8 + OK + timer + OK + collector_props)
                (t,) = frames_of(frames, "ticks")
                self.assertEqual((t["ticksPerSecond"], t["ticks"]), (1000000000, 123456789))
                self.assertEqual(frames_of(frames, "handshake")[0]["complete"], True)

    def test_property_count_out_of_bounds_is_refused_before_reading(self):
        data = PART1 + CHARSET_CP1252 + part2(103) + i32(10001)
        result, _, frames, _ = run_session(data)
        self.assertIn("count 10001", frames_of(frames, "error")[0]["message"])


if __name__ == "__main__":
    unittest.main()
