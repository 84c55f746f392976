#!/usr/bin/env python3
"""Local collector stand-in for the agents' tests: speaks the channel handshakes on loopback,
answers as scripted, records every decoded frame as a JSON line and prints a summary on exit.

Run `collector.py --help` for the options; README.md describes the script format.
"""

import argparse
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin.instrumenter import Instrumenter, SensorList, SensorListError  # noqa: E402
from standin.record import Recorder          # noqa: E402
from standin.script import Script, ScriptError  # noqa: E402
from standin.server import Server, tls_context  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, required=True, help="port to listen on, 0 for any free one")
    p.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    p.add_argument("--tls", action="store_true", help="accept TLS connections (needs --cert, --key)")
    p.add_argument("--cert", help="PEM certificate chain for --tls")
    p.add_argument("--key", help="PEM private key for --tls")
    p.add_argument("--tunnel", action="store_true", help="speak the HTTP tunnel")
    p.add_argument("--record", help="write every decoded frame to this file, one JSON line each")
    p.add_argument("--script", help="JSON script of the answers (see README.md)")
    p.add_argument("--port-file", help="write the port listened on to this file")
    p.add_argument("--agent-classes", help="directory of the Java agent classes served on request 4")
    p.add_argument("--instrumenter", help="the instrumenter's jar (build/<type>/instrumenter/instrumenter.jar)")
    p.add_argument("--sensors", help="methods to instrument, comma-separated package.Class.method patterns "
                                     "('*' for any characters)")
    p.add_argument("--outgoing-calls", help="methods whose write(byte[]) calls carry the outgoing trace tag in the "
                                            "message's first 30 bytes, in the form of --sensors")
    p.add_argument("--count-events", action="store_true",
                   help="only count the event channel's records by type (no frames, no decoding)")
    p.add_argument("--max-seconds", type=float, default=600.0,
                   help="exit after this many seconds (default 600)")
    args = p.parse_args(argv)
    if not 0 <= args.port <= 65535:
        p.error("--port must be 0..65535")
    if args.tls and args.tunnel:
        p.error("--tls and --tunnel are different transports; choose one")
    if args.tls and not (args.cert and args.key):
        p.error("--tls needs --cert and --key")
    if (args.cert or args.key) and not args.tls:
        p.error("--cert and --key belong to --tls")
    if not 0 < args.max_seconds <= 86400:
        p.error("--max-seconds must be above 0 and at most 86400")
    if args.instrumenter and not os.path.isfile(args.instrumenter):
        p.error("--instrumenter %s is no file" % args.instrumenter)
    try:
        args.sensors = SensorList.parse(args.sensors or "")
    except SensorListError as e:
        p.error("--sensors: %s" % e)
    try:
        args.outgoing_calls = SensorList.parse(args.outgoing_calls or "")
    except SensorListError as e:
        p.error("--outgoing-calls: %s" % e)
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        script = Script.load(args.script) if args.script else Script()
        script.agent_class_dir = args.agent_classes
        script.sensors = args.sensors
        script.outgoing = args.outgoing_calls
        script.count_events = args.count_events
    except ScriptError as e:
        print("collector: %s" % e, file=sys.stderr)
        return 2
    try:
        tls = tls_context(args.cert, args.key) if args.tls else None
    except (OSError, ValueError) as e:
        print("collector: cannot load the TLS certificate or key: %s" % e, file=sys.stderr)
        return 2
    try:
        recorder = Recorder(args.record)
    except OSError as e:
        print("collector: cannot write %s: %s" % (args.record, e), file=sys.stderr)
        return 2
    # Started ahead, so that its JVM is up when the first class arrives.
    if args.instrumenter:
        script.instrumenter = Instrumenter(args.instrumenter)
        try:
            script.instrumenter.start()
        except OSError as e:
            print("collector: cannot start the instrumenter: %s" % e, file=sys.stderr)
            recorder.close()
            return 2

    try:
        server = Server(args.host, args.port, script, recorder, args.max_seconds, tls=tls,
                        tunnel=args.tunnel, port_file=args.port_file)
        port = server.bind()
    except (OSError, ValueError) as e:
        print("collector: cannot listen on %s:%d: %s" % (args.host, args.port, e), file=sys.stderr)
        if script.instrumenter is not None:
            script.instrumenter.close()
        recorder.close()
        return 2

    def on_signal(signum, frame):
        server.event.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    print("collector: listening on %s:%d (%s)" % (server.host, port, server.transport), flush=True)
    why = server.serve()
    if script.instrumenter is not None:
        script.instrumenter.close()
    recorder.close()
    print(recorder.summary_text(port, why), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
