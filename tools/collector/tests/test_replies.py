"""Scripted answers: every response code at every point, and the misbehaviour modes."""

import unittest

from helpers import (CHARSET_CP1252, PART1, astr, frames_of, i8, i16, i32, opening, part2,
                     run_session, ticks)
from standin.script import DEFAULT_GARBAGE

OK = bytes.fromhex("000000C8")
UTF8 = bytes.fromhex("04B9")
EMPTY_BLOB = bytes.fromhex("00000000 AAAAAAAA")


class ResponseCodes(unittest.TestCase):
    # Agent bytes up to each point, and the collector bytes sent before that point's answer.
    POINTS = {
        "part1": (PART1, b""),
        "part2": (PART1 + CHARSET_CP1252 + part2(102), OK + UTF8),
        "final": (opening(102), OK + UTF8 + OK),
    }
    # code, whether the agent goes on after it
    CODES = [(200, True), (406, True), (400, False), (401, False), (500, False), (201, False)]

    def test_each_code_at_each_point(self):
        for point, (agent, before) in self.POINTS.items():
            for code, goes_on in self.CODES:
                with self.subTest(point=point, code=code):
                    script = {"default": {point: code}}
                    result, stream, frames, _ = run_session(agent, script)
                    self.assertEqual(bytes(stream.out)[:len(before) + 4], before + i32(code))
                    (reply,) = [f for f in frames_of(frames, "reply") if f["point"] == point]
                    self.assertEqual(reply["value"], code)
                    if goes_on:
                        self.assertFalse(result.startswith("refused"), result)
                    else:
                        self.assertEqual(result, "refused with %d at %s" % (code, point))
                        self.assertEqual(len(stream.out), len(before) + 4)

    def test_instrumentation_final_codes(self):
        props_none = i32(0)
        blocks = {"AgentPeer": "0102"}
        recovery = (i32(1) + i32(2) + i32(3) + i32(4) + bytes.fromhex("00000002 AAAAAAA8 0102") +
                    EMPTY_BLOB * 7)
        cases = [
            ("404 no recovery", 404, b"", props_none),
            ("407 no profile", 407, b"", props_none),
            ("406 low memory", 406, b"", props_none),
            ("403 recovery data", 403, b"", recovery + props_none),
        ]
        for name, code, extra_in, expected_tail in cases:
            with self.subTest(name):
                script = {"channels": {"101": {"final": code,
                                               "recovery": {"ints": [1, 2, 3, 4], "blocks": blocks}}}}
                data = opening(101, reason=8) + ticks() + extra_in
                result, stream, frames, _ = run_session(data, script)
                self.assertEqual(bytes(stream.out), OK + UTF8 + OK + i32(code) + expected_tail)
                self.assertEqual(frames_of(frames, "handshake")[0]["complete"], True)

    def test_instrumentation_402_reads_recovery_info_and_answers_200(self):
        info = (i32(9) + i32(5) + i32(6) + i32(7) + i32(8) +
                bytes.fromhex("00000001 AAAAAAAB 55") +          # AgentPeer
                i8(2) + i32(16) + bytes.fromhex("F00F") +      # .NET capability set
                i8(126) + EMPTY_BLOB * 8 +
                i32(3) + i32(1) +                               # class table: 3 entries, 1 record
                i32(100) + astr(1209, "com/x/A") + bytes(range(16)) + i16(1) +
                astr(1209, "java/io/Serializable") + astr(1209, "A.java") + i16(1) + EMPTY_BLOB +
                i32(-1))                                        # runtime version
        data = opening(101, reason=8) + ticks() + info
        result, stream, frames, _ = run_session(data, {"channels": {"101": {"final": 402}}})
        self.assertEqual(bytes(stream.out), OK + UTF8 + OK + i32(402) + i32(200) + i32(0))
        (r,) = frames_of(frames, "recoveryInfo")
        self.assertEqual(r["ints"], [5, 6, 7, 8])
        self.assertEqual(r["blocks"]["AgentPeer"], 1)
        self.assertEqual(r["bitsets"], [{"kind": 2, "hex": "f00f"}])
        self.assertEqual(r["classInfos"][0]["name"], "com/x/A")
        self.assertEqual(r["classInfos"][0]["interfaces"], ["java/io/Serializable"])
        self.assertEqual(r["runtimeVersion"], [-1])

    def test_recovery_info_faults_end_the_connection(self):
        base = i32(9) + i32(0) * 4
        cases = [
            ("wrong request", i32(10) + i32(0) * 4, "request 10"),
            ("parity", base + bytes.fromhex("00000002 AAAAAAAA 0102"), "parity"),
            ("capability kind 7", base + EMPTY_BLOB + i8(7), "capability kind 7"),
            ("huge bitset", base + EMPTY_BLOB + i8(1) + i32(4096), "bit count 4096"),
        ]
        for name, info, needle in cases:
            with self.subTest(name):
                data = opening(101, reason=8) + ticks() + info
                result, _, frames, _ = run_session(data, {"channels": {"101": {"final": 402}}})
                (err,) = frames_of(frames, "error")
                self.assertIn(needle, err["message"])


class Actions(unittest.TestCase):
    def test_misbehaviour_at_each_point(self):
        cases = [
            # name, point, spec, collector bytes expected after the earlier answers, result
            ("close at part1", "part1", "close", b"", "closed at part1"),
            ("stall at part2", "part2", "stall", OK + UTF8, "stalled at part2"),
            ("half a code", "part1", "close-mid", OK[:2],
             "closed in the middle of part1 after 2 of 4 bytes"),
            ("three bytes of a code", "final", {"action": "close-mid", "cut": 3}, OK + UTF8 + OK + OK[:3],
             "closed in the middle of final after 3 of 4 bytes"),
            ("one byte of the CCSID", "charset", "close-mid", OK + UTF8[:1],
             "closed in the middle of charset after 1 of 2 bytes"),
            ("garbage for the code", "part2", "garbage", OK + UTF8 + DEFAULT_GARBAGE,
             "sent garbage at part2"),
            ("own garbage", "final", {"action": "garbage", "bytes": "0102"}, OK + UTF8 + OK + b"\x01\x02",
             "sent garbage at final"),
            ("close after handshake", "after", "close", OK + UTF8 + OK + OK, "closed at after"),
            ("reset at part2", "part2", "reset", OK + UTF8, "reset at part2"),
        ]
        for name, point, spec, out, expected in cases:
            with self.subTest(name):
                result, stream, frames, _ = run_session(opening(102) + b"\x00", {"default": {point: spec}})
                self.assertEqual(bytes(stream.out), out)
                self.assertEqual(result, expected)
                self.assertTrue(stream.closed)
                self.assertFalse(frames_of(frames, "data"))

    def test_trickle_sends_a_byte_per_interval_and_deaf_neither_answers_nor_reads(self):
        result, stream, frames, sleeps = run_session(
            opening(102), {"default": {"part1": {"action": "trickle", "seconds": 0.5}}})
        self.assertEqual(sleeps.asked[:4], [0.5] * 4)
        self.assertEqual(bytes(stream.out)[:4], OK)
        self.assertTrue(frames_of(frames, "handshake"))
        result, stream, frames, sleeps = run_session(
            opening(102) + b"\x00" * 8, {"default": {"after": {"action": "deaf", "seconds": 3}}})
        self.assertEqual(result, "stopped reading at after")
        self.assertEqual(sleeps.asked, [3])
        self.assertFalse(frames_of(frames, "data"))

    def test_delay_waits_then_answers(self):
        script = {"default": {"part1": {"code": 401, "delay": 2.5}, "part2": {"delay": 0.5}}}
        result, stream, frames, sleeps = run_session(opening(102), script)
        self.assertEqual(sleeps.asked, [2.5])
        self.assertEqual(bytes(stream.out), i32(401))
        self.assertEqual(frames_of(frames, "reply")[0]["delay"], 2.5)

    def test_channel_rules_follow_the_order_of_connections_of_that_kind(self):
        script = {"channels": {"Controller": [{"part2": 500}, {"part2": 401}, {}]}}
        from standin.script import Script
        s = Script(script)
        got = []
        for conn in range(1, 5):
            result, stream, _, _ = run_session(opening(103), s, conn=conn)
            got.append(bytes(stream.out)[6:10])
        self.assertEqual(got, [i32(500), i32(401), OK, OK])

    def test_connection_rules_apply_before_the_kind_is_known(self):
        script = {"connections": [{"part1": 400}, {}],
                  "channels": {"102": {"part1": 401, "part2": 406}}}
        from standin.script import Script
        s = Script(script)
        first = run_session(opening(102), s, conn=1)
        second = run_session(opening(102), s, conn=2)
        self.assertEqual(bytes(first[1].out), i32(400))
        # the channel rule's part1 cannot apply: the kind arrives only in part 2
        self.assertEqual(bytes(second[1].out), OK + UTF8 + i32(406) + OK)


if __name__ == "__main__":
    unittest.main()
