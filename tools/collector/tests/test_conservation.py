"""The soak's conservation check on a small recorded run: two stand-in runs of a kit client that
made three transactions of seven events, the second skipped at its start, and a batch of the
agent's periodic events dropped while the stand-in restarted."""

import io
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import conservation  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "conservation")
AGENT = "nxidemo-client"
PER_TRANSACTION = 7
SENT = 3
BY_TYPE = "EventSender: dropped events by type (type:count): 29:1, 38:1, 48:1, 61:1, 62:1\n"


def without_line(text, needle):
    lines = text.splitlines(keepends=True)
    for i, line in enumerate(lines):
        if needle in line:
            return "".join(lines[:i] + lines[i + 1:])
    raise AssertionError("no line with %s" % needle)


# name, what to change: (recording 2's text -> text), (log text -> text), transactions sent,
# whether the check passes, the balance it prints.
CASES = [
    ("as_recorded", None, None, SENT, True, 0),
    ("an_event_removed_from_a_recording", lambda t: without_line(t, '"MethodExit"'), None, SENT, False, -1),
    ("a_ping_removed_from_a_recording", lambda t: without_line(t, '"discardedEvents": 4'), None, SENT, False, -11),
    # Without the drops by type every dropped periodic event would count as a transaction event.
    ("periodic_drops_counted_as_transaction_events", None, lambda t: t.replace(BY_TYPE, ""), SENT, False, 4),
    # A fourth transaction made at the end that only the shut-down warning accounts for.
    ("a_transaction_only_the_shutdown_warning_counts", None,
     lambda t: t + "EventSender: shut-down could not deliver everything: 3 events still queued, 4 events "
                   "dropped since the last ping that reached the collector, 0 paths skipped\n", SENT + 1, True, 0),
    ("a_transaction_nothing_counts", None, None, SENT + 1, False, -7),
]


class ConservationCheckTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="conservation")
        self.addCleanup(shutil.rmtree, self.work)

    def run_case(self, change_recording, change_log, sent):
        recordings = []
        for name in ("frames-1.jsonl", "frames-2.jsonl"):
            with open(os.path.join(FIXTURE, name), encoding="utf-8") as f:
                text = f.read()
            if name == "frames-2.jsonl" and change_recording is not None:
                text = change_recording(text)
            path = os.path.join(self.work, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            recordings.append(path)
        with open(os.path.join(FIXTURE, "client.log"), encoding="utf-8") as f:
            log = f.read()
        if change_log is not None:
            log = change_log(log)
        out = io.StringIO()
        ok = conservation.check(recordings, log, AGENT, sent, PER_TRANSACTION, out=out)
        return ok, out.getvalue()

    def test_cases(self):
        for name, change_recording, change_log, sent, passes, balance in CASES:
            with self.subTest(name):
                ok, text = self.run_case(change_recording, change_log, sent)
                self.assertEqual(ok, passes, text)
                self.assertIn("received + dropped - sent: %d events" % balance, text)

    def test_the_command_line_exit_status(self):
        recordings = [os.path.join(FIXTURE, n) for n in ("frames-1.jsonl", "frames-2.jsonl")]
        log = os.path.join(FIXTURE, "client.log")
        args = ["--agent-name", AGENT, "--per-transaction", str(PER_TRANSACTION), "--log", log]
        saved = sys.stdout, sys.stderr
        sys.stdout, sys.stderr = io.StringIO(), io.StringIO()
        try:
            self.assertEqual(conservation.main(args + ["--sent", str(SENT)] + recordings), 0)
            self.assertEqual(conservation.main(args + ["--sent", str(SENT + 1)] + recordings), 1)
            self.assertEqual(conservation.main(args + ["--sent", "1", os.path.join(self.work, "none.jsonl")]), 2)
        finally:
            sys.stdout, sys.stderr = saved


if __name__ == "__main__":
    unittest.main()
