"""Script validation: mistakes are reported at start-up with the place they are at."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from helpers import COLLECTOR
from standin.script import Script, ScriptError


class Validation(unittest.TestCase):
    def test_bad_scripts_name_the_fault(self):
        cases = [
            ("unknown top key", {"defaults": {}}, "unknown keys defaults"),
            ("unknown point", {"default": {"part3": 200}}, "unknown key 'part3'"),
            ("unknown action", {"default": {"part1": "explode"}}, "action 'explode'"),
            ("code as text", {"default": {"part2": {"code": "200"}}}, "needs an integer"),
            ("code too wide", {"default": {"final": 1 << 32}}, "does not fit 32 bits"),
            ("CCSID too wide", {"default": {"charset": 70000}}, "does not fit 16 bits"),
            ("timer shape", {"default": {"timer": [1]}}, "timer needs"),
            ("negative delay", {"default": {"part1": {"delay": -1}}}, "delay"),
            ("odd garbage", {"default": {"part1": {"action": "garbage", "bytes": "abc"}}}, "hexadecimal"),
            ("cut of zero", {"default": {"part1": {"action": "close-mid", "cut": 0}}}, "cut"),
            ("no such channel", {"channels": {"Telemetry": {}}}, "no channel kind"),
            ("empty rule list", {"channels": {"101": []}}, "non-empty list"),
            ("too many properties", {"default": {"properties": {str(i): "" for i in range(1000)}}},
             "1000 or more"),
            ("recovery block name", {"default": {"recovery": {"blocks": {"Peer": ""}}}}, "blocks are named"),
            ("spec key typo", {"channels": {"103": {"final": {"dealy": 1}}}}, "channels.103[0].final"),
            ("answer delay code", {"default": {"answerDelays": {"x24": 1}}}, "no request code"),
            ("answer delay seconds", {"default": {"answerDelays": {"24": [0, -1]}}}, "seconds >= 0"),
            ("answer delay list empty", {"default": {"answerDelays": {"24": []}}}, "non-empty list"),
            ("allowed set kind", {"default": {"allowedSets": {"one": []}}}, "no bitset kind"),
            ("allowed bit beyond a bitset", {"default": {"allowedSets": {"3": [50, 4000]}}}, "bit numbers"),
            ("allowed set odd hex", {"default": {"allowedSets": {"1": "abc"}}}, "hexadecimal bytes"),
            ("resource answer length", {"default": {"resourceAnswer": [1, 0, 0]}}, "four bytes"),
            ("resource answer byte", {"default": {"resourceAnswer": [256, 0, 0, 0]}}, "four bytes"),
        ]
        for name, doc, needle in cases:
            with self.subTest(name):
                with self.assertRaises(ScriptError) as cm:
                    Script(doc)
                self.assertIn(needle, str(cm.exception))

    def test_channel_keys_by_number_or_name(self):
        for key in ("104", "Heap Dump", "heap dump"):
            with self.subTest(key=key):
                s = Script({"channels": {key: {"final": 500}}})
                self.assertEqual(s.rules_for(1, 104)["final"].value, 500)
                self.assertEqual(s.rules_for(1, 105)["final"].value, 200)

    def test_collector_exits_2_on_a_bad_script(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "s.json")
            with open(path, "w") as f:
                json.dump({"default": {"part1": "explode"}}, f)
            p = subprocess.run([sys.executable, COLLECTOR, "--port", "0", "--script", path,
                                "--max-seconds", "5"], capture_output=True, text=True, timeout=30)
            self.assertEqual(p.returncode, 2)
            self.assertIn("action 'explode'", p.stderr)


if __name__ == "__main__":
    unittest.main()
