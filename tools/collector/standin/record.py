"""Frames as JSON lines, and the summary printed at the end. Safe to use from every thread."""

import json
import threading
import time


class Recorder:
    def __init__(self, path=None, keep=False, clock=time.monotonic):
        self._lock = threading.Lock()
        self._file = open(path, "w", encoding="utf-8") if path else None
        self._clock = clock
        self._start = clock()
        self.keep = keep
        self.frames = []
        self.summaries = []
        self.rejected = 0

    def emit(self, conn, frame):
        line = {"t": round(self._clock() - self._start, 3), "conn": conn}
        line.update(frame)
        with self._lock:
            if self.keep:
                self.frames.append(line)
            if self._file:
                self._file.write(json.dumps(line, sort_keys=False) + "\n")
                self._file.flush()

    def open_summary(self, summary):
        """Registers a connection's summary dict, which its session keeps up to date."""
        with self._lock:
            self.summaries.append(summary)

    def close(self):
        with self._lock:
            if self._file:
                self._file.close()
                self._file = None

    def summary_text(self, port, why):
        with self._lock:
            rows = list(self.summaries)
            rejected = self.rejected
        lines = ["collector stand-in on port %s: %d connection%s, ended by %s" % (
            port, len(rows), "" if len(rows) == 1 else "s", why)]
        for s in rows:
            lines.append("  #%d %-9s %-16s agent=%s handshake=%s data=%d bytes: %s" % (
                s["conn"], s["transport"], s["channelName"] or "?", s["agent"],
                s["handshake"], s["dataBytes"], s["result"] or "still open"))
            if s.get("countedOnly"):
                lines.append("      events: %s" % " ".join(
                    "%s=%d" % kv for kv in sorted(s.get("events", {}).items())))
        if rejected:
            lines.append("  %d connection%s turned away (too many at once)" % (
                rejected, "" if rejected == 1 else "s"))
        return "\n".join(lines)
