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


def host(conn, t, cpu, used=2):
    return ev(conn, "HostMetric", t=t, cpuUsage=cpu, memory={"total": 8 << 20, "available": 6 << 20, "used": used << 20})


FIRST = {"error": {"text": "cpu usages not available on first run"}}
BUSY = {"system": 10.0, "user": 20.0, "idle": 70.0, "wait": -1.0}
IDLE = {"system": 1.0, "user": 2.0, "idle": 97.0, "wait": 0.0}
UNMEASURED = {"system": -1.0, "user": -1.0, "idle": -1.0, "wait": -1.0}
AGENTS = [{"frame": "part2", "conn": 5, "agentName": "server", "pid": 20},
          {"frame": "part2", "conn": 6, "agentName": "tomcat", "pid": 30}]


class HostMetricBlocksTest(unittest.TestCase):
    # Each agent's block holds its latest report with CPU usage, whatever another agent or a
    # later report without it sent after.
    def test_each_agent_shows_its_latest_full_report(self):
        cases = [
            ("only the first report", [host(5, 1.0, FIRST)],
             ["server (pid 20): 1 report, none with CPU usage yet; the latest, at 1.000 s\n"
              "    cpu: cpu usages not available on first run\n"]),
            ("the second report is full", [host(5, 1.0, FIRST), host(5, 11.0, BUSY, used=3)],
             ["server (pid 20): 2 reports, the latest full one, at 11.000 s\n"
              "    cpu: system 10.0%, user 20.0%, idle 70.0%, wait n/a\n"
              "    memory: total 8 MiB, available 6 MiB, used 3 MiB\n"]),
            ("the latest of two full ones", [host(5, 1.0, FIRST), host(5, 11.0, BUSY), host(5, 21.0, IDLE)],
             ["server (pid 20): 3 reports, the latest full one, at 21.000 s\n"
              "    cpu: system 1.0%, user 2.0%, idle 97.0%, wait 0.0%\n"]),
            ("a later report without CPU usage", [host(5, 11.0, BUSY), host(5, 21.0, FIRST)],
             ["server (pid 20): 2 reports, the latest full one, at 11.000 s\n    cpu: system 10.0%"]),
            ("no share measured is no full report", [host(5, 1.0, FIRST), host(5, 11.0, UNMEASURED)],
             ["server (pid 20): 2 reports, none with CPU usage yet; the latest, at 11.000 s\n"
              "    cpu: system n/a, user n/a, idle n/a, wait n/a\n"]),
            ("another agent's first report last", [host(5, 1.0, FIRST), host(5, 11.0, BUSY), host(6, 12.0, FIRST)],
             ["Host metrics\n  server (pid 20): 2 reports, the latest full one, at 11.000 s\n"
              "    cpu: system 10.0%",
              "  tomcat (pid 30): 1 report, none with CPU usage yet; the latest, at 12.000 s\n"]),
            ("a connection without a handshake", [host(9, 4.0, BUSY)],
             ["connection 9: 1 report, the latest full one, at 4.000 s\n"]),
            ("none", [], ["Host metrics\n  none received\n"]),
        ]
        for name, frames, expected in cases:
            with self.subTest(name):
                out = io.StringIO()
                report.print_host_metrics(out, AGENTS + frames)
                for text in expected:
                    self.assertIn(text, out.getvalue())


# A Java agent (connection 7/8) whose class the stand-in's instrumenter gave method ids 5 and 6;
# the exception that left the inner call exits it as usual.
# Its instrumentation channel's ticks frame: a million ticks a second, tick 0 at the stand-in's
# 2.0 s; the calls' ticks give doGet 3 ms with 0.5 and 0.1 ms in its calls.
JAVA_FRAMES = [
    {"frame": "part2", "conn": 7, "agentName": "tomcat", "pid": 40},
    {"frame": "part2", "conn": 8, "agentName": "tomcat", "pid": 40},
    {"frame": "ticks", "conn": 7, "t": 2.0, "ticksPerSecond": 1000000, "ticks": 0},
    {"frame": "request", "conn": 7, "request": 3, "className": "demo/Shop",
     "sensors": [{"id": 5, "method": "demo.Shop.doGet(jakarta.servlet.http.HttpServletRequest)"},
                 {"id": 6, "method": "demo.Shop.price(int)"}]},
    ev(8, "StartRootPath", tagId=1, tickCount=1000),
    ev(8, "MethodEntry", tagId=1, methodId=5, serialNo=1, arguments=[], tickCount=1000),
    ev(8, "MethodEntry", tagId=1, methodId=6, serialNo=2, arguments=[], tickCount=1500),
    ev(8, "MethodExit", serialNo=2, result={"type": 0}, tickCount=2000),
    ev(8, "MethodEntry", tagId=1, methodId=7, serialNo=3, arguments=[], tickCount=2500),
    ev(8, "MethodExit", serialNo=3, result={"type": 0}, tickCount=2600),
    ev(8, "MethodExit", serialNo=1, result={"type": 0}, tickCount=4000),
    ev(8, "EndPath", tagId=1),
    ev(8, "Metrics", flag=0, metrics=[[1, 3 << 20], [4, 31]]),
    ev(8, "Metrics", flag=0, metrics=[[1, 5 << 19], [4, 32], [7, 12], [99, 5]]),
]


class JavaReportTest(unittest.TestCase):
    def test_the_tree_names_the_methods_by_the_instrumenter_ids_with_their_durations(self):
        out = io.StringIO()
        report.report(JAVA_FRAMES, out)
        text = out.getvalue()
        self.assertIn("path tag 1 of tomcat (pid 40): started at 2.001 s, 3.000 ms in all\n"
                      "    demo.Shop.doGet(jakarta.servlet.http.HttpServletRequest)  [3.000 ms, own 2.400 ms]\n"
                      "      demo.Shop.price(int)  [0.500 ms, own 0.500 ms]\n"
                      "      method #7()  [0.100 ms, own 0.100 ms]\n", text)

    def test_durations_come_from_the_ticks_at_the_agents_own_rate(self):
        def scaled(factor):
            frames = []
            for f in JAVA_FRAMES:
                f = dict(f)
                if f.get("frame") == "ticks":
                    f["ticksPerSecond"] *= factor
                if "tickCount" in f:
                    f["tickCount"] *= factor
                frames.append(f)
            return frames

        no_rate = [f for f in JAVA_FRAMES if f.get("frame") != "ticks"]
        others = [dict(f, conn=9) if f.get("frame") == "ticks" else f for f in JAVA_FRAMES]
        no_exit = [f for f in JAVA_FRAMES if not (f.get("event") == "MethodExit" and f.get("serialNo") == 2)]
        no_ticks = [dict(f, tickCount=0) if f.get("serialNo") == 3 and f.get("event") == "MethodEntry" else f
                    for f in JAVA_FRAMES]
        cases = [
            ("nanosecond ticks", scaled(1000), ["doGet(jakarta.servlet.http.HttpServletRequest)  [3.000 ms, own 2.400 ms]",
                                                "price(int)  [0.500 ms, own 0.500 ms]",
                                                "(pid 40): started at 2.001 s, 3.000 ms in all\n"]),
            ("no ticks frame", no_rate, ["doGet(jakarta.servlet.http.HttpServletRequest)  [no duration: no tick rate]",
                                         "path tag 1 of tomcat (pid 40)\n"]),
            ("another agent's ticks frame", others, ["price(int)  [no duration: no tick rate]"]),
            # The open call holds the next one and the outer exit; the path ends at the last exit.
            ("an exit missing", no_exit, ["price(int) (no exit received)  [no duration: no exit]",
                                          "method #7()  [0.100 ms, own 0.100 ms]"]),
            ("an entry without ticks", no_ticks, ["method #7()  [no duration: no ticks]",
                                                  "doGet(jakarta.servlet.http.HttpServletRequest)  [3.000 ms, own 2.500 ms]"]),
        ]
        for name, frames, lines in cases:
            with self.subTest(name):
                out = io.StringIO()
                report.report(frames, out)
                for line in lines:
                    self.assertIn(line, out.getvalue())

    def test_the_last_runtime_metrics_are_named(self):
        out = io.StringIO()
        report.report(JAVA_FRAMES, out)
        self.assertIn("Runtime metrics\n  tomcat (pid 40): 2 reports; the last: heap used 2.5 MiB, live threads 32, "
                      "collection time 12 ms, metric 99 5\n", out.getvalue())

    def test_thread_dump_states_and_heap_dump_top_classes(self):
        frames = [
            {"frame": "threadRecord", "conn": 7, "record": "dumpStart"},
            {"frame": "threadRecord", "conn": 7, "record": "threadInfo", "state": 5},
            {"frame": "threadRecord", "conn": 7, "record": "threadInfo", "state": 2},
            {"frame": "threadRecord", "conn": 7, "record": "threadInfo", "state": 5},
            {"frame": "threadRecord", "conn": 7, "record": "threadInfo", "state": 255},
            {"frame": "threadRecord", "conn": 7, "record": "monitorInfo"},
            {"frame": "threadRecord", "conn": 7, "record": "dumpEnd"},
            {"frame": "threadRecord", "conn": 9, "record": "threadInfo", "state": 3},
        ] + [{"frame": "heapRecord", "conn": 8, "record": "simpleRecord", "text": "C%02d" % n, "a": n * 16,
              "b": n} for n in range(12)]
        out = io.StringIO()
        report.report(frames, out)
        text = out.getvalue()
        self.assertIn("Thread dump: 4 threads (2 timed waiting, 1 other, 1 runnable), 1 monitors\n", text)
        self.assertIn("Thread dump: 1 threads (1 blocked), 0 monitors, unfinished\n", text)
        self.assertIn("Heap dump: 12 classes, 66 instances; the most instances:\n"
                      "          11  C11 (176 bytes)\n", text)
        self.assertIn("           2  C02 (32 bytes)\n", text)
        self.assertNotIn("C01", text, "ten classes at most")



# A .NET agent (connection 11: instrumentation, 12: events) whose event stream names its method.
def offer(module, path, **answers):
    f = {"frame": "request", "conn": 11, "request": 20, "ready": 200, "module": module, "path": path,
         "status": 200, "delta": 0}
    f.update(answers)
    return f


DOTNET_FRAMES = [
    {"frame": "part2", "conn": 11, "agentName": "shop", "pid": 40, "technology": 2},
    {"frame": "part2", "conn": 12, "agentName": "shop", "pid": 40},
    offer(1, "/app/mscorlib.dll"),
    offer(2, "/app/Shop.dll", status=210, uploaded=25, uploadStatus=200, delta=99),
    offer(3, "C:\\app\\Late.dll", ready=503),
    offer(4, "/app/Refused.dll", status=210, uploaded=9, uploadStatus=500),
    offer(5, None),
    ev(12, "MethodId", methodId=1, methodName={"text": "Place"}, signature={"text": ""},
       className={"text": "Shop.Orders"}),
    ev(12, "StartRootPath", tagId=0),
    ev(12, "MethodEntry", tagId=0, methodId=1, serialNo=1, arguments=[{"type": 6, "value": 7}]),
    ev(12, "MethodExit", serialNo=1, result={"type": 6, "value": 3}),
    ev(12, "EndPath", tagId=0),
]


class DotNetReportTest(unittest.TestCase):
    def render(self, frames):
        out = io.StringIO()
        report.report(frames, out)
        return out.getvalue()

    def test_methods_named_by_their_method_id_events_and_each_offer_by_its_answers(self):
        text = self.render(DOTNET_FRAMES)
        self.assertIn("path tag 0 of shop (pid 40)\n    Shop.Orders.Place(7) -> 3  [no duration: no ticks]\n", text)
        self.assertIn("Modules offered\n"
                      "  mscorlib.dll (module 1 of shop): not instrumented\n"
                      "  Shop.dll (module 2 of shop), file uploaded (25 bytes): instrumented (metadata delta of 99 bytes)\n"
                      "  Late.dll (module 3 of shop): collector not ready (503)\n"
                      "  Refused.dll (module 4 of shop), file uploaded (9 bytes): refused (500)\n"
                      "  (in memory) (module 5 of shop): not instrumented\n", text)
        self.assertTrue(text.endswith("Note: a real .NET runtime cannot load this build; "
                                      "the test runtime played the application\n"), text)

    def test_an_asked_heap_dump_without_records_is_said_once(self):
        asked = [{"frame": "command", "conn": 13, "command": 11, "value": 1}]
        record = [{"frame": "heapRecord", "conn": 14, "record": "objectRecord"}]
        cases = [
            ("asked, nothing came", asked, 1),
            ("asked, records came", asked + record, 0),
            ("extended dump asked", [dict(asked[0], command=22)], 1),
            ("not asked", [], 0),
        ]
        for name, frames, lines in cases:
            with self.subTest(name):
                text = self.render(DOTNET_FRAMES + frames)
                self.assertEqual(lines, text.count("Heap dump: asked for, nothing received\n"))

    def test_no_runtime_note_for_other_agents(self):
        self.assertNotIn(".NET runtime", self.render(FRAMES))
        self.assertNotIn("Modules offered", self.render(FRAMES))


# A master (connection 5/6) reporting for two sub-agents: one transaction each, its exits naming
# the method, one sub-agent unregistered.
SUB_AGENT_FRAMES = [
    {"frame": "part2", "conn": 5, "agentName": "master", "pid": 30},
    {"frame": "part2", "conn": 6, "agentName": "master", "pid": 30},
    {"frame": "request", "conn": 5, "id": 4, "method": "service"},
    ev(6, "RegisterSubAgent", subAgentId=256, properties=[["agent.name", "worker-a"]]),
    ev(6, "RegisterSubAgent", subAgentId=257, properties=[["agent.name", "worker-b"]]),
    ev(6, "StartRootPath", subAgentId=256, tagId=3),
    ev(6, "MethodEntry", subAgentId=256, tagId=3, methodId=4, serialNo=9, arguments=[],
       decodedAttachments=[{"kind": 0, "name": "WebRequestEntry", "texts": ["/shop"]}]),
    ev(6, "MethodExit", subAgentId=256, serialNo=4, result={"type": 0}),
    ev(6, "EndPath", subAgentId=256, tagId=3),
    ev(6, "StartRootPath", subAgentId=257, tagId=4),
    ev(6, "EndPath", subAgentId=257, tagId=4),
    ev(6, "SubAgentStatistics", subAgentId=256, counters=[{"id": 1, "count": 2}]),
    ev(6, "UnregisterSubAgent", subAgentId=257),
]


class SubAgentReportTest(unittest.TestCase):
    def test_each_sub_agent_lists_its_transactions_and_statistics(self):
        out = io.StringIO()
        report.report(SUB_AGENT_FRAMES, out)
        text = out.getvalue()
        self.assertIn("path tag 3 of sub-agent 00000100 (worker-a) of master (pid 30)", text)
        # The exit that names the method closes the call; the attachment is shown under it.
        self.assertIn("    request /shop  [no duration: no ticks]\n        URL: /shop\n", text)
        self.assertNotIn("no exit received", text)
        self.assertIn("worker-a: sub-agent 00000100 (connection 6): agent.name=worker-a", text)
        self.assertIn("worker-b: sub-agent 00000101 (connection 6) unregistered: agent.name=worker-b", text)
        self.assertIn("1 transactions: tags 4", text)
        self.assertIn("1 statistics reports; the last: counter 1: 2 samples", text)


# A web-server master's sub-agents: one accepted with its end-user actions, one rejected.
WEB_SERVER_FRAMES = [
    {"frame": "part2", "conn": 6, "agentName": "wsmaster", "pid": 31},
    ev(6, "RegisterSubAgent", subAgentId=0x1A2B, properties=[
        ["subagent.name", "Apache 2.4"], ["agent.techtype", "16"], ["agent.instrumentationState", "0"]]),
    ev(6, "RegisterSubAgent", subAgentId=0x77, properties=[
        ["subagent.name", "Node.js"], ["agent.techtype", "32"], ["subagent.status", "5"]]),
    ev(6, "EndUserAction", subAgentId=0x1A2B, query="a=1"),
    ev(6, "EndUserAction", subAgentId=0x1A2B, query="a=2"),
    ev(6, "EndUserMobileAction", subAgentId=0x1A2B, url="app://x"),
]


class WebServerSubAgentReportTest(unittest.TestCase):
    def test_registration_and_end_user_actions_of_each_sub_agent(self):
        out = io.StringIO()
        report.report(WEB_SERVER_FRAMES, out)
        text = out.getvalue()
        self.assertIn("Apache 2.4: sub-agent 00001a2b (connection 6): subagent.name=Apache 2.4, agent.techtype=16", text)
        self.assertIn("    registered as Apache 2.4 (techtype 16)\n    2 end-user actions, 1 mobile actions\n", text)
        self.assertIn("    registered as Node.js (techtype 32), status 5\n", text)


def web_request(tag, path, query):
    """The start of sub-agent 0x1a2b's web request: its entry attachment names path and query."""
    return [
        ev(6, "StartRootPath", tagId=tag, subAgentId=0x1a2b),
        ev(6, "MethodEntry", tagId=tag, subAgentId=0x1a2b, methodId=1, serialNo=1, arguments=[],
           decodedAttachments=[{"kind": 0, "name": "WebRequestEntry",
                                "texts": [path, query, "127.0.0.1", "", None, "GET", "127.0.0.1"]}]),
        ev(6, "MethodExit", tagId=tag, subAgentId=0x1a2b, serialNo=1, result={"type": 0}),
    ]


def beacon(conn, referer):
    return ev(conn, "EndUserAction", subAgentId=0x1a2b, query={"text": "type=js"},
              remoteAddress={"text": "127.0.0.1"}, latency=5, applicationName={"text": "shop"},
              referer={"text": referer})


# A master's connection 6: curl's request for a static page (tag 2), then the browser's web
# request for a shop page (tag 4) and its proxied call (tag 5) of sub-agent 0x1a2b; a Java agent
# (connection 8, its path tag 4 continues the proxied call) and a native server (connection 10,
# continuing the Java path's tag 4); the beacon the browser sent from the shop page. Tag ids
# repeat across agents.
LINKED_WEB_FRAMES = [
    {"frame": "part2", "conn": 6, "agentName": "master", "pid": 30},
    {"frame": "part2", "conn": 8, "agentName": "tomcat", "pid": 40},
    {"frame": "part2", "conn": 10, "agentName": "native", "pid": 50},
    {"frame": "request", "conn": 6, "id": 1, "method": "Web request"},
    *web_request(2, "/about.html", None),
    ev(6, "EndPath", tagId=2),
    *web_request(4, "/shop/order", "order=1"),
    ev(6, "InsertLink", tagId=4, entryTagHopCount=2),
    ev(6, "EndPath", tagId=4),
    ev(6, "StartPath", tagId=5, subAgentId=0x1a2b, prevAgentId=0x1a2b, prevTagId=4),
    ev(6, "InsertLink", tagId=5, entryTagHopCount=2),
    ev(6, "EndPath", tagId=5),
    ev(8, "StartPath", tagId=4, prevAgentId=0x1a2b, prevTagId=5),
    ev(8, "InsertLink", tagId=4, entryTagHopCount=0),
    ev(8, "EndPath", tagId=4),
    ev(10, "StartPath", tagId=0, prevAgentId=77, prevTagId=4),
    ev(10, "EndPath", tagId=0),
    beacon(6, "http://127.0.0.1:8080/shop/order?order=1"),
]

BROWSERS_TREE = ("Transactions\n"
                 "  browser's page: path tag 4 of sub-agent 00001a2b of master (pid 30)\n"
                 "    its beacon (end-user action): type=js; latency 5 ms\n"
                 "    GET /shop/order  [no duration: no ticks]\n"
                 "        URL: /shop/order?order=1 (host 127.0.0.1)\n"
                 "        method: GET; client: 127.0.0.1\n"
                 "        bytes in: request line and headers n/a, body n/a\n"
                 "    -> outgoing call linked (InsertLink, hop 2)\n"
                 "      linked server path tag 5 of sub-agent 00001a2b of master (pid 30)\n"
                 "        -> outgoing call linked (InsertLink, hop 2)\n"
                 "          linked server path tag 4 of tomcat (pid 40)\n"
                 "            -> outgoing call linked (InsertLink, hop 0)\n"
                 "              linked server path tag 0 of native (pid 50)\n"
                 "  path tag 2 of sub-agent 00001a2b of master (pid 30)\n")


class LinkedWebReportTest(unittest.TestCase):
    def render(self, frames):
        out = io.StringIO()
        report.report(frames, out)
        return out.getvalue()

    def test_the_browsers_page_comes_first_with_its_beacon_and_the_tree_down_to_the_native_server(self):
        text = self.render(LINKED_WEB_FRAMES)
        self.assertTrue(text.startswith(BROWSERS_TREE), text)
        self.assertNotIn("caller not seen", text)
        self.assertIn("end-user action (beacon) from 127.0.0.1 of master (pid 30): type=js; latency 5 ms", text)
        self.assertIn("  tomcat (pid 40): 3 events received", text)

    def test_a_beacon_names_its_page_by_path_and_query_on_the_masters_connection(self):
        without = [f for f in LINKED_WEB_FRAMES if f.get("event") != "EndUserAction"]
        cases = [
            ("another query", beacon(6, "http://127.0.0.1:8080/shop/order?order=2"), 0),
            ("another path", beacon(6, "http://127.0.0.1:8080/shop/checkout?order=1"), 0),
            ("another connection", beacon(7, "http://127.0.0.1:8080/shop/order?order=1"), 0),
            ("no referer", beacon(6, ""), 0),
            ("a page without a query", beacon(6, "http://127.0.0.1:8080/about.html"), 1),
        ]
        for name, action, pages in cases:
            with self.subTest(name):
                text = self.render(without + [action])
                self.assertEqual(pages, text.count("browser's page: path"), text)
                self.assertEqual(pages, text.count("its beacon (end-user action)"), text)
                self.assertIn("path tag 4 of sub-agent 00001a2b", text)
                self.assertIn("end-user action (beacon) from 127.0.0.1", text)


# A web request of sub-agent 0x1a2b with its captured headers and parameters, an SQL call inside
# it (named and positional binds), and the master's web-server metrics.
ATTACHMENT_FRAMES = [
    {"frame": "part2", "conn": 6, "agentName": "master", "pid": 30},
    {"frame": "request", "conn": 6, "id": 2, "method": "query"},
    ev(6, "RegisterSubAgent", subAgentId=0x1a2b, properties=[["subagent.name", "Apache 2.4"]]),
    ev(6, "StartRootPath", tagId=2, subAgentId=0x1a2b),
    ev(6, "MethodEntry", tagId=2, subAgentId=0x1a2b, methodId=1, serialNo=1, arguments=[],
       decodedAttachments=[{"kind": 0, "name": "WebRequestEntry",
                            "texts": ["/shop/cart", "item=7", "10.0.0.9", "FW1;1;2;3;4;5;6;0", None, "POST", "shop.example"],
                            "flag": 1, "numbers": [512, 420],
                            "requestPairs": [["Accept", "text/html"], ["Cookie", "s=1"]], "extraPairs": []}]),
    ev(6, "MethodEntry", tagId=2, subAgentId=0x1a2b, methodId=2, serialNo=2, arguments=[],
       decodedAttachments=[{"kind": 12, "name": "SQLNode", "number": 1, "statement": {"text": "select * from t where a = ?"},
                            "values": [["a", "7"], ["b", "x"]]}]),
    ev(6, "MethodExit", subAgentId=0x1a2b, serialNo=2, result={"type": 0},
       decodedAttachments=[{"kind": 12, "name": "SQLNode", "number": 1, "statement": {"text": "update t"},
                            "values": ["1", "2"]}]),
    ev(6, "MethodExit", subAgentId=0x1a2b, serialNo=1, result={"type": 0},
       decodedAttachments=[{"kind": 1, "name": "WebRequestExit", "status": 201, "numbers": [180, 2048],
                            "firstPairs": [["Content-Type", "text/html"]], "secondPairs": [["item", "7"]],
                            "extraPairs": []}],
       attachmentKinds=[1, 40], attachments="00ff"),
    ev(6, "EndPath", tagId=2, subAgentId=0x1a2b),
    ev(6, "WebserverMetrics", subAgentId=0x1a2b, firstLongs=[9, 10044849, 1700000010000000, 1700000000000000],
       firstInts=[2, 6, 8, -1, -1], secondLongs=[12, 8937], secondInts=[10, 0, 0, 0, 0, 0, 0]),
]


class LabelledReportTest(unittest.TestCase):
    def test_attachments_show_their_fields_by_name(self):
        out = io.StringIO()
        report.report(ATTACHMENT_FRAMES, out)
        text = out.getvalue()
        self.assertIn("path tag 2 of sub-agent 00001a2b (Apache 2.4) of master (pid 30)\n"
                      "    POST /shop/cart  [no duration: no ticks]\n"
                      "        URL: /shop/cart?item=7 (host shop.example)\n"
                      "        method: POST; client: 10.0.0.9\n"
                      "        bytes in: request line and headers 420 bytes, body 512 bytes\n"
                      "        incoming tag: FW1;1;2;3;4;5;6;0\n"
                      "        request headers: Accept: text/html, Cookie: s=1\n"
                      "        status: 201; bytes out: 2048 bytes (headers 180 bytes)\n"
                      "        response headers: Content-Type: text/html\n"
                      "        parameters: item=7\n"
                      "        attachments of kinds [1, 40] not decoded: 00ff\n"
                      "      query()  [no duration: no ticks]\n"
                      "          SQL: select * from t where a = ?\n"
                      "          binds: a=7, b=x\n"
                      "          SQL: update t\n"
                      "          binds: 1, 2\n", text)

    def test_web_server_metrics_by_name_and_unit(self):
        out = io.StringIO()
        report.report(ATTACHMENT_FRAMES, out)
        self.assertIn("  web-server metrics of sub-agent 00001a2b (Apache 2.4) of master (pid 30): 1 reports; "
                      "the last, over 10 s:\n"
                      "    requests 12; bytes served 8937 bytes; busy workers 2; idle workers 6; maximum workers 8; "
                      "uptime 10.0 s\n", out.getvalue())


# A recorded run of scripts/demo's web part (trimmed to the frames the report reads): the
# browser's page through httpd's sub-agent, its proxied call, Tomcat and the sample server.
DEMO_WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "demo-web.jsonl")


class DemoRecordingTest(unittest.TestCase):
    def test_every_call_of_the_browsers_trace_takes_what_its_ticks_say(self):
        frames = report.load(DEMO_WEB)
        rates = {f["conn"]: f["ticksPerSecond"] for f in frames if f.get("frame") == "ticks"}
        agents = report.agents_of(frames)
        rate = {agents[c]: r for c, r in rates.items()}
        out = io.StringIO()
        report.report(frames, out)
        text = out.getvalue()
        trace = text[:text.index("\n  path tag")]
        # Each process's calls pair up in event order: an entry, and its exit by serial number
        # (the sub-agent's exits name the method).
        checked = set()
        for conn in sorted(set(f["conn"] for f in frames if f.get("event") == "MethodEntry")):
            open_calls = []
            for f in frames:
                if f.get("conn") != conn or f.get("frame") != "event":
                    continue
                if f.get("event") == "MethodEntry":
                    open_calls.append(f)
                elif f.get("event") == "MethodExit":
                    entry = open_calls.pop()
                    ms = (f["tickCount"] - entry["tickCount"]) * 1000.0 / rate[agents[conn]]
                    checked.add("[%.3f ms, " % ms)
        lines = [line for line in trace.splitlines() if " ms, own " in line]
        self.assertEqual(15, len(lines), trace)
        for line in lines:
            self.assertIn(line[line.rindex("["):line.index(" own ") + 1], checked, line)
        for process in ("sub-agent 0be015be (Apache 2.4) of webdemo", "tomcat (pid", "nxidemo-server (pid"):
            self.assertIn(process, trace)
        self.assertIn("                handleOrder(1) -> 137  [1.281 ms, own 0.390 ms]\n"
                      "                  lookupPrice(1) -> 137  [0.891 ms, own 0.891 ms]", trace)


def flow_path(conn, tag, prev, hop, root, link=None, link_hop=None):
    """A server path continuing tag prev (its trace's root path tag root, the caller's hop), with
    an outgoing link when link names its event."""
    frames = [ev(conn, "StartPath", tagId=tag, prevAgentId=0, prevTagId=prev, prevTagHopCount=hop, rootAgentId=0,
                 rootTagId=root)]
    if link:
        frames.append(ev(conn, link, tagId=tag, entryTagHopCount=link_hop))
    return frames + [ev(conn, "EndPath", tagId=tag)]


# Two client requests (connection 2, tags 0 and 1), each through a broker's two flows on one
# connection (12): flow A's paths take even tag ids and link to flow B through a queue, flow B's
# odd ones call the server (connection 4). Every agent's id is 0 and tag ids repeat across and
# within agents, so only the root tag and the hop count tell the callers apart.
BROKER_FRAMES = [
    {"frame": "part2", "conn": 2, "agentName": "client", "pid": 10},
    {"frame": "part2", "conn": 4, "agentName": "server", "pid": 20},
    {"frame": "part2", "conn": 12, "agentName": "broker", "pid": 30},
    ev(2, "StartRootPath", tagId=0), ev(2, "InsertLink", tagId=0, entryTagHopCount=3), ev(2, "EndPath", tagId=0),
    ev(2, "StartRootPath", tagId=1), ev(2, "InsertLink", tagId=1, entryTagHopCount=3), ev(2, "EndPath", tagId=1),
    *flow_path(12, 0, 0, 3, 0, "InsertAsyncLink", 4),
    *flow_path(12, 2, 1, 3, 1, "InsertAsyncLink", 4),
    *flow_path(12, 1, 0, 4, 0, "InsertLink", 4),
    *flow_path(4, 0, 1, 4, 0),
    *flow_path(12, 3, 2, 4, 1, "InsertLink", 4),
    *flow_path(4, 1, 3, 4, 1),
]

BROKER_TREES = ("Transactions\n"
                "  path tag %d of client (pid 10)\n"
                "    -> outgoing call linked (InsertLink, hop 3)\n"
                "      linked server path tag %d of broker (pid 30)\n"
                "        -> outgoing call linked (InsertAsyncLink, hop 4)\n"
                "          linked server path tag %d of broker (pid 30)\n"
                "            -> outgoing call linked (InsertLink, hop 4)\n"
                "              linked server path tag %d of server (pid 20)\n")


class BrokerReportTest(unittest.TestCase):
    def render(self, frames):
        out = io.StringIO()
        report.report(frames, out)
        return out.getvalue()

    def test_each_request_is_one_tree_through_both_flows_of_one_agent(self):
        text = self.render(BROKER_FRAMES)
        trees = (BROKER_TREES % (0, 0, 1, 0)) + (BROKER_TREES % (1, 2, 3, 1))[len("Transactions\n"):]
        self.assertTrue(text.startswith(trees), text)
        self.assertNotIn("caller not seen", text)

    def test_a_missing_link_breaks_only_its_own_requests_tree(self):
        # Flow A of the first request never linked to flow B: that tree lacks its flow B level,
        # and the second request's tree stays whole.
        without = [f for f in BROKER_FRAMES if not (f.get("conn") == 12 and f.get("event") == "InsertAsyncLink"
                                                    and f.get("tagId") == 0)]
        text = self.render(without)
        self.assertNotIn(BROKER_TREES % (0, 0, 1, 0), text)
        self.assertIn((BROKER_TREES % (1, 2, 3, 1))[len("Transactions\n"):], text)


def statistics(*blocks):
    """The lists of a DBStatementAggregate (hex): four statistics blocks, each (count, values),
    then two empty extra entries."""
    data = b""
    for count, values in blocks:
        data += count.to_bytes(4, "big") + b"".join(v.to_bytes(8, "big") for v in values)
    return (data + bytes(8)).hex()


MS = 4096000  # the mainframe clock's units a millisecond
# A remote agent (connection 4) whose CICS region (sub-agent 0x100) and IMS application region
# (0x200) both start a path of tag id 1; the CICS program rolls up two DB2 statements and makes
# a custom-tag call that a native server (connection 6) continues. The method names came in
# EBCDIC ("ORDERS", "PAYRPGM"); the region's ticks are the mainframe clock's.
MAINFRAME_FRAMES = [
    {"frame": "part2", "conn": 4, "agentName": "qvzagent", "pid": 60},
    {"frame": "part2", "conn": 6, "agentName": "nxidemo-server", "pid": 70},
    {"frame": "request", "conn": 4, "id": 181, "methodTag": 37, "method": "\\xd6\\xd9\\xc4\\xc5\\xd9\\xe2"},
    {"frame": "request", "conn": 4, "id": 182, "methodTag": 37, "method": "\\xd7\\xc1\\xe8\\xd9\\xd7\\xc7\\xd4"},
    {"frame": "request", "conn": 6, "id": 1, "method": "handleOrder"},
    ev(4, "RegisterSubAgent", subAgentId=0x100, properties=[
        ["subagent.name", "CICS"], ["mainframe.type", "1"], ["mainframe.jobname", "ZDCICS  "],
        ["mainframe.asid", "48"], ["mainframe.subsystem", "CICS"], ["mainframe.release", "72"]]),
    ev(4, "StartLinkedRootPath", subAgentId=0x100, tagId=1, customTag="010200"),
    ev(4, "MethodEntry", subAgentId=0x100, tagId=1, methodId=181, serialNo=1, tickCount=1000 * MS),
    ev(4, "StartLinkedRootPath", subAgentId=0x200, tagId=1, customTag="010301"),
    ev(4, "MethodEntry", subAgentId=0x200, tagId=1, methodId=182, serialNo=1),
    ev(4, "InsertCustomLink", subAgentId=0x100, tagId=1, entryTagHopCount=2, customTag="c1c2c3"),
    ev(6, "StartLinkedRootPath", tagId=0, customTag="c1c2c3"),
    ev(6, "MethodEntry", tagId=0, methodId=1, serialNo=1),
    ev(6, "MethodExit", tagId=0, serialNo=1, result={"type": 0}),
    ev(6, "EndPath", tagId=0),
    ev(4, "DBStatementAggregate", subAgentId=0x100, tagId=1, kind=1, statement={"text": "SELECT (ORDRPGM;100;1)"},
       lists=statistics((3, [3 * MS, MS // 2, 2 * MS]), (3, [1, 1, 1]), (0, []), (0, []))),
    ev(4, "DBStatementAggregate", subAgentId=0x100, tagId=1, kind=1, statement={"text": "INSERT (ORDRPGM;200;2)"},
       lists=statistics((0, []), (0, []), (1, [MS // 4]), (1, [1]))),
    ev(4, "MethodExit", subAgentId=0x100, tagId=1, serialNo=181, tickCount=1004 * MS),
    ev(4, "EndPath", subAgentId=0x100, tagId=1),
    ev(4, "DBStatementAggregate", subAgentId=0x200, tagId=1, kind=3, statement={"text": "GU  (0x00000000)"},
       lists=statistics((1, [MS]), (1, [1]), (0, []), (0, []))),
    ev(4, "MethodExit", subAgentId=0x200, tagId=1, serialNo=182),
    ev(4, "EndPath", subAgentId=0x200, tagId=1),
    ev(4, "Metrics", flag=7, metrics=[[5, 2], [61, 4], [62, 1], [63, 3], [65, 2]]),
    ev(4, "Metrics", flag=7, metrics=[[5, 0], [61, 4], [62, 1], [63, 1], [66, 1]]),
]

MAINFRAME_TREES = ("Transactions\n"
                   "  path tag 1 of sub-agent 00000100 (CICS) of qvzagent (pid 60): start unknown, 4.000 ms in all\n"
                   "    ORDERS()  [4.000 ms, own 4.000 ms]\n"
                   "      rolled up DB2: SELECT (ORDRPGM;100;1): 3 calls, 3.000 ms\n"
                   "      rolled up DB2: INSERT (ORDRPGM;200;2): 0 calls, 0.000 ms; 1 by exception, 0.250 ms\n"
                   "    -> outgoing call linked (InsertCustomLink, custom tag c1c2c3, hop 2)\n"
                   "      linked server path (custom tag c1c2c3) tag 0 of nxidemo-server (pid 70)\n"
                   "        handleOrder()  [no duration: no ticks]\n"
                   "  path tag 1 of sub-agent 00000200 of qvzagent (pid 60)\n"
                   "    PAYRPGM()  [no duration: no ticks]\n"
                   "      rolled up DL/I database: GU  (0x00000000): 1 call, 1.000 ms\n"
                   "Sub-agents\n")


class MainframeReportTest(unittest.TestCase):
    def render(self, frames):
        out = io.StringIO()
        report.report(frames, out)
        return out.getvalue()

    def test_each_region_transaction_is_a_tree_of_its_program_rolled_up_calls_and_linked_native_part(self):
        text = self.render(MAINFRAME_FRAMES)
        self.assertTrue(text.startswith(MAINFRAME_TREES), text)
        self.assertIn("    mainframe CICS region: job ZDCICS, ASID 48, subsystem CICS, protocol release 72\n", text)

    def test_a_custom_tag_links_a_path_only_to_another_connections_custom_link_of_that_tag(self):
        def server(conn, tag):
            return [f for f in MAINFRAME_FRAMES if f.get("conn") != 6] + [
                {"frame": "part2", "conn": conn, "agentName": "other", "pid": 80},
                ev(conn, "StartLinkedRootPath", subAgentId=0x300 if conn == 4 else None, tagId=9, customTag=tag),
                ev(conn, "EndPath", subAgentId=0x300 if conn == 4 else None, tagId=9)]
        cases = [("another connection, the link's tag", server(8, "c1c2c3"),
                  "linked server path (custom tag c1c2c3) tag 9"),
                 ("another connection, another tag", server(8, "c1c2c4"), "\n  path tag 9 of other (pid 80)"),
                 ("a region's start tag that no link carried", server(8, "010200"), "\n  path tag 9 of other (pid 80)"),
                 ("the caller's own connection", server(4, "c1c2c3"), "\n  path tag 9 of sub-agent 00000300")]
        for name, frames, line in cases:
            with self.subTest(name):
                self.assertIn(line, self.render(frames))

    def test_unreadable_rolled_up_statistics_are_said(self):
        frames = [dict(f, lists=f["lists"][:20]) if f.get("event") == "DBStatementAggregate" else f
                  for f in MAINFRAME_FRAMES]
        self.assertIn("rolled up DB2: SELECT (ORDRPGM;100;1) (statistics not readable)", self.render(frames))

    def test_the_remote_agents_metrics_by_name_and_its_counts_added_up(self):
        text = self.render(MAINFRAME_FRAMES)
        self.assertIn("  qvzagent (pid 60), remote agent: 2 reports; the last: data rate 0 KiB/s, sub-agents 4, "
                      "paths started 1, enter messages 1, DL/I attachments 1\n"
                      "    in all: paths started 2, enter messages 4, messages 0, SQL attachments 2, "
                      "DL/I attachments 1\n", text)


if __name__ == "__main__":
    unittest.main()


def php_frames(sql=True, php_linked=True, tomcat=True):
    """A master's connection 6 carrying httpd's sub-agent 0xa1 (its request for /php/shop.php,
    tag 1, and the proxied call, tag 2) and the PHP sub-agent 0xb2 (tag 3, continuing tag 2, its
    statement's SQL, its outgoing call); Tomcat (connection 8) continuing the PHP path."""
    frames = [
        {"frame": "part2", "conn": 6, "agentName": "phpdemo", "pid": 30},
        {"frame": "part2", "conn": 8, "agentName": "tomcat", "pid": 40},
        {"frame": "request", "conn": 6, "id": 1, "method": "PDOStatement::execute"},
        {"frame": "request", "conn": 6, "id": 2, "method": "Proxy Request"},
        {"frame": "request", "conn": 6, "id": 3, "method": "curl_exec"},
        ev(6, "RegisterSubAgent", subAgentId=0xa1, properties=[["subagent.name", "Apache 2.4"]]),
        ev(6, "RegisterSubAgent", subAgentId=0xb2, properties=[["subagent.name", "PHP 5.6"]]),
        ev(6, "StartRootPath", tagId=1, subAgentId=0xa1),
        ev(6, "MethodEntry", tagId=1, subAgentId=0xa1, methodId=2, serialNo=1, arguments=[],
           decodedAttachments=[{"kind": 0, "name": "WebRequestEntry",
                                "texts": ["/php/shop.php", "order=1", "", "", None, "GET", ""]}]),
        ev(6, "MethodExit", tagId=1, subAgentId=0xa1, serialNo=2, result={"type": 0}),
        ev(6, "InsertLink", tagId=1, entryTagHopCount=2),
        ev(6, "EndPath", tagId=1, subAgentId=0xa1),
        ev(6, "StartPath", tagId=2, subAgentId=0xa1, prevAgentId=0xa1, prevTagId=1),
        ev(6, "MethodEntry", tagId=2, subAgentId=0xa1, methodId=2, serialNo=1, arguments=[],
           decodedAttachments=[{"kind": 28, "name": "ClientWebRequest",
                                "texts": ["fcgi://127.0.0.1:9000/shop.php", "", "GET"], "number": 200}]),
        ev(6, "MethodExit", tagId=2, subAgentId=0xa1, serialNo=2, result={"type": 0}),
        ev(6, "InsertLink", tagId=2, entryTagHopCount=2),
        ev(6, "EndPath", tagId=2, subAgentId=0xa1),
        ev(6, "StartPath", tagId=3, subAgentId=0xb2, prevAgentId=0xa1 if php_linked else 0x77, prevTagId=2),
        ev(6, "MethodEntry", tagId=3, subAgentId=0xb2, methodId=1, serialNo=1, arguments=[]),
        ev(6, "MethodExit", tagId=3, subAgentId=0xb2, serialNo=1, result={"type": 0},
           decodedAttachments=[{"kind": 12, "name": "SQLNode", "number": -1, "statement": {"text": "SELECT 1"}}]
           if sql else []),
        ev(6, "MethodEntry", tagId=3, subAgentId=0xb2, methodId=3, serialNo=2, arguments=[],
           decodedAttachments=[{"kind": 28, "name": "ClientWebRequest",
                                "texts": ["http://127.0.0.1:8080/shop/checkout", "order=1", "GET"], "number": 200}]),
        ev(6, "MethodExit", tagId=3, subAgentId=0xb2, serialNo=3, result={"type": 0}),
        ev(6, "InsertLink", tagId=3, entryTagHopCount=3),
        ev(6, "EndPath", tagId=3, subAgentId=0xb2),
    ]
    if tomcat:
        frames += [ev(8, "StartPath", tagId=4, prevAgentId=0xb2, prevTagId=3), ev(8, "EndPath", tagId=4)]
    return frames


class PhpRequestTreesTest(unittest.TestCase):
    def test_a_request_is_whole_only_with_the_php_path_linked_its_sql_and_the_next_tier(self):
        cases = [
            ("whole", php_frames(), ("tomcat",), (1, 1)),
            ("the next tier not asked for", php_frames(tomcat=False), (), (1, 1)),
            ("no SQL", php_frames(sql=False), ("tomcat",), (0, 1)),
            ("the PHP path not linked to httpd's", php_frames(php_linked=False), (), (0, 1)),
            ("the next tier missing", php_frames(tomcat=False), ("tomcat",), (0, 1)),
        ]
        for name, frames, below, expected in cases:
            with self.subTest(name):
                self.assertEqual(report.php_request_trees(frames, "/php/shop.php", below), expected)

    def test_other_pages_are_not_counted(self):
        self.assertEqual(report.php_request_trees(php_frames(), "/php/probe.php"), (0, 0))

    def test_httpds_proxy_node_and_phps_curl_call_are_named_as_such(self):
        out = io.StringIO()
        report.report(php_frames(), out)
        text = out.getvalue()
        self.assertIn("\n        proxied call GET /shop.php  [", text)
        self.assertIn("\n            curl_exec GET /shop/checkout  [", text)

    def test_the_counts_give_each_sub_agent_its_share_of_the_masters_events(self):
        out = io.StringIO()
        report.report(php_frames(), out)
        self.assertIn("  phpdemo (pid 30): 19 events received, 0 discarded, 0 skipped in paths\n"
                      "    of them sub-agent 000000a1 (Apache 2.4): 9 events\n"
                      "    of them sub-agent 000000b2 (PHP 5.6): 7 events\n", out.getvalue())

    def test_the_php_roots_memory_attachment_is_shown_in_bytes(self):
        frames = [dict(f, attachmentKinds=[44], attachments="0004000000040006")
                  if f.get("event") == "MethodExit" and f.get("subAgentId") == 0xb2 else f for f in php_frames()]
        out = io.StringIO()
        report.report(frames, out)
        self.assertIn("PHP memory: 262144 bytes at the start, peak 262150 bytes\n", out.getvalue())
