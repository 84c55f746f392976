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

    def test_a_mainframe_trace_keeps_its_linked_part_and_the_remote_agents_metrics_their_names(self):
        # A region's calls have durations at the mainframe clock's rate but no place on the
        # stand-in's clock; the linked native part follows the region's program.
        data = reportpage.page_data(MAINFRAME_FRAMES)
        cics = data["traces"][0]["calls"]
        self.assertEqual([("ORDERS", 0, None, 4.0), ("handleOrder", 1, None, None)],
                         [(c["short"], c["depth"], c["start"], c["total"]) for c in cics])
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
            self._in = {"trace": a.get("data-trace"), "calls": int(a.get("data-calls")), "processes": []}
            self.waterfalls.append(self._in)
        elif tag == "svg" and "qv-chart" in classes:
            self.charts.append(a.get("data-metric"))
        elif tag == "rect" and "qv-call" in classes and self._in is not None:
            self._in["processes"].append(a.get("data-process"))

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

    def test_the_demo_runs_page_draws_the_browsers_trace_as_one_waterfall_across_the_processes(self):
        artifacts = os.environ.get("QV_TEST_ARTIFACTS")
        with tempfile.TemporaryDirectory() as work:
            out_dir = artifacts or work
            os.makedirs(out_dir, exist_ok=True)
            page = os.path.join(out_dir, "report-demo-web.html")
            shot = os.path.join(out_dir, "report-demo-web.png")
            frames = report.load(DEMO_WEB)
            data = reportpage.page_data(frames)
            with open(page, "w", encoding="utf-8") as f:
                reportpage.write_page(frames, f, title="demo web part")
            dump = self.chromium(os.path.join(work, "profile-dom"), "--dump-dom", "file://" + page)
            self.assertEqual(0, dump.returncode, dump.stderr[-2000:])
            drawn = DrawnElements()
            drawn.feed(dump.stdout)
            self.assertTrue(drawn.drawn, dump.stdout[:2000])
            self.assertEqual([str(t["number"]) for t in data["traces"]], [w["trace"] for w in drawn.waterfalls])
            browsers = drawn.waterfalls[0]
            self.assertEqual(15, browsers["calls"])
            self.assertEqual(15, len(browsers["processes"]))
            self.assertEqual(set(PROCESSES), set(browsers["processes"]))
            for w in drawn.waterfalls:
                self.assertEqual(w["calls"], len(w["processes"]), w)
            self.assertEqual([m["name"] for m in data["metrics"]], drawn.charts)
            if os.path.exists(shot):
                os.remove(shot)
            taken = self.chromium(os.path.join(work, "profile-shot"), "--window-size=1200,1000",
                                  "--screenshot=" + shot, "file://" + page)
            self.assertEqual(0, taken.returncode, taken.stderr[-2000:])
            with open(shot, "rb") as f:
                self.assertEqual(b"\x89PNG", f.read(4))


if __name__ == "__main__":
    unittest.main()
