"""The HostMetric payload: values or error texts per group, lists, cached texts across records."""

import struct
import unittest

from helpers import i16, i32, i64

from standin.channels.events import CachedStrings, decode_record


def rec(kind, payload):
    length = len(payload) + 4
    return length.to_bytes(3, "big") + bytes([kind]) + payload


def f32(v):
    return struct.pack(">f", v)


def define(ident, text):
    raw = text.encode("utf-8")
    return i16(-1) + i16(ident) + struct.pack(">H", 1209) + i32(len(raw)) + raw


NO_LISTS = i16(0) + i16(0) + i16(0)
HEAD_WITH_VALUES = (i64(7) + f32(-1.0) + define(0, "metric not implemented")
                    + f32(10.0) + f32(30.0) + f32(60.0) + f32(-1.0)
                    + i64(100) + i64(40) + i64(60) + i64(8) + i64(2) + i64(6) + i64(5))


class HostMetricTest(unittest.TestCase):
    CASES = [
        ("valuesWithoutLists", HEAD_WITH_VALUES + NO_LISTS,
         {"timeStamp": 7, "cpuLoad": {"error": {"id": 0, "defined": True,
                                                "text": "metric not implemented"}},
          "cpuUsage": {"system": 10.0, "user": 30.0, "idle": 60.0, "wait": -1.0},
          "memory": {"total": 100, "available": 40, "used": 60},
          "swap": {"total": 8, "available": 2, "used": 6}, "pageFaults": 5,
          "networkInterfaces": [], "disks": [], "physicalDisks": []}),
        ("everyGroupInError", i64(0) + f32(-1.0) + define(0, "a") + f32(-1.0) + i16(0)
         + i64(-1) + define(1, "m") + i64(-1) + i16(1) + i64(-1) + i16(1)
         + i16(-1) + i16(0) + i16(-1) + i16(1) + i16(-1) + define(2, "p"),
         {"cpuUsage": {"error": {"id": 0, "defined": False, "text": "a"}},
          "memory": {"error": {"id": 1, "defined": True, "text": "m"}},
          "pageFaults": {"error": {"id": 1, "defined": False, "text": "m"}},
          "networkInterfaces": {"error": {"id": 0, "defined": False, "text": "a"}},
          "physicalDisks": {"error": {"id": 2, "defined": True, "text": "p"}}}),
        ("elementsWithTheirOwnTexts", HEAD_WITH_VALUES
         + i16(1) + define(1, "eth0") + i64(-1) + define(2, "no speed") + i64(3) + i64(4)
         + i16(1) + define(3, "/") + define(4, "ext4") + i64(9) + i64(-1) + i16(2) + i64(1)
         + i64(-1) + define(5, "IO stats are not available")
         + i16(1) + i64(0xFFFFFFFF) + i64(1) + i64(2) + i64(3) + i64(4),
         {"networkInterfaces": [{"name": {"id": 1, "defined": True, "text": "eth0"},
                                 "speed": {"error": {"id": 2, "defined": True,
                                                     "text": "no speed"}},
                                 "received": 3, "transmitted": 4}],
          "disks": [{"name": {"id": 3, "defined": True, "text": "/"},
                     "fileSystemType": {"id": 4, "defined": True, "text": "ext4"},
                     "total": 9, "available": {"error": {"id": 2, "defined": False,
                                                         "text": "no speed"}},
                     "used": 1,
                     "io": {"error": {"id": 5, "defined": True,
                                      "text": "IO stats are not available"}}}],
          "physicalDisks": [{"diskNumber": 0xFFFFFFFF, "bytesWritten": 1, "bytesRead": 2,
                             "writeOperations": 3, "readOperations": 4}]}),
    ]

    def test_fields(self):
        for name, payload, expected in self.CASES:
            with self.subTest(name):
                out = decode_record(rec(48, payload), strings=CachedStrings())
                self.assertEqual("HostMetric", out["event"])
                self.assertNotIn("error", out, out.get("error"))
                self.assertNotIn("warnings", out, out.get("warnings"))
                for key, value in expected.items():
                    self.assertEqual(value, out[key], key)

    def test_bad_payloads_are_reported(self):
        cases = [
            ("negativeCount", HEAD_WITH_VALUES + i16(-2) + i16(0) + i16(0), "element count -2"),
            ("countPastTheEnd", HEAD_WITH_VALUES + i16(0) + i16(0) + i16(3) + i64(1), "runs past"),
        ]
        for name, payload, message in cases:
            with self.subTest(name):
                out = decode_record(rec(48, payload), strings=CachedStrings())
                self.assertIn(message, out["error"])
                self.assertEqual(payload.hex(), out["payload"])


if __name__ == "__main__":
    unittest.main()
