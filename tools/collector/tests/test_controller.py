"""The controller channel: scripted command frames out, the agent's replies decoded and checked."""

import os
import struct
import tempfile
import threading
import time
import unittest

from helpers import frames_of, i16, i32, i64, opening, run_session

from standin.script import Script, ScriptError

CONTROLLER = 103


def controller_script(commands, **extra):
    rule = {"commands": commands}
    rule.update(extra)
    return {"channels": {"Controller": rule}}


def frame(command, value, payload=b"", size=None):
    return i32(command) + i32(value) + i32(len(payload) if size is None else size) + payload


class CommandsAndReplies(unittest.TestCase):
    def test_command_frame_is_sent_and_reply_decoded_against_expectation(self):
        script = controller_script([{"command": 52, "value": 1, "payload": "0000000200000003",
                                     "expect": {"status": 200}},
                                    {"command": 36, "replyBytes": 8,
                                     "expect": {"status": 200, "payloadHex": "0000000000000005"}}])
        agent = opening(CONTROLLER) + i32(200) + i32(200) + i64(5)
        result, stream, frames, _ = run_session(agent, script)

        sent = bytes(stream.out)
        first = frame(52, 1, bytes.fromhex("0000000200000003"))
        self.assertIn(first + frame(36, 0), sent)
        self.assertEqual([(52, 1, 8, 8), (36, 0, 0, 0)],
                         [(f["command"], f["value"], f["size"], f["payloadLength"])
                          for f in frames_of(frames, "command")])
        replies = frames_of(frames, "controllerReply")
        self.assertEqual([(52, 200, "", True), (36, 200, "0000000000000005", True)],
                         [(r["command"], r["status"], r["payloadHex"], r["match"]) for r in replies])
        self.assertIn("agent closed", result)

    def test_differing_reply_is_flagged_and_counted(self):
        script = controller_script([{"command": 1, "expect": {"status": 200}},
                                    {"command": 119, "replyBytes": 4,
                                     "expect": {"payloadHex": "00000001"}}])
        agent = opening(CONTROLLER) + i32(400) + i32(200) + i32(2)
        _, _, frames, _ = run_session(agent, script)

        replies = frames_of(frames, "controllerReply")
        self.assertEqual([False, False], [r["match"] for r in replies])
        self.assertEqual(["status 400, expected 200"], replies[0]["warnings"])
        self.assertEqual(["payload 00000002, expected 00000001"], replies[1]["warnings"])

    def test_command_without_reply_reads_nothing_so_the_next_reply_is_its_own(self):
        script = controller_script([{"command": 63, "value": 7, "replyStatus": False},
                                    {"command": 1, "value": 1}])
        agent = opening(CONTROLLER) + i32(200)
        _, _, frames, _ = run_session(agent, script)

        replies = frames_of(frames, "controllerReply")
        self.assertEqual([(1, 200)], [(r["command"], r["status"]) for r in replies])
        self.assertNotIn("match", replies[0])

    def test_reply_without_status_is_read_as_bytes(self):
        script = controller_script([{"command": 80, "replyStatus": False, "replyBytes": 4}])
        _, _, frames, _ = run_session(opening(CONTROLLER) + i32(0), script)

        reply = frames_of(frames, "controllerReply")[0]
        self.assertNotIn("status", reply)
        self.assertEqual("00000000", reply["payloadHex"])

    def test_announced_size_replaces_the_payload_length(self):
        script = controller_script([{"command": 7, "payload": "01", "size": -1}])
        result, stream, frames, _ = run_session(opening(CONTROLLER), script)

        self.assertIn(frame(7, 0, b"\x01", size=-1), bytes(stream.out))
        close = frames_of(frames, "close")[0]
        self.assertEqual("reply to 7", close["stage"])
        self.assertEqual("agent closed during reply to 7", result)

    def test_command_waits_for_its_file(self):
        with tempfile.TemporaryDirectory() as directory:
            ready = os.path.join(directory, "ready")
            timer = threading.Timer(0.3, lambda: open(ready, "w").close())
            begin = time.monotonic()
            timer.start()
            script = controller_script([{"command": 1, "afterFile": ready}])
            _, stream, _, _ = run_session(opening(CONTROLLER) + i32(200), script)
            timer.join()
        self.assertGreaterEqual(time.monotonic() - begin, 0.3)
        self.assertIn(frame(1, 0), bytes(stream.out))

    def test_ending_close_ends_the_session_after_the_commands(self):
        script = controller_script([{"command": 1}], commandsEnd="close")
        result, _, frames, _ = run_session(opening(CONTROLLER) + i32(200) + b"more", script)

        self.assertEqual("closed after the scripted commands", result)
        self.assertEqual([], frames_of(frames, "data"))

    def test_without_a_script_initial_setup_completed_is_sent_then_data_recorded(self):
        _, sent, frames, _ = run_session(opening(CONTROLLER) + i32(200) + b"\x00\x01", None)
        self.assertEqual([51], [f["command"] for f in frames_of(frames, "controllerReply")])
        self.assertTrue(bytes(sent.out).endswith(i32(51) + i32(0) + i32(0)), bytes(sent.out).hex())
        self.assertEqual(["0001"], [f["hex"] for f in frames_of(frames, "data")])

    def test_an_empty_command_list_sends_nothing(self):
        _, _, frames, _ = run_session(opening(CONTROLLER) + b"\x00\x01", controller_script([]))
        self.assertEqual([], frames_of(frames, "controllerReply"))
        self.assertEqual(["0001"], [f["hex"] for f in frames_of(frames, "data")])


def blob(data):
    return i32(len(data)) + struct.pack(">I", len(data) ^ 0xAAAAAAAA) + data


def cstr(text):
    return i16(len(text)) + text.encode()


class HotSensorPlacement(unittest.TestCase):
    def test_classes_are_sent_in_the_agents_layout(self):
        cases = [
            ("one class, no recovery",
             {"classes": [{"name": "qvtest.A", "classHex": "cafe"}]}, None,
             1, b"\x00" + cstr("qvtest.A") + blob(b"\xca\xfe") + i16(0) + i32(0)),
            ("per-class recovery and agent classes",
             {"classes": [{"name": "a.B", "classHex": "01", "agentClasses": ["x/Y", "x/Z"], "loader": 5,
                           "recovery": "0203"}]}, None,
             1, b"\x02" + cstr("a.B") + blob(b"\x01") + i16(2) + cstr("x/Y") + cstr("x/Z") + i32(5) + blob(b"\x02\x03")),
            ("global recovery first, then each class's",
             {"globalRecovery": "09", "classes": [{"name": "C", "classHex": "", "loader": -1}]}, None,
             1, b"\x03" + blob(b"\x09") + cstr("C") + blob(b"") + i16(0) + i32(-1) + blob(b"")),
            ("a value beyond the classes", {"classes": [{"name": "C", "classHex": "01"}]}, 3,
             3, b"\x00" + cstr("C") + blob(b"\x01") + i16(0) + i32(0)),
            ("a payload cut short", {"classes": [{"name": "C", "classHex": "01"}], "cut": 4}, None,
             1, b"\x00" + cstr("C")[:3]),
        ]
        for name, redefine, value, count, payload in cases:
            with self.subTest(name):
                command = {"command": 7, "redefine": redefine}
                if value is not None:
                    command["value"] = value
                agent = opening(CONTROLLER) + i32(0) + i32(200)
                _, stream, frames, _ = run_session(agent, controller_script([command]))
                self.assertIn(frame(7, count, payload), bytes(stream.out))

    def test_class_file_is_read_from_its_path(self):
        with tempfile.NamedTemporaryFile(suffix=".class") as f:
            f.write(b"\xca\xfe\xba\xbe")
            f.flush()
            script = controller_script([{"command": 7, "redefine": {"classes": [{"name": "C", "classFile": f.name}]}}])
            _, stream, _, _ = run_session(opening(CONTROLLER) + i32(0) + i32(200), script)
        self.assertIn(blob(b"\xca\xfe\xba\xbe"), bytes(stream.out))

    def test_the_three_replies_are_decoded_and_checked(self):
        cases = [
            ("redefined", i32(0) + i32(200), {"freedLoaders": [], "status": 200},
             {"freedLoaders": [], "status": 200}),
            ("freed loaders and errors", i32(2) + i32(7) + i32(9) + i32(500) + i32(1) + i32(0) + i32(69),
             {"freedLoaders": [7, 9], "status": 500, "errors": [[0, 69]]},
             {"freedLoaders": [7, 9], "errors": [[0, 69]]}),
            ("failure", i32(0) + i32(500) + i32(-1) + i32(103),
             {"freedLoaders": [], "status": 500, "failure": 103}, {"failure": 103}),
        ]
        for name, reply, decoded, expect in cases:
            with self.subTest(name):
                script = controller_script([{"command": 7, "redefine": {"classes": []}, "expect": expect},
                                            {"command": 1}])
                _, _, frames, _ = run_session(opening(CONTROLLER) + reply + i32(200), script)
                replies = frames_of(frames, "controllerReply")
                for key, value in decoded.items():
                    self.assertEqual(value, replies[0][key], key)
                self.assertTrue(replies[0]["match"])
                self.assertEqual((1, 200), (replies[1]["command"], replies[1]["status"]),
                                 "the next reply is read from where this one ended")

    def test_differing_reply_is_flagged(self):
        script = controller_script([{"command": 7, "redefine": {"classes": []},
                                     "expect": {"status": 200, "freedLoaders": []}}])
        _, _, frames, summary = run_session(opening(CONTROLLER) + i32(1) + i32(4) + i32(200), script)
        reply = frames_of(frames, "controllerReply")[0]
        self.assertFalse(reply["match"])
        self.assertEqual(["freedLoaders [4], expected []"], reply["warnings"])


class ScriptValidation(unittest.TestCase):
    def test_bad_commands_are_refused_with_their_place(self):
        cases = [
            ("missing command", [{"value": 1}], "command is required"),
            ("unknown key", [{"command": 1, "reply": 3}], "unknown keys reply"),
            ("payload not hex", [{"command": 1, "payload": "zz"}], "payload must be hexadecimal"),
            ("command too wide", [{"command": 1 << 31}], "32-bit integer"),
            ("negative reply bytes", [{"command": 1, "replyBytes": -1}], "replyBytes"),
            ("status expected without status",
             [{"command": 1, "replyStatus": False, "expect": {"status": 200}}], "needs a reply with a status"),
            ("empty expectation", [{"command": 1, "expect": {}}], "expect takes"),
            ("not a list", {"command": 1}, "a list of commands"),
            ("redefine on another command", [{"command": 8, "redefine": {"classes": []}}], "belongs to command 7"),
            ("redefine beside a payload", [{"command": 7, "payload": "00", "redefine": {}}], "without payload"),
            ("class without bytes", [{"command": 7, "redefine": {"classes": [{"name": "C"}]}}],
             "classHex or classFile"),
            ("missing class file", [{"command": 7, "redefine": {"classes": [{"name": "C", "classFile": "/no/such"}]}}],
             "classFile"),
            ("cut beyond the payload", [{"command": 7, "redefine": {"classes": [], "cut": 2}}], "cut must be 0..1"),
            ("file that is not a path", [{"command": 1, "afterFile": 3}], "afterFile must be a path"),
            ("unknown redefine expectation", [{"command": 7, "redefine": {}, "expect": {"payloadHex": ""}}],
             "expect takes"),
            ("tagging on another command", [{"command": 77, "endUserTagging": {}}], "belongs to command 78"),
            ("tagging beside a payload", [{"command": 78, "payload": "00", "endUserTagging": {}}],
             "without payload"),
            ("unknown application key", [{"command": 78, "endUserTagging": {"applications": [{"colour": 1}]}}],
             "applications[0] takes"),
            ("mode that is no number", [{"command": 78, "endUserTagging": {"applications": [{"mode": "on"}]}}],
             "mode must be an integer"),
        ]
        for name, commands, text in cases:
            with self.subTest(name):
                with self.assertRaises(ScriptError) as caught:
                    Script(controller_script(commands))
                self.assertIn(text, str(caught.exception))
                self.assertIn("channels.Controller[0]", str(caught.exception))

    def test_unknown_ending_is_refused(self):
        with self.assertRaises(ScriptError):
            Script(controller_script([], commandsEnd="hang"))


if __name__ == "__main__":
    unittest.main()
