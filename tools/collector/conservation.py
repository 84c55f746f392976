#!/usr/bin/env python3
"""Whether every transaction event an agent made reached the stand-ins or was counted as dropped,
to the event, over one or more recordings of one run (a stand-in restarted gives a recording
each) and the agent's log:

    python3 tools/collector/conservation.py --agent-name nxidemo-client --sent 1234 \\
        --per-transaction 7 --log client.log frames-1.jsonl frames-2.jsonl

The agent's pings count the events it dropped (all kinds together) and the paths whose start it
skipped (a skipped start drops the whole transaction). Its log gives at the end the drops of
each event type ("dropped events by type"), so that the drops of its own periodic events (ping,
metrics, statistics) are not taken for transaction events, and, after a shut-down that could not
deliver everything, what no ping that arrived reported. Then

    sent x per-transaction = received + dropped transaction events + skipped paths x per-transaction

Prints the figures; exit status 0 when the sum holds, 1 when it does not, 2 for unreadable input.
"""

import argparse
import json
import re
import sys

# Events of a traced transaction; the drops of every other type are the agent's own events.
TRANSACTION_EVENTS = {"StartRootPath", "StartPath", "StartLinkedRootPath", "EndPath", "MethodEntry",
                      "MethodExit", "MethodException", "InsertLink", "InsertAsyncLink", "InsertCustomLink"}
TRANSACTION_TYPES = {38, 39, 42, 40, 1, 2, 3, 36, 37, 72}

BY_TYPE = re.compile(r"EventSender: dropped events by type \(type:count\): (.*)$")
UNDELIVERED = re.compile(r"EventSender: shut-down could not deliver everything: (\d+) events still queued, "
                         r"(\d+) events dropped since the last ping that reached the collector, (\d+) paths skipped")


def text_of(value):
    return value.get("text") if isinstance(value, dict) else value


def read_recordings(paths, agent_name):
    """Received transaction events and the pings' counts of the agent's connections."""
    received = discarded = skipped = 0
    for path in paths:
        connections = set()
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    frame = json.loads(line)
                except ValueError:
                    continue
                kind = frame.get("frame")
                if kind == "part2":
                    if text_of(frame.get("agentName")) == agent_name:
                        connections.add(frame.get("conn"))
                elif kind == "event" and frame.get("conn") in connections:
                    event = frame.get("event")
                    if event in TRANSACTION_EVENTS:
                        received += 1
                    elif event == "Ping":
                        discarded += int(frame.get("discardedEvents", 0))
                        skipped += int(frame.get("skippedChainletEvents", 0))
    return received, discarded, skipped


def read_log(text):
    """The agent's drops of other than transaction events, and what no arrived ping reported
    (events, paths)."""
    other = 0
    unreported_events = unreported_paths = 0
    for line in text.splitlines():
        m = BY_TYPE.search(line)
        if m:
            other = 0
            for item in m.group(1).split(","):
                kind, _, count = item.strip().partition(":")
                if int(kind) not in TRANSACTION_TYPES:
                    other += int(count)
        m = UNDELIVERED.search(line)
        if m:
            unreported_events = int(m.group(1)) + int(m.group(2))
            unreported_paths = int(m.group(3))
    return other, unreported_events, unreported_paths


def check(recordings, log_text, agent_name, sent, per_transaction, out=sys.stdout):
    """True when the run's events balance; prints the figures to out."""
    received, discarded, skipped = read_recordings(recordings, agent_name)
    other, unreported_events, unreported_paths = read_log(log_text)
    dropped = discarded + unreported_events - other
    paths = skipped + unreported_paths
    expected = sent * per_transaction
    accounted = received + dropped + paths * per_transaction
    print("Events of %s (%d stand-in runs)" % (agent_name, len(recordings)), file=out)
    print("  sent: %d transactions = %d events" % (sent, expected), file=out)
    print("  received: %d transaction events" % received, file=out)
    print("  dropped: %d events counted (%d in pings, %d only in the shut-down warning), %d of them the "
          "agent's own events" % (discarded + unreported_events, discarded, unreported_events, other), file=out)
    print("  skipped: %d paths (%d events)" % (paths, paths * per_transaction), file=out)
    print("  received + dropped - sent: %d events" % (accounted - expected), file=out)
    if accounted != expected:
        print("  FAIL events: received + dropped != sent", file=out)
        return False
    return True


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--agent-name", required=True)
    p.add_argument("--sent", type=int, required=True, help="transactions the application made")
    p.add_argument("--per-transaction", type=int, required=True, help="events of one transaction")
    p.add_argument("--log", action="append", default=[], help="the agent's log file (repeatable)")
    p.add_argument("recordings", nargs="+")
    args = p.parse_args(argv)
    try:
        text = ""
        for path in args.log:
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        ok = check(args.recordings, text, args.agent_name, args.sent, args.per_transaction)
    except OSError as e:
        print("conservation: %s" % e, file=sys.stderr)
        return 2
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
