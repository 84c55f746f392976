"""The readable report of a recorded run: linked transaction trees, host metrics, counts."""

import io
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import report  # noqa: E402


def ev(conn, event, **fields):
    f = {"frame": "event", "conn": conn, "event": event}
    f.update(fields)
    return f


# Connection 1/2: the client's instrumentation and event channels; 3/4: the server's.
FRAMES = [
    {"frame": "part2", "conn": 1, "agentName": "client", "pid": 10},
    {"frame": "part2", "conn": 2, "agentName": "client", "pid": 10},
    {"frame": "part2", "conn": 3, "agentName": "server", "pid": 20},
    {"frame": "part2", "conn": 4, "agentName": "server", "pid": 20},
    {"frame": "request", "conn": 1, "id": 1, "method": "checkout"},
    {"frame": "request", "conn": 3, "id": 1, "method": "handle"},
    ev(2, "StartRootPath", tagId=0),
    ev(2, "MethodEntry", tagId=0, methodId=1, serialNo=5, arguments=[{"type": 6, "value": 7}]),
    ev(4, "StartPath", tagId=0, prevAgentId=99, prevTagId=0),
    ev(4, "MethodEntry", tagId=0, methodId=1, serialNo=1, arguments=[]),
    ev(4, "MethodExit", serialNo=1, result={"type": 6, "value": 42}),
    ev(4, "EndPath", tagId=0),
    ev(2, "InsertLink", tagId=0, entryTagHopCount=3),
    ev(2, "MethodExit", serialNo=5, result={"type": 17, "text": "ok"}),
    ev(2, "EndPath", tagId=0),
    ev(2, "Ping", discardedEvents=3, skippedChainletEvents=1),
    ev(4, "HostMetric", cpuUsage={"system": 10.0, "user": 20.0, "idle": 70.0, "wait": -1.0},
       memory={"total": 8 << 20, "available": 6 << 20, "used": 2 << 20},
       swap={"error": {"text": "no swap"}}, disks=[{"name": {"text": "/"}}], networkInterfaces=[]),
]


class ReportTest(unittest.TestCase):
    def render(self, frames):
        out = io.StringIO()
        report.report(frames, out)
        return out.getvalue()

    def test_server_path_is_shown_under_the_client_call_that_it_continues(self):
        text = self.render(FRAMES)
        client = text.index("path tag 0 of client (pid 10)")
        server = text.index("linked server path tag 0 of server (pid 20)")
        self.assertLess(client, server)
        self.assertIn("checkout(7) -> 'ok'", text)
        self.assertIn("handle() -> 42", text)
        self.assertNotIn("caller not seen", text)

    def test_a_server_path_without_its_caller_stands_alone(self):
        frames = [f for f in FRAMES if f.get("conn") not in (1, 2)]
        self.assertIn("server path (caller not seen) tag 0 of server (pid 20)", self.render(frames))

    def test_host_metrics_and_counts(self):
        text = self.render(FRAMES)
        self.assertIn("cpu: system 10.0%, user 20.0%, idle 70.0%, wait n/a", text)
        self.assertIn("memory: total 8 MiB, available 6 MiB, used 2 MiB", text)
        self.assertIn("swap: no swap", text)
        self.assertIn("received: 11", text)
        self.assertIn("3 discarded, 1 skipped in paths", text)

    def test_an_unfinished_call_is_marked(self):
        frames = [f for f in FRAMES if not (f.get("event") == "MethodExit" and f.get("serialNo") == 5)]
        self.assertIn("checkout(7) (no exit received)", self.render(frames))


if __name__ == "__main__":
    unittest.main()
