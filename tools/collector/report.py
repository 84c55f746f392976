#!/usr/bin/env python3
"""Prints, readably, what a recorded stand-in run received: the traced transactions as trees of
method calls with their captured values and node attachments (labelled: URL, method, status,
bytes in and out, headers, parameters, SQL and its binds), linked across processes (first the
web requests whose page sent a browser's beacon, with the beacon), each call with its duration
and its own time (less its calls') from the events' ticks at the agent's rate, each path with
its start on the stand-in's clock and its total; the modules a .NET agent offered and which of
them were instrumented, the sub-agents an agent registered (by name) with their transactions and
statistics, each agent's latest full host metrics report (one with its CPU usage), a Java agent's
last runtime metrics and a web-server master's last web-server metrics by name and unit, each
thread dump's threads by state, each simple heap dump's top classes by instances (or that one was
asked for and nothing arrived), and the counts of events and drops. With --html it also writes the report as one page (reportpage.py): each
trace a waterfall of its calls across the processes it crossed, the metrics as small charts.

    python3 tools/collector/report.py [--html report.html] frames.jsonl

The input is the stand-in's `--record` file. Exit status 0; 2 for an unreadable file or a page
that cannot be written.
"""

import argparse
import json
import os
import sys
import urllib.parse

MAX_LINES = 2_000_000


def load(path):
    frames = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f):
            if n >= MAX_LINES:
                break
            line = line.strip()
            if not line:
                continue
            try:
                frames.append(json.loads(line))
            except ValueError:
                continue
    return frames


def text_of(value):
    """A decoded text field ({"text": ...} or a plain value) as a string."""
    if isinstance(value, dict):
        for key in ("text", "value"):
            if key in value:
                return str(value[key])
        return ""
    return "" if value is None else str(value)


def captured(value):
    if not isinstance(value, dict):
        return str(value)
    if "value" in value:
        return repr(value["value"])
    if "text" in value:
        return repr(value["text"])
    return "-"


# The method names of a web server's proxied calls.
PROXY_NODES = ("Proxy Request",)


class Node:
    def __init__(self, method, serial, arguments, method_id=None, entry_tick=None):
        self.method = method
        self.serial = serial
        self.method_id = method_id
        self.arguments = arguments
        self.attachments = []    # the decoded attachments of its entry and exit
        self.raw_attachments = []  # the hex of attachments that did not decode
        self.result = None
        self.exception = False
        self.children = []
        self.closed = False
        self.entry_tick = entry_tick
        self.exit_tick = None
        self.aggregates = []  # DBStatementAggregate events: the calls rolled up within it

    def ticks(self):
        """Its duration in its agent's ticks, or None without both ticks."""
        if self.entry_tick is None or self.exit_tick is None:
            return None
        return max(0, self.exit_tick - self.entry_tick)

    def own_ticks(self):
        """Its duration less its calls' durations (never below 0), or None."""
        total = self.ticks()
        if total is None:
            return None
        inner = sum(c.ticks() or 0 for c in self.children)
        return max(0, total - inner)

    def attachment(self, name):
        for a in self.attachments:
            if a.get("name") == name:
                return a
        return None

    def label(self):
        """What the call is: a web request by its method and URL path, a proxied call as such,
        other calls by their method's name."""
        entry = self.attachment("WebRequestEntry")
        if entry is not None:
            texts = entry.get("texts") or []
            method, path = text_at(texts, 5), text_at(texts, 0)
            return "%s %s" % (method or "request", path or "/")
        client = self.attachment("ClientWebRequest")
        if client is not None:
            texts = client.get("texts") or []
            path = urllib.parse.urlsplit(text_at(texts, 0)).path
            # A web server's proxy node, else the call that made the request (PHP's curl_exec).
            caller = "proxied call" if self.method in PROXY_NODES or self.method.startswith("method #") else self.method
            return "%s %s %s" % (caller, text_at(texts, 2) or "request", path or "/")
        return self.method


class Path:
    def __init__(self, conn, tag, start):
        self.conn = conn
        self.tag = tag
        self.start = start
        self.roots = []
        self.stack = []
        self.ended = False
        self.links = []          # InsertLink events: calls leaving this path
        self.linked_from = None  # (previous agent id, previous tag id) of a server path
        self.linked_hop = None   # the hop count of the caller's tag, of a server path
        self.root_tag = None     # the tag id of the trace's root path, of a server path
        self.sub_agent = None    # the sub-agent id its events carry, in sub-agent mode
        self.request = None      # (path, query) of a web request's entry attachment
        self.start_tick = None
        self.agent = None        # (name, pid) of the agent whose events these are
        self.custom_tag = None   # the custom tag (hex) its start carries, if any

    def end_tick(self):
        """The last exit tick of its calls, or None."""
        ends = [n.exit_tick for n in walk(self.roots) if n.exit_tick is not None]
        return max(ends) if ends else None

    def first_tick(self):
        """Its start's tick, else its first call's, or None."""
        if self.start_tick is not None:
            return self.start_tick
        firsts = [n.entry_tick for n in self.roots if n.entry_tick is not None]
        return min(firsts) if firsts else None

    def ticks(self):
        """From its start to its last call's exit, in its agent's ticks, or None."""
        start, end = self.first_tick(), self.end_tick()
        if start is None or end is None:
            return None
        return max(0, end - start)


def walk(nodes):
    for n in nodes:
        yield n
        yield from walk(n.children)


def text_at(texts, i):
    return text_of(texts[i]) if i < len(texts) and texts[i] is not None else ""


class Clocks:
    """Each agent's tick rate and where its ticks stand on the stand-in's clock, from the ticks
    frame of its instrumentation channel (its ticks per second and current ticks, recorded at
    the stand-in's time t)."""

    def __init__(self, frames, agents):
        self.rates = {}
        for f in frames:
            if f.get("frame") == "ticks" and isinstance(f.get("ticksPerSecond"), int) and f["ticksPerSecond"] > 0:
                who = agents.get(f.get("conn"))
                if who is not None and who not in self.rates:
                    self.rates[who] = (f["ticksPerSecond"], f.get("ticks", 0), float(f.get("t", 0.0)))
            elif f.get("frame") == "event" and f.get("event") == "RegisterSubAgent":
                # A mainframe region's ticks are its own clock's: the rate it registered, else the
                # mainframe clock's; where they stand on the stand-in's clock is not known.
                props = dict((k, v) for k, v in f.get("properties") or [] if isinstance(k, str))
                if "mainframe.type" in props:
                    try:
                        rate = int(props.get("agent.syncClockFrequency", 0))
                    except (TypeError, ValueError):
                        rate = 0
                    key = (agents.get(f.get("conn")), f.get("subAgentId"))
                    self.rates[key] = (rate if rate > 0 else TOD_TICKS_PER_MS * 1000, None, None)

    def key(self, p):
        """Whose clock a path's ticks count: its sub-agent's, where that has one of its own."""
        return (p.agent, p.sub_agent) if (p.agent, p.sub_agent) in self.rates else p.agent

    def ms(self, agent, ticks):
        """ticks of the agent as milliseconds, or None."""
        r = self.rates.get(agent)
        if r is None or ticks is None:
            return None
        return ticks * 1000.0 / r[0]

    def seconds(self, agent, tick):
        """A tick of the agent on the stand-in's clock (seconds since it started), or None."""
        r = self.rates.get(agent)
        if r is None or tick is None or r[1] is None:
            return None
        return r[2] + (tick - r[1]) / float(r[0])


def owner_of(agents, conn):
    """The agent of a connection as the report names it."""
    who = agents.get(conn)
    return "%s (pid %s)" % who if who else "connection %s" % conn


def agents_of(frames):
    """Connection number -> (agent name, process id), from each connection's handshake."""
    agents = {}
    for f in frames:
        if f.get("frame") == "part2":
            agents[f.get("conn")] = (text_of(f.get("agentName")), f.get("pid"))
    return agents


EBCDIC_TAG = 37
EBCDIC_TAGS = (37, 1047)


def from_ebcdic(text):
    """A text the stand-in kept of EBCDIC bytes (undecodable bytes as \\xNN) as ASCII text."""
    data = bytearray()
    i = 0
    while i < len(text):
        if text.startswith("\\x", i) and i + 4 <= len(text):
            try:
                data.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            except ValueError:
                pass
        data += text[i].encode("utf-8")
        i += 1
    return data.decode("cp037")


def method_names(frames, agents):
    """(agent, method id) -> name, from what each agent announced on its instrumentation channel
    (a mainframe region's names in EBCDIC), from the ids the stand-in's instrumenter gave the
    methods of a Java agent's classes, and from the MethodId events of its event channel."""
    names = {}
    for f in frames:
        if f.get("frame") == "event" and f.get("event") == "MethodId":
            names[(agents.get(f.get("conn")), f.get("methodId"))] = "%s.%s%s" % (
                text_of(f.get("className")), text_of(f.get("methodName")), text_of(f.get("signature")))
            continue
        if f.get("frame") != "request":
            continue
        agent = agents.get(f.get("conn"))
        for sensed in f.get("sensors", []):
            names[(agent, sensed.get("id"))] = text_of(sensed.get("method"))
        if "method" in f and "id" in f:
            name = text_of(f["method"])
            names[(agent, f["id"])] = from_ebcdic(name) if f.get("methodTag") == EBCDIC_TAG else name
    return names


def build_paths(frames, names, agents):
    paths = []
    # Tag ids are per agent, or per sub-agent where one connection carries several; an event
    # without a sub-agent id goes to the connection's open path of its tag id.
    open_paths = {}  # (conn, sub-agent id, tag) -> Path

    def open_path(f, pop=False):
        key = (f.get("conn"), f.get("subAgentId"), f.get("tagId"))
        if key not in open_paths and key[1] is None:
            key = next((k for k in reversed(list(open_paths)) if k[0] == key[0] and k[2] == key[2]), key)
        return open_paths.pop(key, None) if pop else open_paths.get(key)
    for f in frames:
        if f.get("frame") != "event":
            continue
        conn, kind = f.get("conn"), f.get("event")
        if kind in ("StartRootPath", "StartPath", "StartLinkedRootPath"):
            p = Path(conn, f.get("tagId"), kind)
            p.sub_agent = f.get("subAgentId")
            p.agent = agents.get(conn)
            p.start_tick = tick_of(f)
            if isinstance(f.get("customTag"), str) and f["customTag"]:
                p.custom_tag = f["customTag"]
            if kind != "StartRootPath" and f.get("prevTagId", -1) not in (-1, None):
                p.linked_from = (f.get("prevAgentId"), f.get("prevTagId"))
                p.linked_hop = f.get("prevTagHopCount")
                p.root_tag = f.get("rootTagId")
            open_paths[(conn, p.sub_agent, p.tag)] = p
            paths.append(p)
        elif kind == "MethodEntry":
            p = open_path(f)
            if p is None:
                continue
            mid = f.get("methodId")
            node = Node(names.get((agents.get(conn), mid), "method #%s" % mid), f.get("serialNo"),
                        [captured(a) for a in f.get("arguments", [])], mid, tick_of(f))
            node.attachments = list(f.get("decodedAttachments", []))
            if "attachments" in f:
                node.raw_attachments.append((f.get("attachmentKinds"), f["attachments"]))
            if p.request is None:
                p.request = web_request_of(f)
            (p.stack[-1].children if p.stack else p.roots).append(node)
            p.stack.append(node)
        elif kind in ("MethodExit", "MethodException"):
            for p in reversed(paths):
                # A sub-agent's exit names its method where other agents give the serial.
                mine = p.conn == conn and f.get("subAgentId") in (None, p.sub_agent)
                top = p.stack[-1] if mine and p.stack else None
                if top is not None and f.get("serialNo") in (top.serial, top.method_id):
                    node = p.stack.pop()
                    node.attachments += f.get("decodedAttachments", [])
                    if "attachments" in f:
                        node.raw_attachments.append((f.get("attachmentKinds"), f["attachments"]))
                    node.exit_tick = tick_of(f)
                    node.closed = True
                    node.exception = kind == "MethodException"
                    result = f.get("result", {})
                    if isinstance(result, dict) and result.get("type", 0) != 0:
                        node.result = captured(result)
                    break
        elif kind == "DBStatementAggregate":
            # Sent as the method that made the calls exits: before its exit.
            p = open_path(f)
            if p is not None and p.stack:
                p.stack[-1].aggregates.append(f)
        elif kind in ("InsertLink", "InsertAsyncLink", "InsertCustomLink"):
            p = open_path(f)
            if p is not None:
                p.links.append(f)
        elif kind == "EndPath":
            p = open_path(f, pop=True)
            if p is not None:
                p.ended = True
    return paths


def tick_of(frame):
    """An event's tick count; None for none, or 0 or below (no time taken)."""
    tick = frame.get("tickCount")
    return tick if isinstance(tick, int) and tick > 0 else None


def web_request_of(frame):
    """(path, query) of a method event's web-request entry attachment, or None."""
    for a in frame.get("decodedAttachments", []):
        texts = a.get("texts") or []
        if a.get("name") == "WebRequestEntry" and len(texts) >= 2:
            return text_of(texts[0]), text_of(texts[1])
    return None


def beacon_pages(frames, paths):
    """id(path) -> the end-user actions (beacons) sent from the page that path served: the
    beacon's referer names the page's path and query, and both came on the same connection (a
    master's, which carries all its sub-agents' events)."""
    pages = {}
    for f in frames:
        if f.get("frame") != "event" or f.get("event") != "EndUserAction":
            continue
        referer = urllib.parse.urlsplit(text_of(f.get("referer")))
        page = (referer.path, referer.query)
        for p in paths:
            if p.request == page and p.conn == f.get("conn"):
                pages.setdefault(id(p), []).append(f)
    return pages


def pairs_text(pairs, sep):
    return ", ".join("%s%s%s" % (text_of(k), sep, text_of(v)) for k, v in pairs or [])


def size_text(n):
    return "n/a" if not isinstance(n, int) or n < 0 else "%d bytes" % n


def describe_attachment(a):
    """Labelled lines for one decoded attachment."""
    name = a.get("name")
    if name == "WebRequestEntry":
        texts = a.get("texts") or []
        numbers = (a.get("numbers") or []) + [-1, -1]
        lines = ["URL: %s%s%s" % (
            text_at(texts, 0), "?" + text_at(texts, 1) if text_at(texts, 1) else "",
            " (host %s)" % text_at(texts, 6) if text_at(texts, 6) else ""),
                 "method: %s; client: %s" % (text_at(texts, 5) or "-", text_at(texts, 2) or "-"),
                 "bytes in: request line and headers %s, body %s" % (size_text(numbers[1]), size_text(numbers[0]))]
        if text_at(texts, 3):
            lines.append("incoming tag: %s" % text_at(texts, 3))
        if a.get("requestPairs"):
            lines.append("request headers: %s" % pairs_text(a["requestPairs"], ": "))
        if a.get("extraPairs"):
            lines.append("captured: %s" % pairs_text(a["extraPairs"], "="))
        return lines
    if name == "WebRequestExit":
        numbers = (a.get("numbers") or []) + [-1, -1]
        lines = ["status: %s; bytes out: %s (headers %s)" % (
            a.get("status"), size_text(numbers[1]), size_text(numbers[0]))]
        if a.get("firstPairs"):
            lines.append("response headers: %s" % pairs_text(a["firstPairs"], ": "))
        if a.get("secondPairs"):
            lines.append("parameters: %s" % pairs_text(a["secondPairs"], "="))
        if a.get("extraPairs"):
            lines.append("captured: %s" % pairs_text(a["extraPairs"], "="))
        return lines
    if name == "ClientWebRequest":
        texts = a.get("texts") or []
        uri, query = text_at(texts, 0) or "/", text_at(texts, 1)
        return ["proxied: %s %s%s; status: %s" % (
            text_at(texts, 2) or "-", uri, "?" + query if query and "?" not in uri else "", a.get("number"))]
    if name == "SQLNode":
        statement = a.get("statement")
        text = text_of(statement)
        if isinstance(statement, dict) and statement.get("tag") in EBCDIC_TAGS:
            text = from_ebcdic(text)
        lines = ["SQL: %s" % text]
        values = a.get("values") or []
        if values:
            binds = ["%s=%s" % (text_of(v[0]), text_of(v[1])) if isinstance(v, list) else text_of(v)
                     for v in values]
            lines.append("binds: %s" % ", ".join(binds))
        return lines
    if name == "EuWebRequest":
        texts = a.get("texts") or []
        return ["end-user monitoring: %s; page context %s; referer %s" % (
            text_at(texts, 0) or "-", text_at(texts, 1) or "-", text_at(texts, 2) or "-")]
    if name == "Application":
        return ["application: %s" % text_of(a.get("application"))]
    if name == "EuMobileWebRequest":
        return ["mobile tagging header: %s" % text_of(a.get("taggingHeader"))]
    if name == "ConnectionPool":
        return ["connection pool: %s" % a.get("poolId")]
    if name == "CicsTransaction":
        return ["CICS transaction: %s on %s (task %s, unit of work %s)" % (
            a.get("tranCode") or "-", a.get("systemId") or "-", a.get("taskId"), a.get("unitOfWork"))]
    if name == "ImsTransaction":
        return ["IMS transaction: %s from terminal %s, user %s (unit of work %s)" % (
            a.get("tranCode") or "-", a.get("terminal") or "-", a.get("userId") or "-", a.get("unitOfWork") or "-")]
    if name == "ImsTransactionExecution":
        return ["IMS execution: PSB %s%s, %s schedules, %s commits (unit of work %s)" % (
            a.get("psb") or "-", ", transaction %s" % a["tranCode"] if a.get("tranCode") else "", a.get("schedules"),
            a.get("commits"), a.get("unitOfWork") or "-")]
    if name == "DliDatabase":
        return ["DL/I: database %s, PCB %s, segment %s, status %s" % (
            a.get("database") or "-", a.get("pcb") or "-", a.get("segment") or "-", (a.get("status") or "").strip() or "-")]
    if name == "MessagingNodeExit":
        texts = a.get("texts") or []
        return ["message: %s (kind %s)" % (", ".join(text_at(texts, i) for i in range(len(texts))),
                                           a.get("nodeKind"))]
    fields = ", ".join("%s=%s" % (k, json.dumps(v)) for k, v in a.items() if k not in ("kind", "name"))
    return ["%s: %s" % (name, fields)]


PHP_MEMORY = 44
TOD_TICKS_PER_MS = 4096000  # the mainframe clock
AGGREGATE_KINDS = {1: "DB2", 2: "DL/I", 3: "DL/I database"}


def aggregate_statistics(lists):
    """The four statistics blocks (count, sum) of a DBStatementAggregate's lists (hex): elapsed
    and CPU of normal completions, elapsed and CPU of completions by exception; None when they
    do not parse."""
    data = bytes.fromhex(lists or "")
    blocks = []
    at = 0
    for _ in range(4):
        if at + 4 > len(data):
            return None
        count = int.from_bytes(data[at:at + 4], "big", signed=True)
        at += 4
        values = 0 if count <= 0 else 1 if count == 1 else 3
        if at + 8 * values > len(data):
            return None
        total = int.from_bytes(data[at:at + 8], "big", signed=True) if values else 0
        at += 8 * values
        blocks.append((max(count, 0), total))
    return blocks


def aggregate_rows(node):
    """(line, elapsed milliseconds or None) per statement or call rolled up within the call: its
    name, its count and its elapsed time (normal and by exception together)."""
    rows = []
    for f in node.aggregates:
        name = text_of(f.get("statement"))
        kind = AGGREGATE_KINDS.get(f.get("kind"), "kind %s" % f.get("kind"))
        blocks = aggregate_statistics(f.get("lists"))
        if blocks is None:
            rows.append(("rolled up %s: %s (statistics not readable)" % (kind, name), None))
            continue
        (count, elapsed), _, (failed, failed_elapsed), _ = blocks
        text = "rolled up %s: %s: %d call%s, %s" % (kind, name, count, "" if count == 1 else "s",
                                                    ms_text(elapsed / TOD_TICKS_PER_MS))
        if failed:
            text += "; %d by exception, %s" % (failed, ms_text(failed_elapsed / TOD_TICKS_PER_MS))
        rows.append((text, (elapsed + failed_elapsed) / TOD_TICKS_PER_MS))
    return rows


def aggregate_lines(node):
    """One line per statement or call rolled up within the call."""
    return [line for line, _ in aggregate_rows(node)]


def attachment_lines(node):
    """The labelled lines of a node's attachments."""
    lines = []
    for a in node.attachments:
        lines += describe_attachment(a)
    for kinds, raw in node.raw_attachments:
        if kinds == [PHP_MEMORY] and isinstance(raw, str) and len(raw) == 16:
            # A PHP request's root exit: the engine's memory use at its start and its peak.
            lines.append("PHP memory: %s at the start, peak %s" % (
                size_text(int(raw[:8], 16)), size_text(int(raw[8:], 16))))
            continue
        lines.append("attachments of kinds %s not decoded: %s" % (kinds, raw))
    return lines


def ms_text(ms):
    return "%.3f ms" % ms


def timing(clocks, agent, node):
    """"[total, own]" of a call, or what is missing."""
    total = clocks.ms(agent, node.ticks())
    if total is None:
        return "[no duration: %s]" % ("no exit" if node.exit_tick is None and node.entry_tick is not None
                                      else "no ticks" if node.entry_tick is None
                                      else "no tick rate")
    return "[%s, own %s]" % (ms_text(total), ms_text(clocks.ms(agent, node.own_ticks())))


def print_tree(out, node, indent, clocks=None, agent=None):
    clocks = clocks or Clocks([], {})
    label = node.label()
    # Names the instrumenter gave carry their parameter types already.
    args = ""
    if label == node.method and (node.arguments or not node.method.endswith(")")):
        args = "(%s)" % ", ".join(node.arguments)
    tail = ""
    if node.exception:
        tail = " threw"
    elif node.result is not None:
        tail = " -> %s" % node.result
    elif not node.closed:
        tail = " (no exit received)"
    out.write("%s%s%s%s  %s\n" % ("  " * indent, label, args, tail, timing(clocks, agent, node)))
    for line in attachment_lines(node):
        out.write("%s    %s\n" % ("  " * indent, line))
    for line in aggregate_lines(node):
        out.write("%s  %s\n" % ("  " * indent, line))
    for child in node.children:
        print_tree(out, child, indent + 1, clocks, agent)


def path_timing(clocks, p):
    start = clocks.seconds(clocks.key(p), p.first_tick())
    total = clocks.ms(clocks.key(p), p.ticks())
    if start is None and total is None:
        return ""
    return ": %s%s" % ("started at %.3f s" % start if start is not None else "start unknown",
                       ", %s in all" % ms_text(total) if total is not None else "")


def sub_agent_names(frames):
    """(connection, sub-agent id) -> the name it registered with, where it gave one."""
    names = {}
    for f in frames:
        if f.get("frame") == "event" and f.get("event") == "RegisterSubAgent":
            props = dict((k, v) for k, v in f.get("properties") or [] if isinstance(k, str))
            name = props.get("subagent.name") or props.get("agent.name")
            if name:
                names[(f.get("conn"), f.get("subAgentId"))] = name
    return names


def who_of(p, agents, subs=None):
    agent = agents.get(p.conn)
    who = "%s (pid %s)" % agent if agent else "connection %s" % p.conn
    if p.sub_agent not in (None, -1):
        name = (subs or {}).get((p.conn, p.sub_agent))
        who = "sub-agent %08x%s of %s" % (p.sub_agent & 0xFFFFFFFF, " (%s)" % name if name else "", who)
    return who


def arrange(paths, pages=None):
    """The paths in the order the report shows them: (path, depth, heading, trace number), each
    server path right after the caller it continues (depth one more), the browser's pages (the
    paths whose page sent a beacon) first. A trace is a path that continues no caller seen,
    with the server paths under it."""
    pages = pages or {}
    # A server path continues the caller's path whose tag id it names; tag ids are per agent, so
    # only a path with an outgoing link qualifies, of another connection, or of the web-server
    # sub-agent whose id the server path names as its caller (a master's connection carries all
    # its sub-agents' paths). A caller that is no sub-agent takes no path that names a sub-agent.
    servers = {}
    sub_agents = set()
    for p in paths:
        if p.linked_from is not None:
            servers.setdefault(p.linked_from[1], []).append(p)
        if p.sub_agent not in (None, -1):
            sub_agents.add(p.sub_agent & 0xFFFFFFFF)
    shown = set()
    order = []

    callers = {}
    for p in paths:
        if p.links:
            callers.setdefault(p.tag, []).append(p)

    # A path started with a custom tag continues the path whose custom link carried the same
    # tag (a mainframe region's call into a native server, say), on another connection.
    custom_callers = {}
    for p in paths:
        for link in p.links:
            if link.get("event") == "InsertCustomLink" and isinstance(link.get("customTag"), str):
                custom_callers.setdefault(link["customTag"], []).append(p)
    custom_servers = {}
    for p in paths:
        if p.linked_from is None and p.custom_tag is not None and any(
                c.conn != p.conn for c in custom_callers.get(p.custom_tag, [])):
            custom_servers.setdefault(p.custom_tag, []).append(p)
    custom_linked = set(id(p) for ps in custom_servers.values() for p in ps)

    # A server path whose tag names its trace's root and the hop count of one of the caller's
    # links continues that caller, also one of its own agent (a broker's flow that another of its
    # flows called through a queue); another caller of the same tag id gets it only when no
    # caller matches that way.
    def named_by(child, caller):
        if child.linked_hop is None or child.root_tag is None or child is caller:
            return False
        root = caller.root_tag if caller.root_tag is not None else caller.tag
        return child.root_tag == root and any(l.get("entryTagHopCount") == child.linked_hop for l in caller.links)

    def continues(child, caller):
        agent = (child.linked_from[0] or 0) & 0xFFFFFFFF
        if caller.sub_agent not in (None, -1):
            return agent == caller.sub_agent & 0xFFFFFFFF
        if agent in sub_agents:
            return False
        if named_by(child, caller):
            return True
        if any(named_by(child, other) for other in callers.get(child.linked_from[1], [])):
            return False
        return child.conn != caller.conn

    def take(p, depth, heading, trace):
        shown.add(id(p))
        order.append((p, depth, heading, trace))
        for child in servers.get(p.tag, []) if p.links else []:
            if id(child) not in shown and child is not p and continues(child, p):
                take(child, depth + 1, "linked server path", trace)
        for link in p.links:
            if link.get("event") != "InsertCustomLink":
                continue
            for child in custom_servers.get(link.get("customTag"), []):
                if id(child) not in shown and child.conn != p.conn:
                    take(child, depth + 1, "linked server path (custom tag %s)" % child.custom_tag, trace)

    traces = 0
    for wanted, heading in ((lambda p: id(p) in pages and p.linked_from is None, "browser's page: path"),
                            (lambda p: p.linked_from is None and id(p) not in custom_linked, "path"),
                            (lambda p: True, "server path (caller not seen)")):
        for p in paths:
            if id(p) not in shown and wanted(p):
                traces += 1
                take(p, 0, heading, traces)
    return order


def php_request_trees(frames, page, below=()):
    """(whole, all) of the traces whose first call is the web request "GET <page>" of a web
    server's path: all counts them, whole those in which a PHP sub-agent's path is linked below
    the web server's, a call of it carries SQL, and a path of each agent named in below (by its
    name) is linked below the PHP path."""
    agents = agents_of(frames)
    subs = sub_agent_names(frames)
    paths = build_paths(frames, method_names(frames, agents), agents)
    traces = {}
    for p, depth, _, trace in arrange(paths):
        traces.setdefault(trace, []).append((depth, p))

    def php(p):
        return p.sub_agent not in (None, -1) and "PHP" in subs.get((p.conn, p.sub_agent), "")

    def has_sql(p):
        return any(a.get("name") == "SQLNode" for n in walk(p.roots) for a in n.attachments)

    whole = total = 0
    for trace in traces.values():
        depth, first = trace[0]
        if depth != 0 or not first.roots or first.roots[0].label() != "GET " + page:
            continue
        total += 1
        for i, (d, p) in enumerate(trace):
            if d == 0 or not php(p) or not has_sql(p):
                continue
            # The paths under it: those after it, deeper than it, up to the next of its depth.
            under = []
            for e, q in trace[i + 1:]:
                if e <= d:
                    break
                under.append(q.agent[0] if q.agent else "")
            if all(name in under for name in below):
                whole += 1
                break
    return whole, total


def print_transactions(out, paths, agents, pages=None, clocks=None, subs=None):
    """Every path as a tree, each server path under the caller it continues. Paths whose page
    sent a beacon (pages, from beacon_pages) come first, as the browser's pages, with the
    beacon. Every call shows its duration and its own time (less its calls'), every path when
    it started on the stand-in's clock and how long it took."""
    pages = pages or {}
    clocks = clocks or Clocks([], {})
    out.write("Transactions\n")
    if not paths:
        out.write("  none received\n")
        return
    for p, depth, heading, _ in arrange(paths, pages):
        indent = 1 + 2 * depth
        state = "" if p.ended else " (not ended)"
        out.write("%s%s tag %s of %s%s%s\n" % ("  " * indent, heading, p.tag, who_of(p, agents, subs), state,
                                              path_timing(clocks, p)))
        for f in pages.get(id(p), []):
            out.write("%s  its beacon (end-user action): %s; latency %s ms\n" % (
                "  " * indent, text_of(f.get("query")), f.get("latency")))
        for root in p.roots:
            print_tree(out, root, indent + 1, clocks, clocks.key(p))
        for link in p.links:
            custom = " custom tag %s," % link["customTag"] if link.get("event") == "InsertCustomLink" else ""
            out.write("%s  -> outgoing call linked (%s,%s hop %s)\n" % (
                "  " * indent, link.get("event"), custom, link.get("entryTagHopCount")))


DOTNET_TECHNOLOGY = 2
REQUEST_MODULE = 20


def print_modules(out, frames, agents):
    """Each module a .NET agent offered (request 20): whether the stand-in took its file and
    answered with a metadata delta, which instruments it."""
    offers = [f for f in frames if f.get("frame") == "request" and f.get("request") == REQUEST_MODULE]
    if not offers:
        return
    out.write("Modules offered\n")
    for f in offers:
        path = f.get("path") or "(in memory)"
        name = path.replace("\\", "/").rsplit("/", 1)[-1]
        if f.get("ready", 200) != 200:
            state = "collector not ready (%s)" % f.get("ready")
        elif f.get("status") not in (200, 210) or f.get("uploadStatus", 200) != 200:
            state = "refused (%s)" % f.get("uploadStatus", f.get("status"))
        elif f.get("delta", 0) > 0:
            state = "instrumented (metadata delta of %d bytes)" % f["delta"]
        else:
            state = "not instrumented"
        upload = ", file uploaded (%d bytes)" % f["uploaded"] if "uploaded" in f else ""
        who = agents.get(f.get("conn"))
        out.write("  %s (module %s of %s)%s: %s\n" % (
            name, f.get("module"), who[0] if who else "connection %s" % f.get("conn"), upload, state))


def print_runtime_note(out, frames):
    """The one line a .NET agent's report carries about the runtime that ran it."""
    if any(f.get("frame") == "part2" and f.get("technology") == DOTNET_TECHNOLOGY for f in frames):
        out.write("Note: a real .NET runtime cannot load this build; the test runtime played the application\n")


MAINFRAME_TYPES = {"1": "mainframe CICS region", "2": "mainframe DB2 subsystem",
                   "3": "mainframe IMS control region", "4": "mainframe data collector",
                   "5": "mainframe IMS application region", "6": "mainframe IMS Connect", "7": "mainframe relay",
                   "8": "mainframe-side agent"}


def print_sub_agents(out, frames, paths):
    """Each sub-agent an agent registered: its properties, its transactions and statistics."""
    subs = {}
    for f in frames:
        if f.get("frame") != "event" or f.get("subAgentId") in (None, -1):
            continue
        sub = subs.setdefault((f.get("conn"), f["subAgentId"]),
                              {"properties": None, "unregistered": False, "statistics": 0, "actions": 0,
                               "mobileActions": 0})
        if f.get("event") == "EndUserAction":
            sub["actions"] += 1
        elif f.get("event") == "EndUserMobileAction":
            sub["mobileActions"] += 1
        elif f.get("event") == "RegisterSubAgent":
            sub["properties"] = f.get("properties")
        elif f.get("event") == "UnregisterSubAgent":
            sub["unregistered"] = True
        elif f.get("event") == "SubAgentStatistics":
            sub["statistics"] += 1
            sub["counters"] = f.get("counters")
    if not subs:
        return
    out.write("Sub-agents\n")
    for (conn, ident), sub in sorted(subs.items(), key=lambda kv: (str(kv[0][0]), kv[0][1])):
        props = ", ".join("%s=%s" % (k, v) for k, v in sub["properties"] or [])
        known = dict(sub["properties"] or [])
        name = known.get("subagent.name") or known.get("agent.name")
        out.write("  %ssub-agent %08x (connection %s)%s: %s\n" % (
            "%s: " % name if name else "", ident & 0xFFFFFFFF, conn, " unregistered" if sub["unregistered"] else "",
            props if sub["properties"] is not None else "no registration seen"))
        if "mainframe.type" in known:
            # A mainframe address space that a remote agent registered.
            kind = known["mainframe.type"]
            out.write("    %s: job %s, ASID %s, subsystem %s, protocol release %s\n" % (
                MAINFRAME_TYPES.get(kind, "mainframe address space of type %s" % kind),
                known.get("mainframe.jobname", "?").strip(), known.get("mainframe.asid", "?"),
                known.get("mainframe.subsystem", "?"), known.get("mainframe.release", "?")))
        elif "subagent.name" in known or "agent.techtype" in known:
            # A web-server master's sub-agent: what it registered as, and its status when rejected.
            out.write("    registered as %s (techtype %s)%s\n" % (
                known.get("subagent.name", "?"), known.get("agent.techtype", "?"),
                ", status %s" % known["subagent.status"] if "subagent.status" in known else ""))
        if sub["actions"] or sub["mobileActions"]:
            out.write("    %d end-user actions, %d mobile actions\n" % (sub["actions"], sub["mobileActions"]))
        mine = [p for p in paths if p.conn == conn and p.sub_agent == ident]
        out.write("    %d transactions: tags %s\n" % (len(mine), ", ".join(str(p.tag) for p in mine) or "-"))
        if sub["statistics"]:
            out.write("    %d statistics reports; the last: %s\n" % (sub["statistics"], ", ".join(
                "counter %s: %s samples" % (c.get("id"), c.get("count")) for c in sub.get("counters") or [])))


def is_full_host_report(f):
    """Whether a HostMetric report has its CPU usage: an agent's first has none (no earlier sample)."""
    cpu = f.get("cpuUsage")
    return isinstance(cpu, dict) and "error" not in cpu and any(
        isinstance(cpu.get(k), (int, float)) and cpu[k] >= 0 for k in ("system", "user", "idle", "wait"))


def host_metric_blocks(frames, agents):
    """One block per agent that sent host metrics, in the order they first did: its owner, the
    number of reports, the latest full report (the latest of all when none is full yet) and
    whether it is full."""
    blocks = {}
    for f in frames:
        if f.get("frame") != "event" or f.get("event") != "HostMetric":
            continue
        owner = owner_of(agents, f.get("conn"))
        block = blocks.setdefault(owner, {"owner": owner, "reports": 0, "report": None, "full": False})
        block["reports"] += 1
        full = is_full_host_report(f)
        if full or not block["full"]:
            block["report"], block["full"] = f, full
    return list(blocks.values())


def host_metric_lines(f):
    """The readable lines of one HostMetric report."""
    lines = []
    cpu = f.get("cpuUsage", {})
    if "error" in cpu:
        lines.append("cpu: %s" % text_of(cpu["error"]))
    else:
        # Percentages; a negative share is one the host cannot measure.
        shares = []
        for k in ("system", "user", "idle", "wait"):
            v = float(cpu.get(k, -1.0))
            shares.append("%s %s" % (k, "n/a" if v < 0 else "%.1f%%" % v))
        lines.append("cpu: %s" % ", ".join(shares))
    for group in ("memory", "swap"):
        g = f.get(group, {})
        if "error" in g:
            lines.append("%s: %s" % (group, text_of(g["error"])))
        else:
            lines.append("%s: total %d MiB, available %d MiB, used %d MiB" % (
                group, g.get("total", 0) >> 20, g.get("available", 0) >> 20, g.get("used", 0) >> 20))
    for key, label in (("disks", "disk"), ("networkInterfaces", "network interface")):
        items = f.get(key)
        if isinstance(items, list):
            names = [text_of(i.get("name", i.get("path", "?"))) if isinstance(i, dict) else "?"
                     for i in items]
            lines.append("%ss: %s" % (label, ", ".join(names) if names else "none"))
        elif isinstance(items, dict) and "error" in items:
            lines.append("%ss: %s" % (label, text_of(items["error"])))
    return lines


def host_metric_heading(block):
    return "%s: %d report%s, %s, at %.3f s" % (
        block["owner"], block["reports"], "" if block["reports"] == 1 else "s",
        "the latest full one" if block["full"] else "none with CPU usage yet; the latest",
        float(block["report"].get("t", 0.0)))


def print_host_metrics(out, frames):
    out.write("Host metrics\n")
    blocks = host_metric_blocks(frames, agents_of(frames))
    if not blocks:
        out.write("  none received\n")
    for block in blocks:
        out.write("  %s\n" % host_metric_heading(block))
        for line in host_metric_lines(block["report"]):
            out.write("    %s\n" % line)


# The metric ids of the Metrics events a Java agent's EventSender sends: name and unit.
JVM_METRICS = {1: ("heap used", "MiB"), 2: ("heap committed", "MiB"), 3: ("non-heap used", "MiB"),
               4: ("live threads", ""), 5: ("loaded classes", ""), 6: ("collections", ""),
               7: ("collection time", "ms")}
# Those of a mainframe remote agent's reports (group 7), each over the report's period.
REMOTE_AGENT_GROUP = 7
REMOTE_AGENT_METRICS = {5: ("data rate", "KiB/s"), 6: ("process CPU", "%"), 7: ("working set", "MiB"),
                        61: ("sub-agents", ""), 62: ("paths started", ""), 63: ("enter messages", ""),
                        64: ("messages", ""), 65: ("SQL attachments", ""), 66: ("DL/I attachments", "")}
REMOTE_AGENT_COUNTS = (62, 63, 64, 65, 66)


def print_runtime_metrics(out, frames, agents):
    """Per agent the last of its Metrics events, the ids named."""
    last = {}
    count = {}
    for f in frames:
        if f.get("frame") == "event" and f.get("event") == "Metrics":
            who = agents.get(f.get("conn"))
            last[who] = f
            count[who] = count.get(who, 0) + 1
    if not last:
        return
    out.write("Runtime metrics\n")
    for who, f in last.items():
        if f.get("flag") == REMOTE_AGENT_GROUP:
            print_remote_agent_metrics(out, who, [g for g in frames if g.get("frame") == "event" and
                                                  g.get("event") == "Metrics" and agents.get(g.get("conn")) == who])
            continue
        shown = []
        for ident, value in f.get("metrics", []):
            name, unit = JVM_METRICS.get(ident, ("metric %s" % ident, ""))
            if unit == "MiB":
                shown.append("%s %.1f MiB" % (name, value / 1048576.0))
            else:
                shown.append("%s %s%s" % (name, value, " " + unit if unit else ""))
        out.write("  %s: %d reports; the last: %s\n" % (
            "%s (pid %s)" % who if who else "unknown agent", count[who], ", ".join(shown) or "empty"))


def print_remote_agent_metrics(out, who, reports):
    """A remote agent's metrics: the last report by name, and what its counts add up to."""
    last = dict((k, v) for k, v in reports[-1].get("metrics", []))
    shown = ["%s %s%s" % (REMOTE_AGENT_METRICS.get(k, ("metric %s" % k, ""))[0], v,
                          " " + REMOTE_AGENT_METRICS[k][1] if REMOTE_AGENT_METRICS.get(k, ("", ""))[1] else "")
             for k, v in sorted(last.items())]
    out.write("  %s, remote agent: %d reports; the last: %s\n" % (
        "%s (pid %s)" % who if who else "unknown agent", len(reports), ", ".join(shown) or "empty"))
    sums = dict((k, 0) for k in REMOTE_AGENT_COUNTS)
    for f in reports:
        for k, v in f.get("metrics", []):
            if k in sums:
                sums[k] += v
    out.write("    in all: %s\n" % ", ".join("%s %d" % (REMOTE_AGENT_METRICS[k][0], sums[k])
                                             for k in REMOTE_AGENT_COUNTS))


THREAD_STATES = {1: "new", 2: "runnable", 3: "blocked", 4: "waiting", 5: "timed waiting",
                 6: "terminated"}
TOP_CLASSES = 10


def print_thread_dumps(out, frames):
    """Per thread-dump connection: the threads by state, and the monitors."""
    dumps = {}
    for f in frames:
        if f.get("frame") != "threadRecord":
            continue
        d = dumps.setdefault(f.get("conn"), {"states": {}, "monitors": 0, "ended": False})
        if f.get("record") == "threadInfo":
            state = THREAD_STATES.get(f.get("state"), "other")
            d["states"][state] = d["states"].get(state, 0) + 1
        elif f.get("record") == "monitorInfo":
            d["monitors"] += 1
        elif f.get("record") == "dumpEnd":
            d["ended"] = True
    for d in dumps.values():
        total = sum(d["states"].values())
        by_state = ", ".join("%d %s" % (n, state) for state, n in
                             sorted(d["states"].items(), key=lambda kv: (-kv[1], kv[0])))
        out.write("Thread dump: %d threads (%s), %d monitors%s\n" % (
            total, by_state or "none", d["monitors"], "" if d["ended"] else ", unfinished"))


HEAP_DUMP_COMMANDS = (11, 22)


def print_heap_dumps(out, frames):
    """Per simple heap dump (one record per class): the classes with the most instances; when a
    heap dump was asked for and no heap record arrived, one line saying so."""
    dumps = {}
    asked = False
    records = False
    for f in frames:
        if f.get("frame") == "command" and f.get("command") in HEAP_DUMP_COMMANDS:
            asked = True
        if f.get("frame") == "heapRecord":
            records = True
        if f.get("frame") == "heapRecord" and f.get("record") == "simpleRecord":
            dumps.setdefault(f.get("conn"), []).append(f)
    if asked and not records:
        out.write("Heap dump: asked for, nothing received\n")
    for records in dumps.values():
        instances = sum(max(0, r.get("b", 0)) for r in records)
        out.write("Heap dump: %d classes, %d instances; the most instances:\n" % (len(records), instances))
        for r in sorted(records, key=lambda r: (-r.get("b", 0), r.get("text") or ""))[:TOP_CLASSES]:
            out.write("  %10d  %s (%d bytes)\n" % (r.get("b", 0), r.get("text"), r.get("a", 0)))


def print_web(out, frames, agents):
    """The beacons (end-user actions) and web-server metrics that web-server masters reported."""
    actions = [f for f in frames if f.get("frame") == "event" and f.get("event") == "EndUserAction"]
    metrics = [f for f in frames if f.get("frame") == "event" and f.get("event") == "WebserverMetrics"]
    if not actions and not metrics:
        return
    out.write("Web\n")
    for f in actions:
        who = agents.get(f.get("conn"))
        out.write("  end-user action (beacon) from %s of %s: %s; latency %s ms; application %s; referer %s\n" % (
            text_of(f.get("remoteAddress")), "%s (pid %s)" % who if who else "connection %s" % f.get("conn"),
            text_of(f.get("query")), f.get("latency"), text_of(f.get("applicationName")), text_of(f.get("referer"))))
    last = {}
    count = {}
    for f in metrics:
        key = (f.get("conn"), f.get("subAgentId"))
        last[key] = f
        count[key] = count.get(key, 0) + 1
    subs = sub_agent_names(frames)
    for key, f in last.items():
        who = agents.get(key[0])
        sub = ""
        if key[1] not in (None, -1):
            name = subs.get(key)
            sub = "sub-agent %08x%s of " % (key[1] & 0xFFFFFFFF, " (%s)" % name if name else "")
        values = webserver_metrics(f)
        out.write("  web-server metrics of %s%s: %d reports; the last, over %s:\n" % (
            sub, "%s (pid %s)" % who if who else "connection %s" % key[0], count[key],
            "%d s" % values["interval"] if values["interval"] > 0 else "an unknown interval"))
        out.write("    " + "; ".join("%s %s" % (label, text) for label, text in webserver_metric_texts(values)) + "\n")


# The WebserverMetrics event's fields in wire order: four int64, five int32, two int64, seven int32.
WEBSERVER_FIELDS = (("firstLongs", ("ticks", "uptime", "currentTime", "restartTime")),
                    ("firstInts", ("busyWorkers", "idleWorkers", "maxWorkers", "further1", "further2")),
                    ("secondLongs", ("requests", "traffic")),
                    ("secondInts", ("interval", "activeConnections", "accepted", "handled", "reading",
                                    "writing", "waiting")))


def webserver_metrics(f):
    """A WebserverMetrics event's values by name (-1 where a field is missing)."""
    values = {}
    for key, names in WEBSERVER_FIELDS:
        got = f.get(key) or []
        for i, name in enumerate(names):
            values[name] = got[i] if i < len(got) and isinstance(got[i], int) else -1
    return values


def webserver_metric_texts(values):
    """(label, text with unit) of the named web-server metrics; -1 is "n/a"."""
    def count(v, unit=""):
        return "n/a" if v < 0 else "%d%s" % (v, unit)
    texts = [("requests", count(values["requests"])), ("bytes served", count(values["traffic"], " bytes")),
             ("busy workers", count(values["busyWorkers"])), ("idle workers", count(values["idleWorkers"])),
             ("maximum workers", count(values["maxWorkers"])),
             ("uptime", "n/a" if values["uptime"] < 0 else "%.1f s" % (values["uptime"] / 1e6))]
    if any(values[k] > 0 for k in ("activeConnections", "accepted", "handled", "reading", "writing", "waiting")):
        texts += [("active connections", count(values["activeConnections"])),
                  ("accepted", count(values["accepted"])), ("handled", count(values["handled"])),
                  ("reading", count(values["reading"])), ("writing", count(values["writing"])),
                  ("waiting", count(values["waiting"]))]
    return texts


def print_counts(out, frames):
    counts = {}
    discarded = 0
    skipped = 0
    for f in frames:
        if f.get("frame") != "event":
            continue
        counts[f.get("event")] = counts.get(f.get("event"), 0) + 1
        if f.get("event") == "Ping":
            discarded += int(f.get("discardedEvents", 0))
            skipped += int(f.get("skippedChainletEvents", 0))
    out.write("Events\n")
    out.write("  received: %d (%s)\n" % (
        sum(counts.values()), ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
    out.write("  dropped by the agents, as their pings report: %d discarded, %d skipped in paths\n"
              % (discarded, skipped))
    # Per agent, where more than one sent events.
    agents = agents_of(frames)
    mine = {}
    for f in frames:
        if f.get("frame") != "event":
            continue
        book = mine.setdefault(agents.get(f.get("conn")), {"events": 0, "discarded": 0, "skipped": 0})
        book["events"] += 1
        if f.get("event") == "Ping":
            book["discarded"] += int(f.get("discardedEvents", 0))
            book["skipped"] += int(f.get("skippedChainletEvents", 0))
    # The sub-agents whose events an agent (a web-server master) carried.
    subs = {}
    names = sub_agent_names(frames)
    for f in frames:
        if f.get("frame") == "event" and f.get("subAgentId") not in (None, -1):
            key = (f.get("conn"), f["subAgentId"])
            subs.setdefault(agents.get(f.get("conn")), {}).setdefault(key, 0)
            subs[agents.get(f.get("conn"))][key] += 1
    if len(mine) > 1 or subs:
        for agent, book in sorted(mine.items(), key=lambda kv: str(kv[0])):
            out.write("  %s: %d events received, %d discarded, %d skipped in paths\n" % (
                "%s (pid %s)" % agent if agent else "unknown agent", book["events"], book["discarded"],
                book["skipped"]))
            for (conn, ident), n in sorted(subs.get(agent, {}).items(), key=lambda kv: (str(kv[0][0]), kv[0][1])):
                name = names.get((conn, ident))
                out.write("    of them sub-agent %08x%s: %d events\n" % (
                    ident & 0xFFFFFFFF, " (%s)" % name if name else "", n))


def report(frames, out):
    agents = agents_of(frames)
    names = method_names(frames, agents)
    paths = build_paths(frames, names, agents)
    print_transactions(out, paths, agents, beacon_pages(frames, paths), Clocks(frames, agents),
                       sub_agent_names(frames))
    print_modules(out, frames, agents)
    print_sub_agents(out, frames, paths)
    print_host_metrics(out, frames)
    print_runtime_metrics(out, frames, agents)
    print_web(out, frames, agents)
    print_thread_dumps(out, frames)
    print_heap_dumps(out, frames)
    print_counts(out, frames)
    print_runtime_note(out, frames)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("record", help="the stand-in's --record file")
    p.add_argument("--html", metavar="FILE", help="also write the report as one HTML page: each transaction a "
                                                  "waterfall of its calls, the metrics as small charts")
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    try:
        frames = load(args.record)
    except OSError as e:
        print("report: %s" % e, file=sys.stderr)
        return 2
    report(frames, sys.stdout)
    if args.html:
        import reportpage
        try:
            with open(args.html, "w", encoding="utf-8") as f:
                reportpage.write_page(frames, f, title=os.path.basename(args.record))
        except OSError as e:
            print("report: cannot write %s: %s" % (args.html, e), file=sys.stderr)
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
