"""A pytest plugin: the `tavms_sim` fixture, a simulator of the server pair
for each test, reset before it, with a private request-lock folder.

    pytest -p tavms_sim_pytest --tavms-sim=/path/to/tavms-sim   (or TAVMS_SIM)

One simulator runs per pytest process, so per worker under pytest-xdist
(`-n 4`), each on loopback addresses of its own; it stops when the
session ends. Each test gets it reset to its start-up state with an empty
journal, and `tavms_sim.env`, the environment for the tool under test,
whose XDG_RUNTIME_DIR is a folder of the test's own.
"""
import os

import pytest

from tavms_sim import SimulatorProcess


def pytest_addoption(parser):
    parser.addoption("--tavms-sim", default=os.environ.get("TAVMS_SIM", "tavms-sim"),
                     help="the tavms-sim program (default: $TAVMS_SIM, else from PATH)")
    parser.addoption("--tavms-sim-arg", action="append", default=[],
                     help="an argument for the simulator's command line (repeatable)")


class SimulatorForTest:
    """What a test sees: the sides' addresses, the control API, and the
    environment for the tool under test."""

    def __init__(self, process, env):
        self.x = process.x
        self.y = process.y
        self.control = process.control
        self.env = env
        self.process = process


@pytest.fixture(scope="session")
def tavms_sim_process(request, tmp_path_factory):
    workdir = str(tmp_path_factory.mktemp("tavms-sim"))
    options = request.config.option
    with SimulatorProcess(options.tavms_sim, workdir, args=options.tavms_sim_arg) as process:
        yield process


@pytest.fixture
def tavms_sim(tavms_sim_process, tmp_path):
    tavms_sim_process.control.reset()
    lock_dir = str(tmp_path / "run")
    yield SimulatorForTest(tavms_sim_process, tavms_sim_process.tool_env(lock_dir))
