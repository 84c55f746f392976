#!/usr/bin/env python3
"""Decodes a file of event records (as the event channel carries them after its handshake) and
prints one JSON object per record, keys sorted, in the stand-in's `event` frame form.

    python3 tools/collector/decode_events.py --decode-file records.bin [--subagent]

Exit status 0; 1 when the file's framing is broken (the records before the fault are printed);
2 for a bad command line or an unreadable file.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin.channels.events import CachedStrings, decode_record, split_records  # noqa: E402
from standin.wire import ProtocolError  # noqa: E402

MAX_FILE = 64 * 1024 * 1024


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--decode-file", required=True, help="file of whole event records")
    p.add_argument("--subagent", action="store_true",
                   help="records carry the sub-agent id after the type byte")
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    try:
        if os.path.getsize(args.decode_file) > MAX_FILE:
            print("decode_events: %s is larger than %d bytes" % (args.decode_file, MAX_FILE),
                  file=sys.stderr)
            return 2
        with open(args.decode_file, "rb") as f:
            data = f.read()
    except OSError as e:
        print("decode_events: %s" % e, file=sys.stderr)
        return 2
    strings = CachedStrings()
    try:
        for offset, record in split_records(data):
            frame = {"offset": offset, "length": len(record)}
            frame.update(decode_record(record, args.subagent, strings))
            print(json.dumps(frame, sort_keys=True, separators=(",", ":")))
    except ProtocolError as e:
        print("decode_events: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
