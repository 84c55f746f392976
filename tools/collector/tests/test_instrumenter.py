"""The instrumenter: the sensor list, the helper process and its frames, the stand-in's answers to
requests 3 and 6 with instrumented classes, and a JVM that verifies and runs what comes back.

The cases that run the helper need the build: QV_INSTRUMENTER names its jar and QV_JAVA_FIXTURES
the compiled Java fixtures (the build's CTest entries set both, and QV_JAVA_HOME).
"""

import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import unittest

from helpers import HERE, frames_of, i32, opening, run_session, ticks
from standin import javaclasses
from standin.instrumenter import MAX_FAILURES, Instrumenter, SensorList, SensorListError
from standin.script import Script, ScriptError
from test_javaclasses import class_file

JAR = os.environ.get("QV_INSTRUMENTER", "")
FIXTURES = os.environ.get("QV_JAVA_FIXTURES", "")
JAVA_HOME = os.environ.get("QV_JAVA_HOME", "")
JAVA = os.path.join(JAVA_HOME, "bin", "java") if JAVA_HOME else "java"
JAVAC = os.path.join(JAVA_HOME, "bin", "javac") if JAVA_HOME else "javac"
TRACED = "qvtest/Traced"
STUB_SENSOR = os.path.join(HERE, "java", "com", "quorvanel", "diagnostics", "agent", "Sensor.java")
needs_build = unittest.skipUnless(os.path.isfile(JAR) and os.path.isdir(FIXTURES),
                                  "QV_INSTRUMENTER and QV_JAVA_FIXTURES name no build")


def traced_class():
    with open(os.path.join(FIXTURES, TRACED + ".class"), "rb") as f:
        return f.read()


class SensorListTest(unittest.TestCase):
    def test_classes_and_their_method_patterns(self):
        sensors = SensorList(["qvtest.Traced.*", "qvtest.*.run", "demo.Servlet.do*", "qvtest.Traced.*"])
        cases = [
            ("every method of the class, and the package-wide entry", "qvtest/Traced", ["*", "run"]),
            ("a class of a sub-package matches the package's star", "qvtest/sub/App", ["run"]),
            ("a method prefix", "demo/Servlet", ["do*"]),
            ("another class of that package", "demo/Other", []),
            ("a class whose name only begins like one", "qvtest2/Traced", []),
            ("no class name", None, []),
        ]
        for name, internal, expected in cases:
            with self.subTest(name):
                self.assertEqual(sensors.methods_for(internal), expected)

    def test_refused_entries(self):
        for entry in ("Traced", ".run", "qvtest.Traced.", 7, "a.b." + "x" * 40000):
            with self.subTest(entry=str(entry)[:20]):
                with self.assertRaises(SensorListError):
                    SensorList([entry])
        self.assertEqual(SensorList.parse(" qvtest.A.* , ,demo.B.run").methods_for("demo/B"), ["run"])
        with self.assertRaises(ScriptError):
            Script({"channels": {"Instrumentation": {"sensors": ["no-dot"]}}})


def stub_sensor_dir(work):
    out = os.path.join(work, "stub")
    subprocess.run([JAVAC, "--release", "8", "-Xlint:-options", "-d", out, STUB_SENSOR], check=True)
    return out


@needs_build
class HelperTest(unittest.TestCase):
    def setUp(self):
        self.instrumenter = Instrumenter(JAR, java=JAVA)
        self.addCleanup(self.instrumenter.close)

    def run_instrumented(self, data, work, stub):
        os.makedirs(os.path.join(work, "app", "qvtest"), exist_ok=True)
        with open(os.path.join(work, "app", TRACED + ".class"), "wb") as f:
            f.write(data)
        run = subprocess.run([JAVA, "-cp", os.pathsep.join([os.path.join(work, "app"), stub]), "qvtest.Traced"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout.splitlines()

    def test_the_jvm_verifies_and_runs_the_instrumented_class_and_the_calls_come_in_order(self):
        init, main, run, scaled, fail, deeper, guarded = (
            "qvtest.Traced.<init>(long)", "qvtest.Traced.main(java.lang.String[])", "qvtest.Traced.run(int)",
            "qvtest.Traced.scaled(int, double)", "qvtest.Traced.fail(java.lang.String)",
            "qvtest.Traced.deeper(java.lang.String)", "qvtest.Traced.guarded()")
        cases = [
            ("every method: a constructor, a loop, an exception through two methods, one caught inside",
             ["qvtest.Traced.*"], [init, main, run, scaled, fail, deeper, guarded],
             [main, run, init, "exit", scaled, "exit", scaled, "exit", scaled, "exit",
              fail, deeper, "exit", "exit", guarded, "exit", "exit", "result 18", "exit"]),
            ("the methods an exception leaves", ["qvtest.Traced.fail", "qvtest.Traced.deeper"], [fail, deeper],
             [fail, deeper, "exit", "exit", "result 18"]),
            ("one method in a loop", ["qvtest.*.scaled"], [scaled], [scaled, "exit"] * 3 + ["result 18"]),
        ]
        with tempfile.TemporaryDirectory() as work:
            stub = stub_sensor_dir(work)
            for name, entries, methods, calls in cases:
                with self.subTest(name):
                    first = self.instrumenter.next_id
                    data, fields = self.instrumenter.sense(SensorList(entries), TRACED, traced_class())
                    self.assertIsNotNone(data, fields)
                    # Ids count on over the stand-in's life, in the class's method order.
                    self.assertEqual(fields["sensors"], [{"id": first + i, "method": m} for i, m in enumerate(methods)])
                    self.assertEqual(self.instrumenter.names[first], methods[0])
                    ids = {"enter %d" % s["id"]: s["method"] for s in fields["sensors"]}
                    lines = self.run_instrumented(data, work, stub)
                    self.assertEqual([ids.get(line, line) for line in lines], calls)

    def test_classes_it_leaves_alone_and_refuses(self):
        original = traced_class()
        cases = [
            ("no entry names the class", ["demo.Other.*"], original, {}),
            ("no method of the class matches", ["qvtest.Traced.absent"], original, {}),
            ("bytes ASM cannot read", ["qvtest.Traced.*"], b"\xca\xfe\xba\xbe\x00\x00\x7f\x7f garbage",
             {"instrumentError": "cannot instrument"}),
            ("a cut class file", ["qvtest.Traced.*"], original[:len(original) // 2],
             {"instrumentError": "cannot instrument"}),
        ]
        for name, entries, data, expected in cases:
            with self.subTest(name):
                result, fields = self.instrumenter.sense(SensorList(entries), TRACED, data)
                self.assertIsNone(result)
                self.assertEqual(set(fields), set(expected))
                for key, prefix in expected.items():
                    self.assertTrue(fields[key].startswith(prefix), fields[key])
        # The refusals did not end the helper: the next class is instrumented by the same process.
        pid = self.instrumenter.process.pid
        data, fields = self.instrumenter.sense(SensorList(["qvtest.Traced.run"]), TRACED, original)
        self.assertIsNotNone(data, fields)
        self.assertEqual(pid, self.instrumenter.process.pid)

    def test_the_trace_tag_placements_at_the_request_entry_and_the_outgoing_writes(self):
        # A container's HttpServlet (its request type's getHeader) and an application whose send
        # writes a message twice, once from a sensed method and once from one the list names too.
        sources = {
            "jakarta/servlet/http/HttpServletRequest.java":
                "package jakarta.servlet.http; public interface HttpServletRequest { String getHeader(String name); }",
            "jakarta/servlet/http/HttpServletResponse.java":
                "package jakarta.servlet.http; public interface HttpServletResponse { }",
            "jakarta/servlet/http/HttpServlet.java":
                "package jakarta.servlet.http; public class HttpServlet {"
                " protected void service(HttpServletRequest q, HttpServletResponse r) { System.out.println(\"service\"); }"
                " public void service(Object q, Object r) { System.out.println(\"other service\"); } }",
            "qvtest/Client.java":
                "package qvtest; import jakarta.servlet.http.*; import java.io.*;"
                " public class Client extends HttpServlet {"
                " static void send(OutputStream out, byte[] m) throws IOException { out.write(m); out.write(m, 0, 1); }"
                " public static void main(String[] a) throws IOException {"
                "  new Client().service(name -> \"X-quorVanel\".equals(name) ? \"FW1;1;2;3;4;5;6;0\" : null, null);"
                "  new Client().service((Object) null, null);"
                "  ByteArrayOutputStream out = new ByteArrayOutputStream(); send(out, new byte[34]);"
                "  System.out.println(\"sent \" + (char) out.toByteArray()[0] + \" \" + out.size()); } }",
        }
        with tempfile.TemporaryDirectory() as work:
            stub = stub_sensor_dir(work)
            src, plain, sensed = (os.path.join(work, d) for d in ("src", "plain", "sensed"))
            for name, text in sources.items():
                os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
                with open(os.path.join(src, name), "w") as f:
                    f.write(text)
            subprocess.run([JAVAC, "--release", "11", "-d", plain] + [os.path.join(src, n) for n in sources],
                           check=True)
            sensors, outgoing = SensorList(["qvtest.Client.send"]), SensorList(["qvtest.Client.send"])
            for name in ("jakarta/servlet/http/HttpServlet", "qvtest/Client"):
                with open(os.path.join(plain, name + ".class"), "rb") as f:
                    data, fields = self.instrumenter.sense(sensors, name, f.read(), outgoing)
                self.assertIsNotNone(data, fields)
                os.makedirs(os.path.dirname(os.path.join(sensed, name)), exist_ok=True)
                with open(os.path.join(sensed, name + ".class"), "wb") as f:
                    f.write(data)
            self.assertEqual(fields["tagPlacements"], "outgoing writes")
            (send,) = fields["sensors"]
            run = subprocess.run([JAVA, "-cp", os.pathsep.join([sensed, stub, plain]), "qvtest.Client"],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            # The request's header reaches the helper before the service runs; the other service
            # method is left alone; only the write of the whole message carries the tag.
            self.assertEqual(run.stdout.splitlines(), [
                "incoming FW1;1;2;3;4;5;6;0", "service", "other service",
                "enter %d" % send["id"], "outgoing 34", "exit", "sent T 35"])
            # Another class named HttpServlet is no container's.
            with open(os.path.join(plain, "qvtest/Client.class"), "rb") as f:
                self.assertEqual(self.instrumenter.sense(SensorList([]), "other/HttpServlet", f.read()), (None, {}))

    def test_a_helper_that_died_is_started_again(self):
        sensors = SensorList(["qvtest.Traced.run"])
        self.assertIsNotNone(self.instrumenter.sense(sensors, TRACED, traced_class())[0])
        self.instrumenter.process.kill()
        self.instrumenter.process.wait()
        data, fields = self.instrumenter.sense(sensors, TRACED, traced_class())
        self.assertIsNotNone(data, fields)

    def test_a_request_frame_it_cannot_skip_ends_it_with_a_refusal(self):
        helper = subprocess.run([JAVA, "-jar", JAR], input=struct.pack(">i", -5), capture_output=True, timeout=60)
        self.assertEqual(helper.returncode, 2)
        length, status = struct.unpack_from(">iB", helper.stdout)
        self.assertEqual((length, status), (len(helper.stdout) - 4, 2))
        self.assertIn(b"request length -5", helper.stdout)


class BrokenHelperTest(unittest.TestCase):
    """Helpers that misbehave: each failure leaves the class unchanged and says why; after a few
    in a row the stand-in stops starting them."""

    def test_failures_leave_classes_unchanged_then_it_gives_up(self):
        cases = [
            ("silent", "import time; time.sleep(30)", "no answer within"),
            ("exits at once", "pass", "instrumenter ended"),
            ("answers a bad length", "import sys; sys.stdout.buffer.write(b'\\xff\\xff\\xff\\xff')", "answer length"),
            ("answers a cut class", "import sys,struct; sys.stdout.buffer.write(struct.pack('>iBi', 9, 0, 100) + b'abcd')",
             "holds a class of 100 bytes"),
            ("answers a status alone", "import sys,struct; sys.stdout.buffer.write(struct.pack('>iB', 1, 0))",
             "cut short"),
        ]
        sensors = SensorList(["qvtest.Traced.*"])
        for name, program, reason in cases:
            with self.subTest(name):
                instrumenter = Instrumenter("unused.jar", answer_seconds=2)
                self.addCleanup(instrumenter.close)
                instrumenter.command = [sys.executable, "-c", program]
                for attempt in range(MAX_FAILURES):
                    data, fields = instrumenter.sense(sensors, TRACED, b"\xca\xfe\xba\xbe")
                    self.assertIsNone(data)
                    self.assertIn(reason, fields["instrumentError"])
                self.assertIsNone(instrumenter.process)
                data, fields = instrumenter.sense(sensors, TRACED, b"\xca\xfe\xba\xbe")
                self.assertIsNone(data)
                self.assertTrue(fields["instrumentError"].startswith("instrumenter given up"), fields)
                self.assertIsNone(instrumenter.process, "no helper started once given up")


@needs_build
class StandInAnswerTest(unittest.TestCase):
    """Requests 3 and 6 over a session, with the sensor list of the command line or the script."""

    def setUp(self):
        self.instrumenter = Instrumenter(JAR, java=JAVA)
        self.addCleanup(self.instrumenter.close)

    def exchange(self, rule, code, data, command_line=()):
        """(the class the answer carries, the request frame)."""
        script = Script({"channels": {"Instrumentation": rule}})
        script.instrumenter = self.instrumenter
        script.sensors = SensorList(list(command_line))
        request = i32(code) + i32(len(data)) + data + i32(3) + hashlib.md5(data).digest()
        _, handshake, _, _ = run_session(opening(101, reason=8) + ticks(), script=script)
        _, stream, frames, _ = run_session(opening(101, reason=8) + ticks() + request, script=script)
        # The answer after the handshake's: status 200, (6) the time, the class length and bytes.
        answer = bytes(stream.out[len(handshake.out):])
        at = 4 + (8 if code == 6 else 0)
        self.assertEqual(answer[:4], i32(200))
        size = struct.unpack_from(">i", answer, at)[0]
        return answer[at + 4:at + 4 + size], frames_of(frames, "request")[0]

    def test_answers(self):
        original = traced_class()
        cases = [
            ("the script's sensors, request 3", {"sensors": ["qvtest.Traced.run"]}, 3, (), "instrumented"),
            ("the command line's sensors, request 6", {}, 6, ("qvtest.Traced.*",), "instrumented"),
            ("the script's list replaces the command line's", {"sensors": ["demo.X.*"]}, 3, ("qvtest.Traced.*",),
             "unchanged"),
            ("bytes the script gives win", {"sensors": ["qvtest.Traced.*"], "transforms": {TRACED: {"bytes": "none"}}},
             3, (), "none"),
            ("no sensor list", {}, 3, (), "unchanged"),
        ]
        for name, rule, code, command_line, kind in cases:
            with self.subTest(name):
                returned, frame = self.exchange(rule, code, original, command_line)
                self.assertEqual(frame["answer"]["bytes"], kind)
                if kind == "instrumented":
                    self.assertNotEqual(returned, original)
                    self.assertEqual(javaclasses.class_name(returned), TRACED)
                    self.assertEqual([s["id"] for s in frame["sensors"]],
                                     sorted(s["id"] for s in frame["sensors"]))
                    self.assertTrue(all(self.instrumenter.names[s["id"]] == s["method"] for s in frame["sensors"]))
                else:
                    self.assertEqual(returned, b"" if kind == "none" else original)
                    self.assertNotIn("sensors", frame)

    def test_a_class_it_cannot_instrument_comes_back_unchanged_with_the_reason(self):
        data = class_file(TRACED)  # named, but cut after its header
        returned, frame = self.exchange({"sensors": ["*.*"]}, 3, data)
        self.assertEqual(frame["answer"]["bytes"], "unchanged")
        self.assertIn("cannot instrument", frame["instrumentError"])
        self.assertEqual(returned, data)


if __name__ == "__main__":
    unittest.main()
