"""A tool's tests with the tavms_sim pytest fixture: each test has the
simulator reset and a request-lock folder of its own, so they run in
parallel (pytest -n 4) without one test's delays showing in another's.

    PYTHONPATH=tools/python TAVMS_SIM=build/native/tools/tavms-sim \
    TAVMSCTL=build/native/tools/tavmsctl \
        python3 -m pytest -p tavms_sim_pytest -n 4 docs/examples/fixture_test.py
"""
import os
import subprocess
import time

import pytest

CTL = os.environ.get("TAVMSCTL", "tavmsctl")
DELAY_S = 1.5


def tavmsctl(sim, *args, check=True):
    """Runs tavmsctl against the test's pair; returns what it printed."""
    done = subprocess.run([CTL, "--x", sim.x, "--y", sim.y, *args], env=sim.env,
                          capture_output=True, text=True, timeout=60)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def test_failover_moves_the_next_connect_to_y(tavms_sim):
    assert "side: X" in tavmsctl(tavms_sim, "connect").stdout
    tavms_sim.control.set_side("x", status="0x23")
    tavms_sim.control.set_side("y", status="0x55")
    assert "side: Y" in tavmsctl(tavms_sim, "connect").stdout
    logins = tavms_sim.control.verify({"command": "login", "side": "y"}, count={"atLeast": 1})
    assert logins["ok"], logins


def test_counted_fault_spoils_its_count_of_answers(tavms_sim):
    tavms_sim.control.add_fault(kind="fail", command="getConfig", code=7, count=2)
    results = [tavmsctl(tavms_sim, "--mode", "1/0", "config", "get", check=False).returncode
               for _ in range(3)]
    assert results == [1, 1, 0]
    assert tavms_sim.control.verify({"command": "getConfig", "answer.code": 7}, count=2)["ok"]


# Four tests that each wait for a delayed answer: with a lock folder shared
# between the workers, their requests would queue behind each other's, and
# the later ones would measure the others' delays too.
@pytest.mark.parametrize("run", range(4))
def test_a_delayed_answer_costs_its_delay_only(tavms_sim, run):
    tavms_sim.control.add_fault(kind="delay", command="getConfig", delayMs=int(DELAY_S * 1000))
    begin = time.monotonic()
    tavmsctl(tavms_sim, "--mode", "1/0", "config", "get", "--out", os.devnull)
    elapsed = time.monotonic() - begin
    assert DELAY_S <= elapsed < 3 * DELAY_S, elapsed


def test_each_test_starts_from_a_reset_pair(tavms_sim):
    state = tavms_sim.control.state()
    assert state["journal"] == 0
    assert [side["mode"] for side in state["sides"]] == ["up", "up"]
    assert tavms_sim.env["XDG_RUNTIME_DIR"] != os.environ.get("XDG_RUNTIME_DIR")
