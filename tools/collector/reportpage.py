"""The report of a recorded stand-in run as one HTML page (report.py --html FILE): each trace (a
transaction with the server paths that continue it) drawn as a waterfall of its calls across the
processes it crossed, on the stand-in's clock; each agent's latest full host metrics report; the
host, runtime and web-server metrics as small charts. The page needs no network: its style, its drawing script and its data are inline, and
the script draws the waterfalls and charts from the data as SVG when the page opens.

A trace whose start has no place on the stand-in's clock (a mainframe region's: its ticks are its
own clock's) is drawn on its own clock, each call at its offset from the path's first tick. The
statements and calls rolled up within a call follow it as rows of their own, their bar the
elapsed time of all of them from the call's start. A metric with one report is drawn as its level.

The drawn elements carry classes a test can count: one `svg.qv-waterfall` per trace
(`data-trace`, `data-calls`), one `rect.qv-call` per call with a duration (`data-process`,
`data-name`), one `rect.qv-rollup` per rolled-up row with an elapsed time, one `svg.qv-chart` per
metric series (`data-metric`, `data-points`).
"""

import html
import json

import report

STYLE = """
body { font: 13px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1d2330; background: #fafbfc; }
h1 { font-size: 1.4em; margin: 0 0 .2em; } h2 { font-size: 1.15em; margin: 1.6em 0 .4em; }
.note { color: #5a6475; }
.trace { background: #fff; border: 1px solid #dde2ea; border-radius: 6px; padding: .6em .8em; margin: .8em 0; }
.trace h3 { font-size: 1em; margin: 0 0 .4em; }
.legend span { display: inline-block; margin-right: 1em; }
.legend i { display: inline-block; width: .9em; height: .9em; border-radius: 2px; margin-right: .3em;
            vertical-align: -.1em; }
svg text { font: 12px system-ui, sans-serif; fill: #1d2330; }
svg .axis { stroke: #c4cbd6; } svg .tick { font-size: 10px; fill: #5a6475; }
svg .qv-call:hover, svg .qv-rollup:hover { opacity: .75; }
.charts { display: flex; flex-wrap: wrap; gap: .8em; }
.chart { background: #fff; border: 1px solid #dde2ea; border-radius: 6px; padding: .4em .6em; }
.chart b { display: block; font-weight: 600; }
.host { background: #fff; border: 1px solid #dde2ea; border-radius: 6px; padding: .4em .6em; margin: .4em 0; }
.host ul { margin: .2em 0; padding-left: 1.2em; }
"""

SCRIPT = r"""
(function () {
  var NS = "http://www.w3.org/2000/svg";
  var data = JSON.parse(document.getElementById("qv-data").textContent);
  var COLOURS = ["#3b7dd8", "#e0823d", "#3da66b", "#a35bd1", "#d14b5b", "#2aa3a8", "#8c7b2e"];
  function el(name, attrs, parent) {
    var e = document.createElementNS(NS, name);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }
  function text(parent, x, y, s, cls) {
    var t = el("text", {x: x, y: y}, parent);
    if (cls) t.setAttribute("class", cls);
    t.textContent = s;
    return t;
  }
  function ms(v) { return v >= 100 ? v.toFixed(0) + " ms" : v >= 1 ? v.toFixed(1) + " ms" : v.toFixed(3) + " ms"; }
  var processes = {};
  data.traces.forEach(function (trace) {
    trace.calls.forEach(function (c) {
      if (!(c.process in processes)) processes[c.process] = COLOURS[Object.keys(processes).length % COLOURS.length];
    });
  });
  var legend = document.getElementById("qv-legend");
  Object.keys(processes).forEach(function (p) {
    var s = document.createElement("span");
    var i = document.createElement("i");
    i.style.background = processes[p];
    s.appendChild(i);
    s.appendChild(document.createTextNode(p));
    legend.appendChild(s);
  });
  var LABEL = 460, NAMES = 380, BARS = 590, ROW = 20, TOP = 22;
  function fit(name, depth) {
    var room = Math.floor((NAMES - 4 - 14 * depth) / 6.6);
    return name.length <= room ? name : name.slice(0, Math.max(room - 1, 1)) + "\u2026";
  }
  data.traces.forEach(function (trace) {
    var holder = document.getElementById("qv-trace-" + trace.number);
    var svg = el("svg", {"class": "qv-waterfall", width: LABEL + BARS + 20,
                         height: TOP + ROW * trace.calls.length + 6, "data-trace": trace.number,
                         "data-calls": trace.calls.length}, holder);
    var span = Math.max(trace.end - trace.start, 1e-6);
    function x(t) { return LABEL + (t - trace.start) / span * BARS; }
    for (var k = 0; k <= 4; k++) {
      var at = LABEL + BARS * k / 4;
      el("line", {"class": "axis", x1: at, x2: at, y1: TOP - 6, y2: TOP + ROW * trace.calls.length}, svg);
      text(svg, at - (k == 4 ? 30 : k == 0 ? 0 : 15), 12, ms(span * 1000 * k / 4), "tick");
    }
    trace.calls.forEach(function (c, row) {
      var y = TOP + row * ROW;
      var label = text(svg, 4 + 14 * c.depth, y + 14, fit(c.short, c.depth));
      label.setAttribute("data-name", c.name);
      el("title", {}, label).textContent = c.name;
      if (c.start === null || c.end === null) {
        text(svg, LABEL + 4, y + 14, c.total === null ? "no duration" : ms(c.total) + ", start not known", "tick");
        return;
      }
      var d = text(svg, LABEL - 8, y + 14, ms(c.total), "tick");
      d.setAttribute("text-anchor", "end");
      var r = el("rect", {"class": c.rollup ? "qv-rollup" : "qv-call", x: x(c.start), y: y + 3,
                          width: Math.max(1, x(c.end) - x(c.start)), height: ROW - 6, rx: 2,
                          fill: processes[c.process], "data-process": c.process, "data-name": c.name}, svg);
      if (c.rollup) { r.setAttribute("fill-opacity", "0.35"); r.setAttribute("stroke", processes[c.process]); }
      el("title", {}, r).textContent = c.name + " (" + c.process + "): " + ms(c.total) + ", own " + ms(c.own);
    });
  });
  var W = 300, H = 70;
  data.metrics.forEach(function (m, n) {
    var holder = document.getElementById("qv-metric-" + n);
    var svg = el("svg", {"class": "qv-chart", width: W, height: H + 18, "data-metric": m.name,
                         "data-points": m.points.length}, holder);
    var t0 = m.points[0][0], t1 = m.points[m.points.length - 1][0];
    var lo = Math.min.apply(null, m.points.map(function (p) { return p[1]; }));
    var hi = Math.max.apply(null, m.points.map(function (p) { return p[1]; }));
    if (hi == lo) { hi = lo + 1; }
    var pts = m.points.map(function (p) {
      var px = m.points.length == 1 ? W / 2 : 4 + (p[0] - t0) / Math.max(t1 - t0, 1e-9) * (W - 8);
      var py = 4 + (hi - p[1]) / (hi - lo) * (H - 8);
      return px.toFixed(1) + "," + py.toFixed(1);
    });
    // One report: its level across the chart.
    if (pts.length == 1) {
      var level = pts[0].split(",")[1];
      el("line", {x1: 4, x2: W - 4, y1: level, y2: level, stroke: "#3b7dd8", "stroke-width": 1.5,
                  "stroke-dasharray": "4 3"}, svg);
    }
    el("line", {"class": "axis", x1: 0, x2: W, y1: H, y2: H}, svg);
    el("polyline", {points: pts.join(" "), fill: "none", stroke: "#3b7dd8", "stroke-width": 1.5}, svg);
    pts.forEach(function (p) {
      var xy = p.split(",");
      el("circle", {cx: xy[0], cy: xy[1], r: 2, fill: "#3b7dd8"}, svg);
    });
    var last = m.points[m.points.length - 1][1];
    var reports = m.points.length + (m.points.length == 1 ? " report" : " reports");
    text(svg, 2, H + 14, "last " + last + (m.unit ? " " + m.unit : "") + "; " + reports + " over " +
         (t1 - t0).toFixed(0) + " s", "tick");
  });
  document.body.setAttribute("data-drawn", "yes");
})();
"""


def short_name(name):
    """A method's name with its parameter types unqualified: a.B.run(java.lang.String) is
    a.B.run(String)."""
    head, paren, rest = name.partition("(")
    if not paren or not rest.endswith(")"):
        return name
    types = [t.strip().rsplit(".", 1)[-1] for t in rest[:-1].split(",") if t.strip()]
    return "%s(%s)" % (head, ", ".join(types))


def trace_calls(entries, clocks, agents, subs):
    """The calls of one trace: name, process, depth, start and end on the stand-in's clock
    (seconds, None without ticks), total and own milliseconds. A server path's calls follow the
    caller's call that was running when it started (the innermost whose time holds its start),
    one level deeper; without such a call they follow the caller's path."""
    def process_of(p):
        agent = agents.get(p.conn)
        process = "%s (pid %s)" % agent if agent else "connection %s" % p.conn
        if p.sub_agent not in (None, -1):
            name = subs.get((p.conn, p.sub_agent))
            process = "%s in %s" % (name or "sub-agent %08x" % (p.sub_agent & 0xFFFFFFFF), process)
        return process

    # A trace whose first path has no place on the stand-in's clock: every path on its own clock,
    # from its first tick.
    anchored = bool(entries) and clocks.seconds(clocks.key(entries[0][0]), entries[0][0].first_tick()) is not None

    def at(p, tick):
        if anchored:
            return clocks.seconds(clocks.key(p), tick)
        first = p.first_tick()
        offset = clocks.ms(clocks.key(p), tick - first) if tick is not None and first is not None else None
        return offset / 1000.0 if offset is not None else None

    def span(p, node):
        return at(p, node.entry_tick), at(p, node.exit_tick)

    # Each server path under its caller (the nearest path before it one level up), and there
    # under the innermost call that holds its start.
    under_call, under_path = {}, {}
    stack = []
    for p, depth, _, _ in entries:
        del stack[depth:]
        if stack:
            caller = stack[-1]
            begin = at(p, p.first_tick())
            holder = None
            for node in report.walk(caller.roots):
                a, b = span(caller, node)
                if begin is not None and a is not None and b is not None and a <= begin <= b:
                    holder = node  # walk goes outer to inner
            (under_call.setdefault(id(holder), []) if holder is not None
             else under_path.setdefault(id(caller), [])).append(p)
        stack.append(p)

    calls = []

    def add_path(p, depth):
        for root in p.roots:
            add(p, root, depth)
        for server in under_path.get(id(p), []):
            add_path(server, depth + 1)

    def add(p, node, depth):
        start, end = span(p, node)
        calls.append({"name": node.label(), "short": short_name(node.label()), "process": process_of(p),
                      "depth": depth, "start": start if end is not None else None,
                      "end": end if start is not None else None, "total": clocks.ms(clocks.key(p), node.ticks()),
                      "own": clocks.ms(clocks.key(p), node.own_ticks())})
        for line, elapsed in report.aggregate_rows(node):
            timed = start is not None and end is not None and elapsed is not None
            calls.append({"name": line, "short": line, "process": process_of(p), "depth": depth + 1,
                          "start": start if timed else None, "end": start + elapsed / 1000.0 if timed else None,
                          "total": elapsed, "own": elapsed, "rollup": True})
        for child in node.children:
            add(p, child, depth + 1)
        for server in under_call.get(id(node), []):
            add_path(server, depth + 1)

    if entries:
        add_path(entries[0][0], 0)
    return calls


def metric_series(frames, agents, subs):
    """(name, unit, [(t, value)]) of every metric with at least one report."""
    series = {}

    def put(name, unit, t, value):
        if value is None:
            return
        series.setdefault((name, unit), []).append([t, value])

    for f in frames:
        if f.get("frame") != "event":
            continue
        t = float(f.get("t", 0.0))
        owner = report.owner_of(agents, f.get("conn"))
        kind = f.get("event")
        if kind == "HostMetric":
            cpu = f.get("cpuUsage") or {}
            for k in ("user", "system"):
                v = cpu.get(k)
                if isinstance(v, (int, float)) and v >= 0:
                    put("host cpu %s, %s" % (k, owner), "%", t, round(float(v), 1))
            mem = f.get("memory") or {}
            if isinstance(mem.get("used"), int):
                put("host memory used, %s" % owner, "MiB", t, mem["used"] >> 20)
        elif kind == "Metrics":
            names = report.REMOTE_AGENT_METRICS if f.get("flag") == report.REMOTE_AGENT_GROUP else report.JVM_METRICS
            for ident, value in f.get("metrics", []):
                name, unit = names.get(ident, ("metric %s" % ident, ""))
                if unit == "MiB" and names is report.JVM_METRICS:  # a JVM's are in bytes
                    value = round(value / 1048576.0, 1)
                put("%s, %s" % (name, owner), unit, t, value)
        elif kind == "WebserverMetrics":
            values = report.webserver_metrics(f)
            sub = f.get("subAgentId")
            name = subs.get((f.get("conn"), sub)) or ("sub-agent %08x" % (sub & 0xFFFFFFFF) if isinstance(sub, int)
                                                      else owner)
            for key, label, unit in (("requests", "requests", ""), ("traffic", "bytes served", "bytes"),
                                     ("busyWorkers", "busy workers", "")):
                if values[key] >= 0:
                    put("%s per interval, %s" % (label, name) if key != "busyWorkers" else "%s, %s" % (label, name),
                        unit, t, values[key])
    return [{"name": name, "unit": unit, "points": points} for (name, unit), points in series.items()]


def page_data(frames):
    agents = report.agents_of(frames)
    names = report.method_names(frames, agents)
    paths = report.build_paths(frames, names, agents)
    pages = report.beacon_pages(frames, paths)
    clocks = report.Clocks(frames, agents)
    subs = report.sub_agent_names(frames)
    grouped = {}
    for entry in report.arrange(paths, pages):
        grouped.setdefault(entry[3], []).append(entry)
    traces = []
    for number, entries in sorted(grouped.items()):
        calls = trace_calls(entries, clocks, agents, subs)
        timed = [c for c in calls if c["start"] is not None]
        first = entries[0][0]
        traces.append({
            "number": number, "calls": calls,
            "title": "%s tag %s of %s%s" % (entries[0][2], first.tag, report.who_of(first, agents, subs),
                                            report.path_timing(clocks, first)),
            "start": min(c["start"] for c in timed) if timed else 0.0,
            "end": max(c["end"] for c in timed) if timed else 1.0,
            "beacon": bool(pages.get(id(first)))})
    hosts = [{"heading": report.host_metric_heading(b), "lines": report.host_metric_lines(b["report"])}
             for b in report.host_metric_blocks(frames, agents)]
    return {"traces": traces, "metrics": metric_series(frames, agents, subs), "hosts": hosts}


def write_page(frames, out, title="stand-in run"):
    data = page_data(frames)
    e = html.escape
    out.write("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n")
    out.write("<title>Report: %s</title>\n<style>%s</style>\n</head>\n<body>\n" % (e(title), STYLE))
    out.write("<h1>Report: %s</h1>\n" % e(title))
    out.write("<p class=\"note\">%d traces, %d metric series. Times are on the collector stand-in's clock (a "
              "transaction that has no place on it, on its own from its first tick); each bar is one call, coloured "
              "by the process it ran in, a pale one the calls rolled up within the call above.</p>\n" % (
                  len(data["traces"]), len(data["metrics"])))
    out.write("<h2>Transactions</h2>\n<div class=\"legend\" id=\"qv-legend\"></div>\n")
    if not data["traces"]:
        out.write("<p>none received</p>\n")
    for trace in data["traces"]:
        out.write("<div class=\"trace\" id=\"qv-trace-%d\"><h3>%s%s</h3></div>\n" % (
            trace["number"], e(trace["title"]), " &middot; with the page's beacon" if trace["beacon"] else ""))
    out.write("<h2>Host metrics</h2>\n")
    if not data["hosts"]:
        out.write("<p>none received</p>\n")
    for host in data["hosts"]:
        out.write("<div class=\"host\"><b>%s</b><ul>%s</ul></div>\n" % (
            e(host["heading"]), "".join("<li>%s</li>" % e(line) for line in host["lines"])))
    out.write("<h2>Metrics</h2>\n<div class=\"charts\">\n")
    if not data["metrics"]:
        out.write("<p>none received</p>\n")
    for n, m in enumerate(data["metrics"]):
        out.write("<div class=\"chart\" id=\"qv-metric-%d\"><b>%s%s</b></div>\n" % (
            n, e(m["name"]), " (%s)" % e(m["unit"]) if m["unit"] else ""))
    out.write("</div>\n")
    # "</" inside the data would end the script element.
    out.write("<script type=\"application/json\" id=\"qv-data\">%s</script>\n" % json.dumps(data).replace("</", "<\\/"))
    out.write("<script>%s</script>\n</body>\n</html>\n" % SCRIPT)
