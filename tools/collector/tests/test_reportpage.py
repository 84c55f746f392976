"""The report's HTML page: its data, and the page of a recorded demo run as headless Chromium draws
it (its waterfalls and charts, read back from the page's DOM, and a screenshot kept in the
build's test artifacts: QV_TEST_ARTIFACTS, which the build's CTest entries set)."""

import html.parser
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import reportpage  # noqa: E402
import report  # noqa: E402
from test_report import DEMO_WEB, JAVA_FRAMES, MAINFRAME_FRAMES  # noqa: E402

CHROMIUM = shutil.which(os.environ.get("QV_CHROMIUM", "chromium"))
PROCESSES = ("Apache 2.4 in webdemo (pid 23746)", "tomcat (pid 23701)", "nxidemo-server (pid 23538)")


class PageDataTest(unittest.TestCase):
    def test_the_browsers_trace_holds_the_calls_of_every_process_it_crossed(self):
        data = reportpage.page_data(report.load(DEMO_WEB))
        first = data["traces"][0]
        self.assertTrue(first["beacon"])
        self.assertEqual(15, len(first["calls"]))
        self.assertEqual(set(PROCESSES), set(c["process"] for c in first["calls"]))
        # Each server path's calls follow the call that was running when it started.
        self.assertEqual([("GET /shop/order", 0), ("proxied call GET /shop/order", 1),
                          ("qvdemo.ShopServlet.doGet(HttpServletRequest, HttpServletResponse)", 2),
                          ("qvdemo.ShopServlet.orderOf(String)", 3), ("qvdemo.Shop.checkout(int)", 3),
                          ("qvdemo.Shop.reserve(int)", 4), ("qvdemo.PriceClient.askPrice(int)", 4),
                          ("handleOrder", 5), ("lookupPrice", 6), ("qvdemo.Receipt.<init>(int, int, int)", 4)],
                         [(c["short"], c["depth"]) for c in first["calls"][:10]])
        # The trace spans its calls on the stand-in's clock; each call's bar its own ticks.
        self.assertEqual(first["start"], min(c["start"] for c in first["calls"]))
        for c in first["calls"]:
            self.assertAlmostEqual((c["end"] - c["start"]) * 1000.0, c["total"], places=6)
        metrics = {m["name"]: m for m in data["metrics"]}
        self.assertEqual(2, len(metrics["heap used, tomcat (pid 23701)"]["points"]))
        self.assertEqual([10], [p[1] for p in metrics["requests per interval, Apache 2.4"]["points"]])

    def test_a_mainframe_trace_is_drawn_on_its_own_clock_with_its_rolled_up_calls_as_rows(self):
        # A region's calls have durations at the mainframe clock's rate but no place on the
        # stand-in's clock: they are drawn from the path's first tick. The rolled-up statements
        # follow their call as rows, from its start for their elapsed time; the linked native
        # part follows the region's program.
        data = reportpage.page_data(MAINFRAME_FRAMES)
        cics = data["traces"][0]["calls"]
        self.assertEqual([("ORDERS", 0, 0.0, 0.004, 4.0, None),
                          ("rolled up DB2: SELECT (ORDRPGM;100;1): 3 calls, 3.000 ms", 1, 0.0, 0.003, 3.0, True),
                          ("rolled up DB2: INSERT (ORDRPGM;200;2): 0 calls, 0.000 ms; 1 by exception, 0.250 ms", 1,
                           0.0, 0.00025, 0.25, True),
                          ("handleOrder", 1, None, None, None, None)],
                         [(c["short"], c["depth"], c["start"], c["end"], c["total"], c.get("rollup")) for c in cics])
        self.assertEqual((0.0, 0.004), (data["traces"][0]["start"], data["traces"][0]["end"]))
        # Without ticks a rolled-up call keeps its elapsed time, without a place.
        ims = data["traces"][1]["calls"]
        self.assertEqual([("PAYRPGM", None), ("rolled up DL/I database: GU  (0x00000000): 1 call, 1.000 ms", 1.0)],
                         [(c["short"], c["total"]) for c in ims])
        metrics = {m["name"]: m["points"] for m in data["metrics"]}
        self.assertEqual([2, 0], [p[1] for p in metrics["data rate, qvzagent (pid 60)"]])
        self.assertEqual([4, 4], [p[1] for p in metrics["sub-agents, qvzagent (pid 60)"]])

    def test_the_page_shows_each_agents_latest_full_host_report(self):
        # The demo's native server sent only its first report; Apache and Tomcat a full second.
        out = io.StringIO()
        reportpage.write_page(report.load(DEMO_WEB), out)
        page = out.getvalue()
        self.assertIn("<b>nxidemo-server (pid 23538): 1 report, none with CPU usage yet; the latest, at 10.651 s</b>"
                      "<ul><li>cpu: cpu usages not available on first run</li>", page)
        self.assertIn("<b>tomcat (pid 23701): 2 reports, the latest full one, at 21.708 s</b>"
                      "<ul><li>cpu: system 18.2%, user 81.6%, idle 0.2%, wait n/a</li>", page)

    def test_names_cannot_break_out_of_the_page(self):
        frames = [dict(f, sensors=[{"id": 5, "method": "demo.Shop.<script>alert(1)</script>()"}])
                  if f.get("frame") == "request" else f for f in JAVA_FRAMES]
        out = io.StringIO()
        reportpage.write_page(frames, out, title="<b>x</b>")
        page = out.getvalue()
        self.assertNotIn("</script>()", page)
        self.assertNotIn("<b>x</b>", page)
        self.assertEqual(2, page.count("</script>"), "the data's and the drawing script's ends only")


class DrawnElements(html.parser.HTMLParser):
    """The waterfalls (their calls' processes) and charts of a dumped page."""

    def __init__(self):
        super().__init__()
        self.waterfalls = []
        self.charts = []
        self.drawn = False
        self._in = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = (a.get("class") or "").split()
        if tag == "body":
            self.drawn = a.get("data-drawn") == "yes"
        elif tag == "svg" and "qv-waterfall" in classes:
            self._in = {"trace": a.get("data-trace"), "calls": int(a.get("data-calls")), "processes": [],
                        "rollups": []}
            self.waterfalls.append(self._in)
        elif tag == "svg" and "qv-chart" in classes:
            self.charts.append(a.get("data-metric"))
        elif tag == "rect" and "qv-call" in classes and self._in is not None:
            self._in["processes"].append(a.get("data-process"))
        elif tag == "rect" and "qv-rollup" in classes and self._in is not None:
            self._in["rollups"].append(a.get("data-name"))

    def handle_endtag(self, tag):
        if tag == "svg":
            self._in = None


@unittest.skipUnless(CHROMIUM, "needs Debian's chromium (scripts/setup installs it) or QV_CHROMIUM")
class ChromiumTest(unittest.TestCase):
    def chromium(self, profile, *arguments):
        command = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            command.append("--no-sandbox")
        # Its helper processes talk to a session bus that is not there: their complaints stay here.
        return subprocess.run(command + list(arguments), capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)

    def drawn(self, frames, name, title):
        """The page of frames as Chromium draws it (read back from its DOM), with a screenshot
        (name.png) kept in the test artifacts."""
        artifacts = os.environ.get("QV_TEST_ARTIFACTS")
        with tempfile.TemporaryDirectory() as work:
            out_dir = artifacts or work
            os.makedirs(out_dir, exist_ok=True)
            page = os.path.join(out_dir, name + ".html")
            shot = os.path.join(out_dir, name + ".png")
            data = reportpage.page_data(frames)
            with open(page, "w", encoding="utf-8") as f:
                reportpage.write_page(frames, f, title=title)
            dump = self.chromium(os.path.join(work, "profile-dom"), "--dump-dom", "file://" + page)
            self.assertEqual(0, dump.returncode, dump.stderr[-2000:])
            drawn = DrawnElements()
            drawn.feed(dump.stdout)
            self.assertTrue(drawn.drawn, dump.stdout[:2000])
            self.assertEqual([str(t["number"]) for t in data["traces"]], [w["trace"] for w in drawn.waterfalls])
            self.assertEqual([m["name"] for m in data["metrics"]], drawn.charts)
            if os.path.exists(shot):
                os.remove(shot)
            taken = self.chromium(os.path.join(work, "profile-shot"), "--window-size=1200,1000",
                                  "--screenshot=" + shot, "file://" + page)
            self.assertEqual(0, taken.returncode, taken.stderr[-2000:])
            with open(shot, "rb") as f:
                self.assertEqual(b"\x89PNG", f.read(4))
            return drawn

    def test_the_demo_runs_page_draws_the_browsers_trace_as_one_waterfall_across_the_processes(self):
        drawn = self.drawn(report.load(DEMO_WEB), "report-demo-web", "demo web part")
        browsers = drawn.waterfalls[0]
        self.assertEqual(15, browsers["calls"])
        self.assertEqual(15, len(browsers["processes"]))
        self.assertEqual(set(PROCESSES), set(browsers["processes"]))
        for w in drawn.waterfalls:
            self.assertEqual(w["calls"], len(w["processes"]), w)

    def test_the_mainframe_page_draws_a_regions_call_on_its_own_clock_and_its_rolled_up_calls(self):
        drawn = self.drawn(MAINFRAME_FRAMES, "report-demo-mainframe", "demo mainframe part")
        cics = drawn.waterfalls[0]
        self.assertEqual(4, cics["calls"])
        self.assertEqual(["CICS in qvzagent (pid 60)"], cics["processes"])
        self.assertEqual(["rolled up DB2: SELECT (ORDRPGM;100;1): 3 calls, 3.000 ms",
                          "rolled up DB2: INSERT (ORDRPGM;200;2): 0 calls, 0.000 ms; 1 by exception, 0.250 ms"],
                         cics["rollups"])

if __name__ == "__main__":
    unittest.main()
