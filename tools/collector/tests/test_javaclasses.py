"""What the stand-in serves a Java agent: agent classes, blacklist and transformations, byte for byte."""

import hashlib
import os
import struct
import tempfile
import unittest

from helpers import astr, frames_of, i32, opening, run_session, ticks
from standin import javaclasses
from standin.script import Script

OK = bytes.fromhex("000000C8")
HANDSHAKE_OUT = OK + bytes.fromhex("04B9") + OK + OK + i32(0)


def cstr(text):
    data = text.encode("utf-8")
    return struct.pack(">h", len(data)) + data


def blob(data):
    return struct.pack(">iI", len(data), len(data) ^ 0xAAAAAAAA) + data


def class_file(name, extra_pool=b"", extra_count=0):
    """A minimal class file whose this_class names `name`."""
    utf = name.encode("utf-8")
    pool = bytes([1]) + struct.pack(">H", len(utf)) + utf + bytes([7]) + struct.pack(">H", 1) + extra_pool
    return (struct.pack(">IHHH", 0xCAFEBABE, 0, 52, 3 + extra_count) + pool +
            struct.pack(">HHH", 0x21, 2, 0))


class ClassName(unittest.TestCase):
    def test_reads_this_class_through_the_pool(self):
        cases = [
            ("plain", class_file("a/B"), "a/B"),
            # A long constant takes two slots.
            ("long constant", class_file("a/C", bytes([5]) + bytes(8), 2), "a/C"),
            ("no class file", b"\x00\x01\x02\x03garbage", None),
            ("cut in the pool", class_file("a/B")[:14], None),
            ("unknown tag", class_file("a/B", bytes([99]), 1), None),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                self.assertEqual(javaclasses.class_name(data), expected)


class Requests(unittest.TestCase):
    def session(self, request, rule=None, directory=None):
        script = Script({"channels": {"Instrumentation": rule or {}}})
        script.agent_class_dir = directory
        return run_session(opening(101, reason=8) + ticks() + request, script=script)

    def test_transform_answers(self):
        data = class_file("q/T")
        request = i32(3) + i32(len(data)) + data + i32(9) + hashlib.md5(data).digest()
        timed = i32(6) + request[4:]
        recovery = {"properties": [["agent.recoveryenabled", "true"]]}
        cases = [
            ("unchanged by default", request, {}, OK + i32(len(data)) + data + struct.pack(">h", 0) + i32(0)),
            ("with the collector time", timed, {"transforms": {"q/T": {"time": 77}}},
             OK + struct.pack(">q", 77) + i32(len(data)) + data + struct.pack(">h", 0) + i32(0)),
            ("names and an extra class", request,
             {"transforms": {"*": {"bytes": "0102", "additional": ["x/A"], "extra": "ff"}}},
             OK + i32(2) + b"\x01\x02" + struct.pack(">h", 1) + cstr("x/A") + i32(1) + b"\xff"),
            ("no transformed class", request, {"transforms": {"q/T": {"bytes": "none"}}},
             OK + i32(0) + struct.pack(">h", 0) + i32(0)),
            ("recovery blobs", request, dict(recovery, transforms={"q/T": {"transformations": "aa",
                                                                             "apiStrings": "bb"}}),
             OK + i32(len(data)) + data + struct.pack(">h", 0) + i32(0) + blob(b"\xaa") + blob(b"\xbb")),
            ("no API strings after an empty transformations blob", request,
             dict(recovery, transforms={"q/T": {"apiStrings": "bb"}}),
             OK + i32(len(data)) + data + struct.pack(">h", 0) + i32(0) + blob(b"")),
            ("refused", request, {"transforms": {"q/T": {"status": 500}}}, i32(500)),
            ("paused in the middle, then whole", request, {"transforms": {"q/T": {"pauseAfter": 5, "pauseSeconds": 0}}},
             OK + i32(len(data)) + data + struct.pack(">h", 0) + i32(0)),
        ]
        for name, sent, rule, answer in cases:
            with self.subTest(name):
                _, stream, frames, _ = self.session(sent, rule)
                out = bytes(stream.out)
                self.assertTrue(out.endswith(answer), out.hex())
                (frame,) = frames_of(frames, "request")
                self.assertEqual(frame["className"], "q/T")
                self.assertEqual(frame["loader"], 9)
                self.assertTrue(frame["digestOk"])

    def test_agent_classes_blacklist_and_notices(self):
        with tempfile.TemporaryDirectory() as directory:
            os.makedirs(os.path.join(directory, "p"))
            for name in ("p/B", "p/A"):
                with open(os.path.join(directory, name + ".class"), "wb") as f:
                    f.write(name.encode())
            digest = "00" * 15 + "01"
            cases = [
                ("the directory's classes, sorted", i32(4), {},
                 OK + i32(2) + cstr("p/A") + i32(3) + b"p/A" + cstr("p/B") + i32(3) + b"p/B" + i32(0)),
                ("scripted lists", i32(4),
                 {"agentClasses": ["p/B"], "laterAgentClasses": [{"name": "x.Y", "hex": "0a"}]},
                 OK + i32(1) + cstr("p/B") + i32(3) + b"p/B" + i32(1) + cstr("x.Y") + i32(1) + b"\x0a"),
                ("announced count", i32(4), {"agentClasses": [], "agentClassesCount": -1}, OK + i32(-1) + i32(0)),
                ("refused", i32(4), {"agentClassesStatus": 404}, i32(404)),
                ("blacklist", i32(36), {"blacklist": [{"name": "a.B", "digest": digest}]},
                 i32(1) + cstr("a.B") + bytes.fromhex(digest)),
            ]
            for name, sent, rule, answer in cases:
                with self.subTest(name):
                    _, stream, _, _ = self.session(sent, rule, directory)
                    self.assertEqual(bytes(stream.out), HANDSHAKE_OUT + answer)

        unload = i32(7) + astr(1209, "a/B") + i32(4) + bytes(16) + struct.pack(">q", 99)
        _, stream, frames, _ = self.session(unload + i32(14) + i32(15) + i32(37) + astr(1209, "c/D") + i32(5) +
                                            bytes(16))
        self.assertEqual(bytes(stream.out), HANDSHAKE_OUT)
        requests = frames_of(frames, "request")
        self.assertEqual([f["request"] for f in requests], [7, 14, 15, 37])
        self.assertEqual((requests[0]["className"], requests[0]["loader"], requests[0]["ticks"]), ("a/B", 4, 99))
        self.assertEqual(requests[3]["className"], "c/D")


if __name__ == "__main__":
    unittest.main()
