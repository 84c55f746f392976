"""The agent's own periodic events: OS metric, process metric, dead-man switch, performance counters,
buffer statistics."""

import unittest

from helpers import astr, i8, i16, i32, i64

from standin.channels.events import CachedStrings, decode_record


def rec(kind, payload):
    length = len(payload) + 4
    return length.to_bytes(3, "big") + bytes([kind]) + payload


def define(ident, text):
    return i16(-1) + i16(ident) + astr(1209, text)


class DecodeTest(unittest.TestCase):
    """Rows of (name, record, expected fields); each row is decoded with fresh cached strings."""

    CASES = [
        ("osMetricIntAndLongMeasures",
         rec(49, i64(5) + i32(24) + bytes([0x06, 0x01, 0x00]) + i64(1024) + i32(7) + i32(3)),
         {"event": "OSMetric", "timeStamp": 5, "bits": 24, "delivered": [1, 2, 8],
          "values": [[1, 1024], [2, 7], [8, 3]]}),
        ("osMetricPartialLastByteKeepsHighBit",
         rec(49, i64(0) + i32(19) + bytes([0x00, 0x00, 0x04]) + i64(99)),
         {"bits": 19, "delivered": [18], "values": [[18, 99]]}),
        ("osMetricMarkedMeasureThatDidNotFit",
         rec(49, i64(0) + i32(16) + bytes([0x04, 0x04]) + i32(7)),
         {"delivered": [2, 10], "values": [[2, 7]], "unfitted": [10]}),
        ("processMetricError",
         rec(50, i64(9) + define(0, "java") + i32(-1) + define(1, "Could not open process snapshot")),
         {"event": "ProcessMetric", "timeStamp": 9, "pattern": "java", "count": -1,
          "processError": "Could not open process snapshot"}),
        ("processMetricNameDefinedOnceUsedTwice",
         rec(50, i64(1) + define(0, "a*") + i32(2)
             + i32(10) + i16(1) + i16(0) + define(1, "app") + define(2, "") + i8(1)
             + i32(11) + i16(1) + i16(0) + i16(1) + i16(2) + i8(2)),
         {"count": 2, "processes": [
             {"pid": 10, "matched": ["a*"], "name": "app", "commandLine": "", "state": 1},
             {"pid": 11, "matched": ["a*"], "name": "app", "commandLine": "", "state": 2}]}),
        ("processMetricNoMatch", rec(50, i64(1) + define(0, "x") + i32(0)),
         {"count": 0, "processes": []}),
        ("deadManSwitchRecovery", rec(51, i64(190) + i8(1) + i64(5) + i32(4)),
         {"event": "DeadManSwitch", "recovery": True, "silence": 5, "stuckCount": 4}),
        ("performanceCounterTwoValues",
         rec(54, i64(40) + i64(77) + i32(2) + i32(3) + i8(11) + i64(2000) + i32(-5) + i8(11) + i64(-1)),
         {"event": "PerformanceCounter", "timeStamp": 40, "generation": 77,
          "values": [{"runtimeId": 3, "value": 2000}, {"runtimeId": -5, "value": -1}]}),
        ("bufferStatisticsEmpty",
         rec(61, i64(0) + i64(0) + i64(0x7FFFFFFFFFFFFFFF) + i64(-0x8000000000000000)),
         {"event": "BufferStatistics", "count": 0, "total": 0,
          "minimum": 0x7FFFFFFFFFFFFFFF, "maximum": -0x8000000000000000}),
    ]

    def test_cases(self):
        for name, record, expected in self.CASES:
            with self.subTest(name):
                out = decode_record(record, False, CachedStrings())
                self.assertNotIn("error", out, out)
                self.assertNotIn("warnings", out, out)
                for key, value in expected.items():
                    self.assertEqual(value, out[key], key)


class BadInputTest(unittest.TestCase):
    """Malformed payloads are reported on the record, never raised."""

    CASES = [
        ("osMetricSetLongerThanRecord", rec(49, i64(0) + i32(4000) + b"\x01"), "error"),
        ("osMetricNegativeBits", rec(49, i64(0) + i32(-8)), "error"),
        ("processCountBeyondPayload", rec(50, i64(0) + define(0, "p") + i32(1000)), "error"),
        ("processStringIdNeverDefined", rec(50, i64(0) + i16(7) + i32(0)), "warnings"),
        ("deadManSwitchTruncated", rec(51, i64(1) + i8(0)), "error"),
        ("performanceCounterCountBeyondPayload", rec(54, i64(0) + i64(0) + i32(2) + i32(1) + i8(11) + i64(5)), "error"),
        ("performanceCounterValueType", rec(54, i64(0) + i64(0) + i32(1) + i32(1) + i8(9) + i64(5)), "error"),
        ("bufferStatisticsTrailingBytes", rec(61, i64(1) * 4 + b"\x00"), "warnings"),
        ("osMetricReservedMeasure", rec(49, i64(0) + i32(16) + bytes([0x00, 0x80])), "warnings"),
    ]

    def test_cases(self):
        for name, record, key in self.CASES:
            with self.subTest(name):
                out = decode_record(record, False, CachedStrings())
                self.assertIn(key, out, out)


class CachedStringsAcrossRecordsTest(unittest.TestCase):
    def test_id_defined_in_one_event_resolves_in_the_next(self):
        strings = CachedStrings()
        first = rec(50, i64(1) + define(3, "svc") + i32(0))
        second = rec(50, i64(2) + i16(3) + i32(0))
        decode_record(first, False, strings)
        out = decode_record(second, False, strings)
        self.assertEqual("svc", out["pattern"])
        self.assertNotIn("warnings", out)


if __name__ == "__main__":
    unittest.main()
