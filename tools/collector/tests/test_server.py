"""The program end to end: listening, transports, recording, summary and its bounded lifetime."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from helpers import (COLLECTOR, AgentSocket, CHARSET_CP1252, PART1, part2, props)

OK = bytes.fromhex("000000C8")


def make_certificate(directory):
    """A self-signed certificate for localhost, made with the openssl command."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


class Program(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        if self.proc:
            self.proc.stdout.close()
            self.proc.stderr.close()

    def start(self, *extra, max_seconds=60):
        self.port_file = os.path.join(self.dir, "port")
        self.record = os.path.join(self.dir, "frames.jsonl")
        if os.path.exists(self.port_file):
            os.remove(self.port_file)
        self.proc = subprocess.Popen(
            [sys.executable, COLLECTOR, "--port", "0", "--port-file", self.port_file,
             "--record", self.record, "--max-seconds", str(max_seconds)] + list(extra),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(200):
            if os.path.exists(self.port_file):
                with open(self.port_file) as f:
                    return int(f.read())
            if self.proc.poll() is not None:
                self.fail("collector ended early: %s" % self.proc.stderr.read())
            time.sleep(0.05)
        self.fail("no port file")

    def finish(self):
        self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=30)
        self.assertEqual(self.proc.returncode, 0, err)
        with open(self.record) as f:
            frames = [json.loads(line) for line in f]
        return out, frames

    def test_event_channel_over_each_transport(self):
        transports = [("plain", ()), ("tunnel", ("--tunnel",))]
        if shutil.which("openssl"):
            transports.append(("tls", None))
        for transport, extra in transports:
            with self.subTest(transport):
                cafile = None
                if extra is None:
                    cafile, key = make_certificate(self.dir)
                    extra = ("--tls", "--cert", cafile, "--key", key)
                port = self.start(*extra)
                agent = AgentSocket(port, transport, cafile)
                agent.send(PART1)
                self.assertEqual(agent.recv_exact(4), OK)
                agent.send(CHARSET_CP1252)
                self.assertEqual(agent.recv_exact(2), bytes.fromhex("04B9"))
                agent.send(part2(102, agent="evt"))
                self.assertEqual(agent.recv_exact(4), OK)
                agent.send(props([]))
                self.assertEqual(agent.recv_exact(4), OK)
                agent.send(b"\x00\x00\x05\x01event")
                time.sleep(0.3)
                agent.close()
                out, frames = self.finish()
                kinds = [f["frame"] for f in frames]
                for name in ("connect", "part1", "charset", "part2", "properties", "handshake", "data"):
                    self.assertIn(name, kinds)
                data = b"".join(bytes.fromhex(f["hex"]) for f in frames if f["frame"] == "data")
                self.assertEqual(data, b"\x00\x00\x05\x01event")
                self.assertIn("Eventsender", out)
                self.assertIn("agent=evt handshake=complete data=9 bytes", out)
                self.assertIn("ended by a signal", out)
                if transport == "tls":
                    self.assertIn("tls", kinds)

    def test_tls_handshake_failure_is_recorded(self):
        if not shutil.which("openssl"):
            self.skipTest("no openssl command")
        cert, key = make_certificate(self.dir)
        port = self.start("--tls", "--cert", cert, "--key", key)
        import socket
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(PART1)            # plain bytes where a TLS client hello belongs
        s.settimeout(10)
        try:
            s.recv(100)
        except OSError:
            pass
        s.close()
        out, frames = self.finish()
        self.assertTrue(any(f["frame"] == "error" and f["stage"] == "tls" for f in frames))
        self.assertIn("TLS handshake failed", out)

    def test_lifetime_limit_ends_a_stalled_connection(self):
        script = os.path.join(self.dir, "s.json")
        with open(script, "w") as f:
            json.dump({"default": {"part1": "stall"}}, f)
        port = self.start("--script", script, max_seconds=1.5)
        agent = AgentSocket(port)
        agent.send(PART1)
        out, err = self.proc.communicate(timeout=30)
        self.assertEqual(self.proc.returncode, 0, err)
        self.assertIn("ended by the lifetime limit", out)
        self.assertIn("stalled at part1", out)
        agent.sock.settimeout(10)
        self.assertEqual(agent.sock.recv(10), b"")
        agent.close()

    def test_deaf_after_file_stops_every_connection_reading(self):
        deaf = os.path.join(self.dir, "deaf")
        script = os.path.join(self.dir, "s.json")
        with open(script, "w") as f:
            json.dump({"deafAfterFile": deaf}, f)
        port = self.start("--script", script, max_seconds=4)
        before = AgentSocket(port)
        before.send(PART1)
        before.sock.settimeout(10)
        self.assertEqual(before.sock.recv(4), OK)
        open(deaf, "w").close()
        later = AgentSocket(port)
        later.send(PART1)
        for agent in (before, later):
            agent.sock.settimeout(1.0)
            agent.sock.sendall(CHARSET_CP1252)
        # Neither the open nor the new connection gets an answer while the file exists.
        for agent in (before, later):
            with self.assertRaises(OSError):
                agent.sock.recv(10)
        out, err = self.proc.communicate(timeout=30)
        self.assertEqual(self.proc.returncode, 0, err)
        self.assertNotIn('"charset"', open(self.record).read())
        before.close()
        later.close()

    def test_refuses_to_listen_beyond_loopback(self):
        for host in ("0.0.0.0", "192.0.2.1", "::"):
            with self.subTest(host=host):
                p = subprocess.run([sys.executable, COLLECTOR, "--port", "0", "--host", host,
                                    "--max-seconds", "5"], capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 2)
                self.assertIn("not a loopback address", p.stderr)


if __name__ == "__main__":
    unittest.main()
