#!/usr/bin/env python3
"""A tool's failover test against tavms-sim, with the standard library only.

It starts the simulator with its control API, connects with tavmsctl (X is
chosen), makes X go standby and Y active in two calls, reconnects (Y is
chosen) and checks in the journal that, since the failover, Y saw a login
and the configuration was read once, on Y, and answered with success.

Environment: TAVMS_SIM and TAVMSCTL (the programs, default from PATH),
TAVMS_X and TAVMS_Y (the sides' addresses, default 127.77.0.1 and .2),
TAVMS_CONTROL_PORT (default 34580).
"""
import json
import os
import subprocess
import tempfile
import time
import unittest
import urllib.request

SIM = os.environ.get("TAVMS_SIM", "tavms-sim")
CTL = os.environ.get("TAVMSCTL", "tavmsctl")
X = os.environ.get("TAVMS_X", "127.77.0.1")
Y = os.environ.get("TAVMS_Y", "127.77.0.2")
CONTROL = "http://%s:%s" % (X, os.environ.get("TAVMS_CONTROL_PORT", "34580"))


def control(method, path, body=None):
    """One control call; returns the answer's JSON."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(CONTROL + path, data=data, method=method)
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)


def tavmsctl(*args):
    """Runs tavmsctl against the pair; returns what it printed."""
    done = subprocess.run([CTL, "--x", X, "--y", Y, *args], capture_output=True,
                          text=True, timeout=60, check=True)
    return done.stdout


class FailoverTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.sim = subprocess.Popen([SIM, "--x", X, "--y", Y, "--dir", self.dir.name,
                                     "--quiet", "--control", CONTROL[len("http://"):]])
        for _ in range(100):
            try:
                control("GET", "/state")
                break
            except OSError:
                time.sleep(0.1)

    def tearDown(self):
        self.sim.terminate()
        self.sim.wait(timeout=10)
        self.dir.cleanup()

    def test_reconnect_after_failover_chooses_y(self):
        self.assertIn("side: X", tavmsctl("connect"))
        last = control("GET", "/journal")["entries"][-1]["number"]

        control("PUT", "/sides/x", {"status": "0x23"})  # standby
        control("PUT", "/sides/y", {"status": "0x55"})  # active

        self.assertIn("side: Y", tavmsctl("connect"))
        tavmsctl("config", "get", "--out", os.path.join(self.dir.name, "config.bin"))

        since = control("GET", "/journal?since=%d" % last)["entries"]
        self.assertIn(("login", "y"), [(entry["command"], entry["side"]) for entry in since])
        reads = [entry for entry in since if entry["command"] == "getConfig"]
        self.assertEqual([(entry["side"], entry["answer"]["code"]) for entry in reads],
                         [("y", 0)])

if __name__ == "__main__":
    unittest.main()
