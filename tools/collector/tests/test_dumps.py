"""The dump and browse channels' records and the load-balancing answer's scripted faults."""

import hashlib
import struct
import unittest

from helpers import (CHARSET_CP1252, PART1, astr, frames_of, i8, i16, i32, i64, part2, props,
                     run_session)

UTF8 = 1209


def opening(kind, technology):
    return PART1 + CHARSET_CP1252 + part2(kind, technology=technology) + props([])


def u(text):
    return astr(UTF8, text)


def ids(technology, *values):
    if technology == 1:
        return b"".join(i32(v) for v in values)
    if technology == 2:
        return b"".join(i64(v) for v in values)
    return b""


def records(kind, technology, body):
    result, _, frames, _ = run_session(opening(kind, technology) + body)
    name = {104: "heapRecord", 105: "threadRecord", 108: "browseRecord"}[kind]
    return result, frames_of(frames, name), frames


class HeapDumpRecords(unittest.TestCase):
    def test_every_record_for_each_identifier_width(self):
        units = "h\u00e9llo"
        utf16 = units.encode("utf-16-be")
        for technology, big in ((1, 70000), (2, 1 << 40), (4, 0)):
            with self.subTest(technology=technology):
                t = technology
                body = (i8(1) + i8(3) + i64(-5) + i32(7) +
                        i8(9) + ids(t, big, 2) + i8(0x21) + u("java/lang/String") +
                        i8(32) + ids(t, 3) + i32(4) + u("a") + u("") + u("c") + i32(-1) +
                        i8(10) + ids(t, 11, 12) + i32(24) +
                        i8(12) + ids(t, 13, 14) + i32(100) +
                        i8(11) + i8(2) + ids(t, 15, 16) + i16(32767) +
                        i8(35) + i8(6) + ids(t, 17) +
                        i8(36) + i8(7) + ids(t, 18, 19) +
                        i8(13) + ids(t, 20) + i32(8) + u("[I") +
                        i8(33) + ids(t, 21) + i32(len(units)) + utf16 +
                        i8(14) + u("simple") + i64(1) + i32(2) +
                        i8(5) + i32(50) +
                        i8(2) + b"".join(i64(v) for v in (1, 2, 3, 4, 5)) +
                        i8(4) + i32(9))
                result, recs, _ = records(104, t, body)
                self.assertEqual(result, "agent closed after 0 data bytes")
                got = [r["record"] for r in recs]
                self.assertEqual(got, ["startDump", "classDump", "classDump2", "objectDump",
                                       "objectArrayDump", "objectReference", "heapRoot",
                                       "stackReference", "primitiveArrayDump", "stringValue",
                                       "simpleRecord", "statisticsUpdate", "endDump", "abortDump"])
                expect_id = (lambda v: None) if t == 4 else (lambda v: v)
                self.assertEqual(recs[0]["a"], -5)
                self.assertEqual(recs[1]["classId"], expect_id(big))
                self.assertEqual(recs[1]["name"], "java/lang/String")
                self.assertEqual(recs[2]["text2"], "")
                self.assertEqual(recs[5]["index"], 32767)
                self.assertEqual(recs[6]["objectId"], expect_id(17))
                self.assertEqual(recs[9]["text"], units)
                self.assertEqual(recs[9]["md5"], hashlib.md5(utf16).hexdigest())
                self.assertEqual(recs[12]["values"], [1, 2, 3, 4, 5])
                self.assertEqual(recs[13]["code"], 9)

    def test_bad_records_end_the_connection_with_an_error(self):
        cases = [
            ("unknown type", i8(77)),
            ("string value longer than 65535 units", i8(33) + i32(1) + i32(65536)),
            ("negative string value length", i8(33) + i32(1) + i32(-2)),
            ("class name beyond the string bound", i8(9) + i32(1) + i32(2) + i8(0) +
             struct.pack(">H", UTF8) + i32(40000)),
        ]
        for name, body in cases:
            with self.subTest(name):
                result, _, frames = records(104, 1, body)
                (error,) = frames_of(frames, "error")
                self.assertTrue(result.startswith("protocol error during record 0"), result)

    def test_record_cut_short_reports_the_partial_bytes(self):
        result, recs, frames = records(104, 1, i8(10) + i32(1) + i8(0))
        self.assertEqual(recs, [])
        self.assertEqual(frames_of(frames, "close")[0]["partial"], 1)
        self.assertEqual(result, "agent closed during record 0 after 1 bytes of it")


    def test_scripted_close_after_some_records(self):
        body = i8(5) + i32(1) + i8(5) + i32(2) + i8(5) + i32(3)
        for after, seen in ((0, []), (2, [1, 2])):
            with self.subTest(after=after):
                script = {"channels": {"Heap Dump": {"closeAfterRecords": after}}}
                result, _, frames, _ = run_session(opening(104, 1) + body, script)
                self.assertEqual([r["value"] for r in frames_of(frames, "heapRecord")], seen)
                (close,) = frames_of(frames, "close")
                self.assertEqual((close["by"], close["records"]), ("collector", after))
                self.assertEqual(result, "closed by the collector after %d records" % after)

    def test_close_after_records_takes_a_count(self):
        from standin.script import Script, ScriptError
        for bad in (-1, "3", True):
            with self.subTest(bad=bad):
                with self.assertRaises(ScriptError):
                    Script({"channels": {"Heap Dump": {"closeAfterRecords": bad}}})


class ThreadDumpRecords(unittest.TestCase):
    def test_dump_with_frames_and_monitors(self):
        body = (i8(1) + i8(1) + i64(1000) +
                i8(3) + i32(1) + u("main") + u("system") + i64(77) + i64(-1) + i32(2) + i32(3) +
                i8(4) + i32(2) + i32(1) +
                u("C") + u("m") + u("()V") + u("") + i32(-1) +
                u("D") + u("n") + u("(I)V") + u("D.java") + i32(12) +
                i8(5) + i32(9) + u("Lock") + i8(1) + i32(1) + i32(2) + i32(0) +
                i32(2) + i32(4) + i32(5) + i32(0) +
                i8(5) + i32(10) + u("Free") + i8(0) + i32(0) + i32(0) + i32(1) + i32(6) +
                i8(2) + i64(2000))
        result, recs, _ = records(105, 1, body)
        self.assertEqual([r["record"] for r in recs],
                         ["dumpStart", "threadInfo", "stackTraceHeader", "stackFrame",
                          "stackFrame", "monitorInfo", "monitorInfo", "dumpEnd"])
        self.assertEqual(recs[1]["cpuTime"], -1)
        self.assertEqual((recs[2]["first"], recs[2]["second"]), (1, 2))
        self.assertEqual(recs[3]["source"], "")
        self.assertEqual(recs[4]["line"], 12)
        self.assertEqual((recs[5]["owner"], recs[5]["waiters"]), (1, [4, 5]))
        self.assertNotIn("owner", recs[6])
        self.assertEqual(recs[6]["notifyWaiters"], [6])

    def test_waiter_count_beyond_the_bound_is_refused(self):
        body = i8(5) + i32(9) + u("Lock") + i8(0) + i32(0) + i32(1 << 20)
        result, recs, frames = records(105, 1, body)
        self.assertEqual(recs, [])
        self.assertEqual(len(frames_of(frames, "error")), 1)


class MetricBrowseRecords(unittest.TestCase):
    def test_description_with_an_empty_value(self):
        body = (i8(1) + i32(3) + i32(4) +
                i8(6) + u("Processor") + i32(2) + u("% Time") + u("12") + i64(7) +
                u("Idle") + i16(-1) + i64(8) + i32(2) + u("_Total") + u("0") +
                i8(3) + i8(5) + i8(2))
        result, recs, _ = records(108, 4, body)
        self.assertEqual([r["record"] for r in recs],
                         ["startBrowse", "objectDescription", "cancelBrowse", "endBrowse"])
        self.assertEqual(recs[1]["counters"], [{"name": "% Time", "value": "12", "number": 7},
                                               {"name": "Idle", "value": None, "number": 8}])
        self.assertEqual(recs[1]["instances"], ["_Total", "0"])
        self.assertEqual(recs[2]["reason"], 5)


class LoadBalancingFaults(unittest.TestCase):
    REQUEST = i32(38) + i32(7) + i32(2) + i32(0) + i32(1697) + i64(12345)

    def test_announced_count_and_cut_answer(self):
        peers = ["c1:9000|c2", "c3"]
        full = i16(2) + i16(10) + b"c1:9000|c2" + i16(2) + b"c3"
        cases = [
            ("whole list", {}, i32(200) + full, True),
            ("count beyond what follows", {"peersCount": 5}, i32(200) + i16(5) + full[2:], True),
            ("cut after 5 bytes", {"peersCut": 5}, i32(200) + full[:5], False),
        ]
        for name, extra, expected, acknowledged in cases:
            with self.subTest(name):
                rule = {"peers": peers}
                rule.update(extra)
                script = {"channels": {"Load Balancing": rule}}
                ack = i32(200) if acknowledged else b""
                result, stream, frames, _ = run_session(self.REQUEST + ack, script)
                self.assertEqual(bytes(stream.out), expected)
                self.assertEqual(len(frames_of(frames, "ack")), 1 if acknowledged else 0)
