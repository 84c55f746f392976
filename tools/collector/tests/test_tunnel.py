"""The collector's end of the HTTP tunnel, over a socket pair."""

import socket
import threading
import time
import unittest

from helpers import CHARSET_CP1252, PART1, opening
from standin.record import Recorder
from standin.script import Script
from standin.session import Session
from standin.tunnel import TunnelStream
from standin.wire import SocketStream, Stop

OK = bytes.fromhex("000000C8")


def post(body, extra=b""):
    return (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/bin\r\n" + extra +
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


GET = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"


class Tunnel(unittest.TestCase):
    def setUp(self):
        self.agent, theirs = socket.socketpair()
        self.agent.settimeout(10)
        self.recorder = Recorder(keep=True)
        self.event = threading.Event()
        stop = Stop(self.event, time.monotonic() + 30)
        self.stream = TunnelStream(SocketStream(theirs, stop),
                                   on_request=lambda f: self.recorder.emit(1, f))
        self.stop = stop
        self.result = None

    def tearDown(self):
        self.event.set()
        self.agent.close()
        if hasattr(self, "thread"):
            self.thread.join(10)
        self.stream.inner.sock.close()

    def start(self, script=None):
        def run():
            self.result = Session(1, self.stream, Script(script), self.recorder, self.stop,
                                  "tunnel").run()
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def read_response(self):
        """Status line, headers and body of one answer, exactly as they came."""
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = self.agent.recv(1)
            if not chunk:
                raise EOFError(buf)
            buf += chunk
        head = buf
        length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
        body = b""
        while len(body) < length:
            chunk = self.agent.recv(length - len(body))
            if not chunk:
                return head, body
            body += chunk
        return head, body

    def test_refusing_code_reaches_a_get_that_comes_after_it(self):
        self.start({"default": {"part1": 400}})
        self.agent.sendall(post(PART1))
        self.read_response()
        time.sleep(0.3)          # the code is pending before the agent asks for it
        self.agent.sendall(GET)
        head, body = self.read_response()
        self.assertEqual(body, bytes.fromhex("00000190"))

    def test_post_is_answered_empty_and_get_carries_the_answer(self):
        self.start()
        self.agent.sendall(post(PART1))
        head, body = self.read_response()
        self.assertEqual(head, b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        self.agent.sendall(GET)
        head, body = self.read_response()
        self.assertEqual(head[:17], b"HTTP/1.1 200 OK\r\n")
        self.assertEqual(body, OK)
        self.agent.sendall(post(CHARSET_CP1252))
        self.assertEqual(self.read_response()[1], b"")
        self.agent.sendall(GET)
        self.assertEqual(self.read_response()[1], bytes.fromhex("04B9"))

    def test_whole_opening_in_one_post_then_answers_by_get(self):
        self.start()
        self.agent.sendall(post(opening(102)))
        first = self.read_response()[1]
        self.agent.sendall(GET)
        rest = self.read_response()[1]
        # the POST is answered before its bytes are decoded; the GET collects every answer
        self.assertEqual(first + rest, OK + bytes.fromhex("04B9") + OK + OK)

    def test_close_mid_announces_the_whole_answer(self):
        self.start({"default": {"part1": "close-mid"}})
        self.agent.sendall(post(PART1))
        self.read_response()
        self.agent.sendall(GET)
        head, body = self.read_response()
        self.assertIn(b"Content-Length: 4\r\n", head)
        self.assertEqual(body, OK[:2])
        self.assertEqual(self.agent.recv(10), b"")

    def test_raw_garbage_bypasses_the_http_framing(self):
        self.start({"default": {"part1": {"action": "garbage", "bytes": "41424344", "raw": True}}})
        self.agent.sendall(post(PART1))
        self.read_response()
        self.assertEqual(self.agent.recv(4), b"ABCD")

    def test_bad_requests_end_the_connection(self):
        cases = [
            ("POST without length", b"POST / HTTP/1.1\r\nHost: a\r\n\r\n", "without Content-Length"),
            ("no colon", b"POST / HTTP/1.1\r\nHost a\r\n\r\n", "without a colon"),
            ("long line", b"GET /" + b"x" * 2000 + b" HTTP/1.1\r\n", "longer than 1024"),
            ("chunked", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\nx",
             "transfer encodings"),
            ("huge body", b"POST / HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n", "above"),
            ("PUT", b"PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "method PUT"),
        ]
        for name, request, needle in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.start()
                self.agent.sendall(request)
                self.thread.join(10)
                self.assertIn(needle, self.result)

    def test_unexpected_headers_are_flagged(self):
        self.start()
        self.agent.sendall(b"POST /x HTTP/1.0\r\nHost: b\r\ncontent-length: 20\r\n\r\n" + PART1)
        self.read_response()
        (http,) = [f for f in self.recorder.frames if f["frame"] == "http"]
        self.assertEqual(http["length"], 20)
        for needle in ("request line POST /x HTTP/1.0", "header Host is 'b'",
                       "header Content-Type missing", "header Content-Length missing"):
            self.assertTrue(any(needle in w for w in http["warnings"]), (needle, http))


if __name__ == "__main__":
    unittest.main()
