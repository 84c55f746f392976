"""The stand-in's instrumenter: the sensor list and the long-lived Java helper that inserts the
sensor calls (tools/collector/instrumenter, built into build/<type>/instrumenter/instrumenter.jar).

A sensor list names methods as "package.Class.method" (the class in dotted form, the method after
the last dot); "*" stands for any characters, dots included: "qvtest.App.*", "demo.*.handle".
Only the classes that some entry names go to the helper; it instruments the methods the entries'
method parts name (every method with code but static initialisers and bridges), calling
Sensor.enter(id) at entry and Sensor.exit() at every exit, normal or exceptional.

The trace tag crosses processes as a collector carries it: the servlet container's request entry
(HttpServlet.service of the jakarta and javax APIs, always sent to the helper) takes the incoming
tag header, and the methods that a second list names in the same form (the application's
outgoing calls) put the outgoing tag into the leading bytes of every message they write.

Method ids are chosen here, counting from 1 over the stand-in's life, and kept in a table so that
the report can name the methods the agent's events carry. The helper answers one request at a
time (the frames are described in Instrumenter.java); one that fails, times out or dies is
stopped and started again for the next class, and after MAX_FAILURES failures in a row the
stand-in gives up on it: classes then come back unchanged, each with the reason in its frame.
"""

import os
import re
import select
import struct
import subprocess
import threading
import time

INSTRUMENTED = 0
UNCHANGED = 1
REFUSED = 2
MAX_ANSWER = 64 * 1024 * 1024 + 65536
MAX_PATTERN_BYTES = 32767
ANSWER_SECONDS = 20.0      # the first answer includes the helper JVM's start
STOP_SECONDS = 3.0
MAX_FAILURES = 3


class SensorListError(ValueError):
    pass


def _glob(text):
    return re.compile("^" + ".*".join(re.escape(piece) for piece in text.split("*")) + "$")


class SensorList:
    """Parsed sensor list entries: (class pattern, method pattern)."""

    def __init__(self, entries):
        self.entries = []
        for entry in entries:
            if not isinstance(entry, str):
                raise SensorListError("sensor list entry %r is not a text" % (entry,))
            owner, dot, method = entry.rpartition(".")
            if not dot or not owner or not method:
                raise SensorListError("sensor list entry %r is not package.Class.method" % entry)
            if len(method.encode("utf-8")) > MAX_PATTERN_BYTES:
                raise SensorListError("sensor list entry %r is too long" % entry[:80])
            self.entries.append((_glob(owner), method))

    @classmethod
    def parse(cls, text):
        """A comma-separated list (the command line's form)."""
        return cls([e.strip() for e in text.split(",") if e.strip()])

    def __bool__(self):
        return bool(self.entries)

    def methods_for(self, internal_name):
        """The method patterns for a class (internal form), in list order without repeats."""
        if not internal_name:
            return []
        dotted = internal_name.replace("/", ".")
        out = []
        for owner, method in self.entries:
            if owner.match(dotted) and method not in out:
                out.append(method)
        return out


# The container classes whose request entry takes the incoming tag.
REQUEST_ENTRY_CLASSES = ("jakarta/servlet/http/HttpServlet", "javax/servlet/http/HttpServlet")


class HelperFailed(Exception):
    pass


class Instrumenter:
    """One helper process, shared by every connection (calls are serialised)."""

    def __init__(self, jar, java="java", answer_seconds=ANSWER_SECONDS):
        # The client compiler alone warms up soonest, which matters more here than peak speed.
        self.command = [java, "-XX:TieredStopAtLevel=1", "-jar", jar]
        self.answer_seconds = answer_seconds
        self.process = None
        self.names = {}          # method id -> readable name
        self.next_id = 1
        self.failures = 0
        self.gave_up = None      # the last failure once the stand-in stopped trying
        self._lock = threading.Lock()

    def start(self):
        """Starts the helper ahead of the first class, so that its JVM is up by then."""
        with self._lock:
            self._ensure()

    def sense(self, sensors, name, data, outgoing=None):
        """(class bytes or None, frame fields) for a class file: None leaves the class unchanged,
        and the fields say why (`instrumentError`) or list the methods (`sensors`). outgoing, a
        SensorList, names the methods whose writes carry the outgoing tag."""
        methods = sensors.methods_for(name) if sensors else []
        tagged = outgoing.methods_for(name) if outgoing else []
        if not methods and not tagged and name not in REQUEST_ENTRY_CLASSES:
            return None, {}
        with self._lock:
            if self.gave_up is not None:
                return None, {"instrumentError": "instrumenter given up: %s" % self.gave_up}
            request = struct.pack(">q", self.next_id)
            for patterns in (methods, tagged):
                request += struct.pack(">h", len(patterns))
                for m in patterns:
                    raw = m.encode("utf-8")
                    request += struct.pack(">h", len(raw)) + raw
            request += struct.pack(">i", len(data)) + data
            try:
                self._ensure()
                answer = self._exchange(request)
                result = self._decode(answer)
            except (HelperFailed, OSError) as e:
                self._stop(kill=True)
                self.failures += 1
                if self.failures >= MAX_FAILURES:
                    self.gave_up = str(e)
                return None, {"instrumentError": str(e)}
            self.failures = 0
            status, payload = result
            if status == UNCHANGED:
                return None, {}
            if status == REFUSED:
                return None, {"instrumentError": payload}
            transformed, methods = payload
            sensed = []
            for method in methods:
                self.names[self.next_id] = method
                sensed.append({"id": self.next_id, "method": method})
                self.next_id += 1
            fields = {"sensors": sensed}
            if tagged or name in REQUEST_ENTRY_CLASSES:
                fields["tagPlacements"] = "request entry" if name in REQUEST_ENTRY_CLASSES else "outgoing writes"
            return transformed, fields

    def close(self):
        with self._lock:
            self._stop(kill=False)

    def _ensure(self):
        if self.process is not None and self.process.poll() is not None:
            self._stop(kill=True)
        if self.process is None:
            self.process = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            bufsize=0)
            os.set_blocking(self.process.stdin.fileno(), False)

    def _exchange(self, request):
        deadline = time.monotonic() + self.answer_seconds
        out = self.process.stdin.fileno()
        pending = memoryview(struct.pack(">i", len(request)) + request)
        while pending:
            self._wait(out, deadline, write=True)
            try:
                n = os.write(out, pending)
            except BlockingIOError:
                continue
            except BrokenPipeError:
                raise HelperFailed("instrumenter ended (exit status %s)" % self.process.wait()) from None
            pending = pending[n:]
        length = struct.unpack(">i", self._read(4, deadline))[0]
        if not 1 <= length <= MAX_ANSWER:
            raise HelperFailed("instrumenter answer length %d outside 1..%d" % (length, MAX_ANSWER))
        return self._read(length, deadline)

    def _read(self, n, deadline):
        fd = self.process.stdout.fileno()
        out = b""
        while len(out) < n:
            self._wait(fd, deadline, write=False)
            chunk = os.read(fd, n - len(out))
            if not chunk:
                raise HelperFailed("instrumenter ended (exit status %s)" % self.process.wait())
            out += chunk
        return out

    def _wait(self, fd, deadline, write):
        left = deadline - time.monotonic()
        if left <= 0:
            raise HelperFailed("instrumenter gave no answer within %g s" % self.answer_seconds)
        ready = select.select([], [fd], [], left) if write else select.select([fd], [], [], left)
        if not any(ready):
            raise HelperFailed("instrumenter gave no answer within %g s" % self.answer_seconds)

    @staticmethod
    def _decode(answer):
        """(status, payload): INSTRUMENTED with (bytes, [names]), REFUSED with the reason."""
        try:
            status = answer[0]
            if status == UNCHANGED:
                return status, None
            if status == REFUSED:
                n = struct.unpack_from(">h", answer, 1)[0]
                return status, answer[3:3 + n].decode("utf-8", "replace")
            if status != INSTRUMENTED:
                raise HelperFailed("instrumenter answered status %d" % status)
            size = struct.unpack_from(">i", answer, 1)[0]
            pos = 5 + size
            if size <= 0 or pos > len(answer):
                raise HelperFailed("instrumenter answer holds a class of %d bytes" % size)
            transformed = answer[5:pos]
            count = struct.unpack_from(">i", answer, pos)[0]
            pos += 4
            names = []
            for _ in range(count):
                n = struct.unpack_from(">h", answer, pos)[0]
                if n < 0 or pos + 2 + n > len(answer):
                    raise HelperFailed("instrumenter answer cut in a method name")
                names.append(answer[pos + 2:pos + 2 + n].decode("utf-8", "replace"))
                pos += 2 + n
            if pos != len(answer):
                raise HelperFailed("instrumenter answer of %d bytes does not match its content" % len(answer))
            return status, (transformed, names)
        except (IndexError, struct.error):
            raise HelperFailed("instrumenter answer of %d bytes is cut short" % len(answer)) from None

    def _stop(self, kill):
        process, self.process = self.process, None
        if process is None:
            return
        try:
            if kill:
                process.kill()
            else:
                process.stdin.close()
            process.wait(STOP_SECONDS)
        except (OSError, subprocess.TimeoutExpired):
            process.kill()
            process.wait()
        finally:
            for pipe in (process.stdin, process.stdout):
                try:
                    pipe.close()
                except OSError:
                    pass
