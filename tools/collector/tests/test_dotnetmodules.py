"""The .NET agent's module offer (request 20) and release (request 33): what the stand-in reads,
answers and records, step by step."""

import hashlib
import struct
import unittest

from helpers import astr, frames_of, i16, i32, i64, opening, run_session, ticks
from standin.script import Script, ScriptError

OK = i32(200)
HANDSHAKE_OUT = OK + bytes.fromhex("04B9") + OK + OK   # part answers and the final 200
RECOVERY_PROPS = [["agent.recoveryenabled", "true"]]
FILE = b"MZ\x90\x00module bytes"
DIGEST = hashlib.md5(FILE).digest()


def blob(data, parity=None):
    return struct.pack(">iI", len(data), len(data) ^ 0xAAAAAAAA if parity is None else parity) + data


def cstr(text):
    data = text.encode("utf-8")
    return i16(len(data)) + data


def props_out(pairs):
    return i32(len(pairs)) + b"".join(cstr(k) + cstr(v) for k, v in pairs)


def offer(module=7, path="C:\\app\\Shop.dll", version=(1, 2, 3, 4), digest=DIGEST):
    return i32(module) + astr(1209, path) + b"".join(i16(v) for v in version) + blob(digest)


def session(agent_bytes, rule=None):
    rule = dict(rule or {})
    pairs = rule.get("properties", [])
    data = opening(101, reason=8) + ticks() + agent_bytes
    result, stream, frames, _ = run_session(data, {"channels": {"101": rule}})
    return result, bytes(stream.out)[len(HANDSHAKE_OUT + props_out(pairs)):], frames_of(frames, "request"), stream


class ModuleOffer(unittest.TestCase):
    def test_each_step_answers_as_scripted(self):
        upload = i32(20) + offer() + blob(FILE)
        cases = [
            # name, rule, agent bytes after the handshake, collector answer, frame fields
            ("file asked for, uploaded, empty delta", {}, upload, OK + i32(210) + OK + blob(b""),
             {"module": 7, "path": "C:\\app\\Shop.dll", "version": [1, 2, 3, 4], "digest": DIGEST.hex(),
              "status": 210, "uploaded": len(FILE), "uploadMd5": hashlib.md5(FILE).hexdigest(), "digestOk": True,
              "uploadStatus": 200, "delta": 0, "recovery": False}),
            ("known module is not uploaded", {"modules": {"7": {"status": 200, "delta": "0a0b"}}},
             i32(20) + offer(), OK + OK + blob(b"\x0a\x0b"), {"status": 200, "delta": 2}),
            ("declined before the offer", {"moduleReady": 401}, i32(20), i32(401), {"ready": 401}),
            ("refused offer", {"modules": {"*": {"status": 503}}}, i32(20) + offer(), OK + i32(503),
             {"status": 503}),
            ("failed upload", {"modules": {"7": {"uploadStatus": 500}}}, upload, OK + i32(210) + i32(500),
             {"uploaded": len(FILE), "uploadStatus": 500}),
            ("broken delta parity", {"modules": {"7": {"status": 200, "delta": "01", "deltaParity": 5}}},
             i32(20) + offer(), OK + OK + struct.pack(">iI", 1, 5) + b"\x01", {"delta": 1}),
            ("another module's answers", {"modules": {"8": {"status": 503}}}, upload,
             OK + i32(210) + OK + blob(b""), {"module": 7, "status": 210}),
        ]
        for name, rule, agent, answer, fields in cases:
            with self.subTest(name):
                result, out, frames, _ = session(agent, rule)
                self.assertEqual(out[:len(answer)], answer)
                (frame,) = frames
                self.assertEqual(frame["request"], 20)
                for key, value in fields.items():
                    self.assertEqual(frame[key], value, key)
                self.assertTrue(result.startswith("agent closed"), result)

    def test_recovery_records_follow_the_delta(self):
        rule = {"properties": RECOVERY_PROPS, "modules": {"7": {
            "status": 200, "delta": "dd", "apiStrings": "a1a2",
            "classes": [
                {"name": "Shop.Cart", "base": "System.Object", "interfaces": ["IDisposable", "ICart"],
                 "modifiers": 0x101, "digest": "11" * 16, "transformation": "c0de"},
                {"name": "Shop.Raw", "interfaces": ["IOne"], "interfaceCount": -1},
            ]}}}
        _, out, (frame,), _ = session(i32(20) + offer(), rule)
        expected = (OK + OK + blob(b"\xdd") + i32(2) +
                    cstr("Shop.Cart") + cstr("System.Object") + i32(2) + cstr("IDisposable") + cstr("ICart") +
                    i16(0x101) + b"\x11" * 16 + blob(b"\xc0\xde") +
                    cstr("Shop.Raw") + cstr("") + i32(-1) + cstr("IOne") + i16(0) + bytes(16) + blob(b"") +
                    blob(b"\xa1\xa2"))
        self.assertEqual(out, expected)
        self.assertEqual((frame["recovery"], frame["classes"]), (True, 2))

    def test_offers_of_one_connection_take_their_readiness_in_turn(self):
        agent = i32(20) + i32(20) + offer() + blob(FILE) + i32(20) + offer(module=9) + blob(FILE)
        _, out, frames, _ = session(agent, {"moduleReady": [503, 200]})
        self.assertEqual([f["ready"] for f in frames], [503, 200, 200])
        self.assertEqual([f.get("module") for f in frames], [None, 7, 9])
        self.assertEqual(out, i32(503) + (OK + i32(210) + OK + blob(b"")) * 2)

    def test_a_digest_other_than_the_files_md5_shows(self):
        _, _, (frame,), _ = session(i32(20) + offer(digest=bytes(16)) + blob(FILE))
        self.assertFalse(frame["digestOk"])

    def test_a_broken_offer_ends_the_connection(self):
        bad_parity = i32(7) + astr(1209, "x") + i16(0) * 4 + struct.pack(">iI", 16, 0) + bytes(16)
        result, _, frames, stream = session(i32(20) + bad_parity)
        self.assertFalse(frames)
        self.assertIn("parity", result)
        self.assertTrue(stream.closed)


class ModuleRelease(unittest.TestCase):
    def test_release_records_time_and_module(self):
        cases = [
            ("answered 200", {}, OK),
            ("scripted status", {"modules": {"7": {"release": 404}}}, i32(404)),
        ]
        for name, rule, answer in cases:
            with self.subTest(name):
                _, out, (frame,), _ = session(i32(33) + i64(987654321) + i32(7), rule)
                self.assertEqual(out, answer)
                self.assertEqual((frame["request"], frame["ticks"], frame["module"]), (33, 987654321, 7))
                self.assertEqual(frame["status"], int.from_bytes(answer, "big", signed=True))


class ModuleScript(unittest.TestCase):
    def test_bad_module_answers_name_the_fault(self):
        cases = [
            ("module id", {"modules": {"seven": {}}}, "no module id"),
            ("unknown answer", {"modules": {"7": {"stauts": 200}}}, "answers take"),
            ("delta hex", {"modules": {"*": {"delta": "abc"}}}, "modules.*.delta: hexadecimal"),
            ("digest size", {"modules": {"*": {"classes": [{"name": "A", "digest": "00"}]}}}, "16 bytes"),
            ("class without name", {"modules": {"*": {"classes": [{"base": "B"}]}}}, "class record"),
            ("modifiers width", {"modules": {"*": {"classes": [{"name": "A", "modifiers": 1 << 16}]}}}, "16 bits"),
            ("readiness list", {"moduleReady": []}, "non-empty"),
        ]
        for name, rule, needle in cases:
            with self.subTest(name):
                with self.assertRaises(ScriptError) as caught:
                    Script({"channels": {"101": rule}})
                self.assertIn(needle, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
