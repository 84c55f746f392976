#!/usr/bin/env python3
"""Prints, readably, what a recorded stand-in run received: the traced transactions as trees of
method calls with their captured values and node attachments, linked across processes (first
the web requests whose page sent a browser's beacon, with the beacon), the modules a .NET agent
offered and which of them were instrumented, the sub-agents an agent registered with their
transactions and statistics, the last host metrics, a Java agent's last runtime metrics, each
thread dump's threads by state, each simple heap dump's top classes by instances (or that one
was asked for and nothing arrived), and the counts of events and drops.

    python3 tools/collector/report.py frames.jsonl

The input is the stand-in's `--record` file. Exit status 0; 2 for an unreadable file.
"""

import argparse
import json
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


class Node:
    def __init__(self, method, serial, arguments, method_id=None):
        self.method = method
        self.serial = serial
        self.method_id = method_id
        self.arguments = arguments
        self.attachments = []
        self.result = None
        self.exception = False
        self.children = []
        self.closed = False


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
        self.sub_agent = None    # the sub-agent id its events carry, in sub-agent mode
        self.request = None      # (path, query) of a web request's entry attachment


def agents_of(frames):
    """Connection number -> (agent name, process id), from each connection's handshake."""
    agents = {}
    for f in frames:
        if f.get("frame") == "part2":
            agents[f.get("conn")] = (text_of(f.get("agentName")), f.get("pid"))
    return agents


def method_names(frames, agents):
    """(agent, method id) -> name, from what each agent announced on its instrumentation channel,
    from the ids the stand-in's instrumenter gave the methods of a Java agent's classes, and from
    the MethodId events of its event channel."""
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
            names[(agent, f["id"])] = text_of(f["method"])
    return names


def build_paths(frames, names, agents):
    paths = []
    open_paths = {}  # (conn, tag) -> Path
    for f in frames:
        if f.get("frame") != "event":
            continue
        conn, kind = f.get("conn"), f.get("event")
        if kind in ("StartRootPath", "StartPath", "StartLinkedRootPath"):
            p = Path(conn, f.get("tagId"), kind)
            p.sub_agent = f.get("subAgentId")
            if kind != "StartRootPath" and f.get("prevTagId", -1) not in (-1, None):
                p.linked_from = (f.get("prevAgentId"), f.get("prevTagId"))
            open_paths[(conn, p.tag)] = p
            paths.append(p)
        elif kind == "MethodEntry":
            p = open_paths.get((conn, f.get("tagId")))
            if p is None:
                continue
            mid = f.get("methodId")
            node = Node(names.get((agents.get(conn), mid), "method #%s" % mid), f.get("serialNo"),
                        [captured(a) for a in f.get("arguments", [])], mid)
            node.attachments = attachment_lines(f)
            if p.request is None:
                p.request = web_request_of(f)
            (p.stack[-1].children if p.stack else p.roots).append(node)
            p.stack.append(node)
        elif kind in ("MethodExit", "MethodException"):
            for p in reversed(paths):
                # A sub-agent's exit names its method where other agents give the serial.
                top = p.stack[-1] if p.conn == conn and p.stack else None
                if top is not None and f.get("serialNo") in (top.serial, top.method_id):
                    node = p.stack.pop()
                    node.attachments += attachment_lines(f)
                    node.closed = True
                    node.exception = kind == "MethodException"
                    result = f.get("result", {})
                    if isinstance(result, dict) and result.get("type", 0) != 0:
                        node.result = captured(result)
                    break
        elif kind in ("InsertLink", "InsertAsyncLink", "InsertCustomLink"):
            p = open_paths.get((conn, f.get("tagId")))
            if p is not None:
                p.links.append(f)
        elif kind == "EndPath":
            p = open_paths.pop((conn, f.get("tagId")), None)
            if p is not None:
                p.ended = True
    return paths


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


def attachment_lines(frame):
    """One line per decoded node attachment of a method event."""
    lines = []
    for a in frame.get("decodedAttachments", []):
        fields = ", ".join("%s=%s" % (k, json.dumps(v)) for k, v in a.items() if k not in ("kind", "name"))
        lines.append("[%s] %s" % (a.get("name"), fields))
    if "attachments" in frame:
        lines.append("[kinds %s] %s" % (frame.get("attachmentKinds"), frame["attachments"]))
    return lines


def print_tree(out, node, indent):
    # Names the instrumenter gave carry their parameter types already.
    args = "(%s)" % ", ".join(node.arguments) if node.arguments or not node.method.endswith(")") else ""
    tail = ""
    if node.exception:
        tail = " threw"
    elif node.result is not None:
        tail = " -> %s" % node.result
    elif not node.closed:
        tail = " (no exit received)"
    out.write("%s%s%s%s\n" % ("  " * indent, node.method, args, tail))
    for line in node.attachments:
        out.write("%s  %s\n" % ("  " * indent, line))
    for child in node.children:
        print_tree(out, child, indent + 1)


def print_transactions(out, paths, agents, pages=None):
    """Every path as a tree, each server path under the caller it continues. Paths whose page
    sent a beacon (pages, from beacon_pages) come first, as the browser's pages, with the
    beacon."""
    pages = pages or {}
    out.write("Transactions\n")
    if not paths:
        out.write("  none received\n")
        return
    by_tag = {}
    for p in paths:
        by_tag.setdefault(p.tag, []).append(p)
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

    def continues(child, caller):
        agent = (child.linked_from[0] or 0) & 0xFFFFFFFF
        if caller.sub_agent not in (None, -1):
            return agent == caller.sub_agent & 0xFFFFFFFF
        return child.conn != caller.conn and agent not in sub_agents

    def show(p, indent, heading):
        shown.add(id(p))
        state = "" if p.ended else " (not ended)"
        agent = agents.get(p.conn)
        who = "%s (pid %s)" % agent if agent else "connection %s" % p.conn
        if p.sub_agent not in (None, -1):
            who = "sub-agent %08x of %s" % (p.sub_agent & 0xFFFFFFFF, who)
        out.write("%s%s tag %s of %s%s\n" % ("  " * indent, heading, p.tag, who, state))
        for f in pages.get(id(p), []):
            out.write("%s  its beacon (end-user action): %s; latency %s ms\n" % (
                "  " * indent, text_of(f.get("query")), f.get("latency")))
        for root in p.roots:
            print_tree(out, root, indent + 1)
        for link in p.links:
            out.write("%s  -> outgoing call linked (%s, hop %s)\n" % (
                "  " * indent, link.get("event"), link.get("entryTagHopCount")))
        for child in servers.get(p.tag, []) if p.links else []:
            if id(child) not in shown and child is not p and continues(child, p):
                show(child, indent + 2, "linked server path")

    for p in paths:
        if id(p) in pages and id(p) not in shown and p.linked_from is None:
            show(p, 1, "browser's page: path")
    for p in paths:
        if id(p) not in shown and p.linked_from is None:
            show(p, 1, "path")
    for p in paths:
        if id(p) not in shown:
            show(p, 1, "server path (caller not seen)")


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
        out.write("  sub-agent %08x (connection %s)%s: %s\n" % (
            ident & 0xFFFFFFFF, conn, " unregistered" if sub["unregistered"] else "",
            props if sub["properties"] is not None else "no registration seen"))
        known = dict(sub["properties"] or [])
        if "subagent.name" in known or "agent.techtype" in known:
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


def print_host_metrics(out, frames):
    out.write("Host metrics\n")
    last = None
    count = 0
    for f in frames:
        if f.get("frame") == "event" and f.get("event") == "HostMetric":
            last = f
            count += 1
    if last is None:
        out.write("  none received\n")
        return
    out.write("  %d host metric events; the last:\n" % count)
    cpu = last.get("cpuUsage", {})
    if "error" in cpu:
        out.write("  cpu: %s\n" % text_of(cpu["error"]))
    else:
        # Percentages; a negative share is one the host cannot measure.
        shares = []
        for k in ("system", "user", "idle", "wait"):
            v = float(cpu.get(k, -1.0))
            shares.append("%s %s" % (k, "n/a" if v < 0 else "%.1f%%" % v))
        out.write("  cpu: %s\n" % ", ".join(shares))
    for group in ("memory", "swap"):
        g = last.get(group, {})
        if "error" in g:
            out.write("  %s: %s\n" % (group, text_of(g["error"])))
        else:
            out.write("  %s: total %d MiB, available %d MiB, used %d MiB\n" % (
                group, g.get("total", 0) >> 20, g.get("available", 0) >> 20, g.get("used", 0) >> 20))
    for key, label in (("disks", "disk"), ("networkInterfaces", "network interface")):
        items = last.get(key)
        if isinstance(items, list):
            names = [text_of(i.get("name", i.get("path", "?"))) if isinstance(i, dict) else "?"
                     for i in items]
            out.write("  %ss: %s\n" % (label, ", ".join(names) if names else "none"))
        elif isinstance(items, dict) and "error" in items:
            out.write("  %ss: %s\n" % (label, text_of(items["error"])))


# The metric ids of the Metrics events a Java agent's EventSender sends: name and unit.
JVM_METRICS = {1: ("heap used", "MiB"), 2: ("heap committed", "MiB"), 3: ("non-heap used", "MiB"),
               4: ("live threads", ""), 5: ("loaded classes", ""), 6: ("collections", ""),
               7: ("collection time", "ms")}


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
        shown = []
        for ident, value in f.get("metrics", []):
            name, unit = JVM_METRICS.get(ident, ("metric %s" % ident, ""))
            if unit == "MiB":
                shown.append("%s %.1f MiB" % (name, value / 1048576.0))
            else:
                shown.append("%s %s%s" % (name, value, " " + unit if unit else ""))
        out.write("  %s: %d reports; the last: %s\n" % (
            "%s (pid %s)" % who if who else "unknown agent", count[who], ", ".join(shown) or "empty"))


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
    for f in metrics[-1:]:
        out.write("  %d web-server metrics reports; the last: %s %s %s %s\n" % (
            len(metrics), f.get("firstLongs"), f.get("firstInts"), f.get("secondLongs"), f.get("secondInts")))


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
    if len(mine) > 1:
        for agent, book in sorted(mine.items(), key=lambda kv: str(kv[0])):
            out.write("  %s: %d events received, %d discarded, %d skipped in paths\n" % (
                "%s (pid %s)" % agent if agent else "unknown agent", book["events"], book["discarded"],
                book["skipped"]))


def report(frames, out):
    agents = agents_of(frames)
    names = method_names(frames, agents)
    paths = build_paths(frames, names, agents)
    print_transactions(out, paths, agents, beacon_pages(frames, paths))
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
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    try:
        frames = load(args.record)
    except OSError as e:
        print("report: %s" % e, file=sys.stderr)
        return 2
    report(frames, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
