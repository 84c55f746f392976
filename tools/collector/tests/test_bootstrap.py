"""The bootstrap's session: the answers to the bootstrap's bytes for each collector version, the
library block and its scripted faults, and a refused handshake."""

import hashlib
import os
import struct
import tempfile
import unittest

from helpers import astr, frames_of, i8, i32, run_session

VERSION = i32(7) + i32(2) + i32(0) + i32(1697)
OK = i32(200)


def blob(data, announced=None):
    n = len(data) if announced is None else announced
    return i32(n) + struct.pack(">I", (n & 0xFFFFFFFF) ^ 0xAAAAAAAA) + data


def agent_bytes(properties=True, answer=200):
    """The bootstrap's side up to its final answer."""
    data = i32(32) + VERSION + astr(367, "CP65001") + astr(1209, "unit") + astr(1209, "host") + i32(42)
    if properties:
        data += i32(1) + astr(1209, "os.name") + astr(1209, "Debian")
    return data + i8(2) + i8(1) + i8(64) + i8(4) + astr(1209, "info") + i32(answer)


class BootstrapSession(unittest.TestCase):
    def setUp(self):
        handle, self.library = tempfile.mkstemp()
        os.write(handle, b"\x7fELF library bytes")
        os.close(handle)
        with open(self.library, "rb") as f:
            self.bytes = f.read()
        self.digest = hashlib.md5(self.bytes).digest()

    def tearDown(self):
        os.unlink(self.library)

    def script(self, **keys):
        keys.setdefault("library", self.library)
        return {"channels": {"Bootstrap": keys}}

    def test_current_collector_names_version_file_and_digest_then_sends_the_library(self):
        result, stream, frames, _ = run_session(agent_bytes(answer=210), self.script(fileName="libx.so"))
        expected = (VERSION + struct.pack(">H", 1209) + OK + OK + b"\x00" + VERSION +
                    struct.pack(">h", 7) + b"libx.so" + blob(self.digest) + blob(self.bytes))
        self.assertEqual(bytes(stream.out).hex(), expected.hex())
        (handshake,) = frames_of(frames, "bootstrapHandshake")
        self.assertEqual(handshake["properties"], [["os.name", "Debian"]])
        (decision,) = frames_of(frames, "decision")
        self.assertEqual((decision["os"], decision["bits"], decision["technology"], decision["addInfo"]),
                         (2, 64, 4, "info"))
        self.assertEqual(frames_of(frames, "download")[0]["bytes"], len(self.bytes))
        self.assertEqual(result, "bootstrap answered 210")

    def test_collector_versions_decide_about_properties_hand_over_byte_and_file_name(self):
        cases = [
            ("7.1.0.1378", [7, 1, 0, 1378], True, b"\x00" + VERSION + struct.pack(">h", 0)),
            ("7.1.0.1377", [7, 1, 0, 1377], False, b"\x00" + VERSION + struct.pack(">h", 0)),
            ("7.0.0.2166", [7, 0, 0, 2166], False, VERSION),
        ]
        for name, version, properties, middle in cases:
            with self.subTest(name):
                _, stream, frames, _ = run_session(agent_bytes(properties=properties),
                                                   self.script(collectorVersion=version))
                head = b"".join(i32(v) for v in version) + struct.pack(">H", 1209) + OK + OK
                self.assertEqual(bytes(stream.out).hex(), (head + middle + blob(self.digest)).hex())
                self.assertEqual(frames_of(frames, "agentAnswer")[0]["code"], 200)

    def test_digest_and_library_faults(self):
        cases = [
            ("no digest", {"digest": "none"}, blob(b""), blob(self.bytes)),
            ("given digest", {"digest": "00ff"}, blob(b"\x00\xff"), blob(self.bytes)),
            ("announced less", {"libraryAnnounce": 4}, blob(self.digest), blob(self.bytes, announced=4)),
            ("cut", {"libraryCut": 5}, blob(self.digest), blob(self.bytes)[:5]),
        ]
        for name, keys, digest, library in cases:
            with self.subTest(name):
                _, stream, _, _ = run_session(agent_bytes(answer=210), self.script(**keys))
                self.assertTrue(bytes(stream.out).endswith(digest + library), name)

    def test_without_a_library_no_version_is_named(self):
        _, stream, _, _ = run_session(agent_bytes(), {"channels": {"Bootstrap": {"digest": "none"}}})
        self.assertTrue(bytes(stream.out).endswith(b"\x00" + bytes(16) + struct.pack(">h", 0) + blob(b"")))

    def test_refused_handshake_ends_before_the_decision(self):
        result, stream, frames, _ = run_session(agent_bytes(), self.script(bootstrap=503))
        self.assertEqual(bytes(stream.out)[-4:], i32(503))
        self.assertEqual(frames_of(frames, "decision"), [])
        self.assertIn("refused with 503", result)


if __name__ == "__main__":
    unittest.main()
