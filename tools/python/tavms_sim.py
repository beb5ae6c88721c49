"""A client of tavms-sim's control API, and the simulator run as a process
of a test, with the standard library only.

    with SimulatorProcess("tavms-sim", workdir) as sim:
        sim.control("PUT", "/sides/x", {"status": "0x23"})
        subprocess.run(["tavmsctl", "--x", sim.x, "--y", sim.y, "connect"],
                       env=sim.tool_env(lock_dir))

The process listens on loopback addresses of its own (two free addresses
for the sides, a port the system picks for the control API, read from the
simulator's ready line), and stops with SIGTERM when the block ends.
"""
import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

SERVER_PORT = 34485
_READY = re.compile(r"^tavms-sim ready: x (\S+) y (\S+) port (\d+) control (http://\S+)/$")


class ControlError(Exception):
    """A control call the simulator refused: its status and reason."""

    def __init__(self, status, body):
        super().__init__("%s: %s" % (status, body.get("error", body)))
        self.status = status
        self.body = body


class Control:
    """The control API at `url` (http://ADDRESS:PORT)."""

    def __init__(self, url, timeout=30):
        self.url = url
        self.timeout = timeout

    def call(self, method, path, body=None):
        """One call; the answer's JSON (None without a body). A refusal
        raises ControlError."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method)
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as answer:
                text = answer.read()
        except urllib.error.HTTPError as refused:
            raise ControlError(refused.code, json.loads(refused.read() or b"{}")) from None
        return json.loads(text) if text else None

    def state(self):
        return self.call("GET", "/state")

    def set_side(self, side, **change):
        return self.call("PUT", "/sides/" + side, change)

    def set_words(self, **words):
        return self.call("PUT", "/words", words)

    def add_fault(self, **fault):
        return self.call("POST", "/faults", fault)

    def clear_faults(self):
        return self.call("DELETE", "/faults")

    def journal(self, **query):
        return self.call("GET", "/journal" + _query(query))["entries"]

    def count(self, **query):
        return self.call("GET", "/journal/count" + _query(query))

    def verify(self, match, count=None, **query):
        body = {"match": match}
        if count is not None:
            body["count"] = count
        return self.call("POST", "/journal/verify" + _query(query), body)

    def reset(self):
        return self.call("POST", "/reset")


def _query(fields):
    return "?" + "&".join("%s=%s" % item for item in fields.items()) if fields else ""


def _free_pair(rng):
    """Two neighbouring loopback addresses whose server port is free on both."""
    for _ in range(200):
        base = "127.%d.%d." % (rng.randrange(1, 255), rng.randrange(0, 256))
        last = rng.randrange(2, 250, 2)
        pair = (base + str(last), base + str(last + 1))
        if all(_port_free(address) for address in pair):
            return pair
    raise RuntimeError("no free pair of loopback addresses for the simulator")


def _port_free(address):
    with socket.socket() as probe:
        try:
            probe.bind((address, SERVER_PORT))
        except OSError:
            return False
    return True


class SimulatorProcess:
    """tavms-sim as a child process, on free loopback addresses, its files
    in `workdir`. `args` go to the simulator's command line as they are."""

    def __init__(self, binary, workdir, args=(), start_timeout=30, tries=5):
        self.binary = binary
        self.workdir = workdir
        self.args = list(args)
        self.start_timeout = start_timeout
        self.tries = tries
        self.process = None
        self.x = self.y = None
        self.control = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *failure):
        self.stop()

    def start(self):
        # Another process may take a free pair between the probe and the
        # simulator's bind: the simulator then exits 1, and another pair is tried.
        rng = random.Random(os.getpid() * 1000003 + time.monotonic_ns())
        for _ in range(self.tries):
            x, y = _free_pair(rng)
            if self._start_on(x, y):
                return
        raise RuntimeError("tavms-sim did not start; see %s/server.log" % self.workdir)

    def _start_on(self, x, y):
        command = [self.binary, "--x", x, "--y", y, "--dir", self.workdir, "--quiet",
                   "--control", x + ":0", *self.args]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        line = self._ready_line()
        match = _READY.match(line or "")
        if not match:
            self.stop()
            return False
        self.x, self.y = match.group(1), match.group(2)
        self.control = Control(match.group(4))
        return True

    def _ready_line(self):
        ready, _, _ = select.select([self.process.stdout], [], [], self.start_timeout)
        return self.process.stdout.readline().rstrip("\n") if ready else None

    def tool_env(self, lock_dir, base=None):
        """The environment for a tool under test: a private folder for the
        library's request lock, so that tests running at once do not queue
        behind each other's requests (see docs/simulator.md)."""
        os.makedirs(lock_dir, mode=0o700, exist_ok=True)
        os.chmod(lock_dir, 0o700)
        env = dict(os.environ if base is None else base)
        env["XDG_RUNTIME_DIR"] = lock_dir
        return env

    def stop(self, timeout=30):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process = None
