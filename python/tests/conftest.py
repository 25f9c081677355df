"""The adapter emulator as a child process, for the package's tests."""

import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest


class Sim:
    """vantik-sim running in the background, with its control input."""

    def __init__(self, args):
        binary = os.environ.get("VANTIK_SIM", "vantik-sim")
        self.proc = subprocess.Popen([binary, "--no-pace", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.device = self.proc.stdout.readline().strip()
        if not self.device.startswith("/dev/"):
            self.stop()
            raise RuntimeError("vantik-sim did not start: %r" % self.device)

    def control(self, line):
        """Sends one control line and returns the emulator's answer."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def memory(self, address):
        """An EEPROM's contents, from the dump command (7-bit address)."""
        answer = self.control("dump 0x%02x" % address)
        assert answer.startswith("ok"), answer
        return bytes.fromhex(answer.split(None, 1)[1].replace(" ", "")) if " " in answer else b""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


@pytest.fixture
def sim_factory():
    sims = []

    def start(*args):
        sim = Sim(list(args))
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


def free_tcp_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listening(port):
    # From the kernel's table: a test connection would make ser2net open the device.
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        return any(f[1] == want and f[3] == "0A" for f in (line.split() for line in table) if len(f) > 3)


class Ser2net:
    """ser2net in the foreground on 127.0.0.1 in front of a device: a raw port
    (tcp_url) and an RFC 2217 port (rfc2217_url), configured in a folder of its own."""

    def __init__(self, device):
        program = shutil.which("ser2net", path="/usr/sbin:/usr/bin:" + os.environ.get("PATH", ""))
        if program is None:
            pytest.skip("ser2net is not installed (scripts/setup.sh --tests installs it)")
        self.dir = tempfile.TemporaryDirectory(prefix="buslink_ser2net_")
        raw, telnet = free_tcp_port(), free_tcp_port()
        connector = "  connector: serialdev,%s,19200n81,local\n" % device
        config = os.path.join(self.dir.name, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("connection: &raw\n  accepter: tcp,127.0.0.1,%d\n%s" % (raw, connector))
            f.write("connection: &rfc2217\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n%s" % (telnet, connector))
        # Without the sanitizer runtime that a sanitized build preloads for the package.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        self.proc = subprocess.Popen([program, "-n", "-u", "-c", config, "-P", os.path.join(self.dir.name, "pid")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.tcp_url = "tcp://127.0.0.1:%d" % raw
        self.rfc2217_url = "rfc2217://127.0.0.1:%d" % telnet
        deadline = time.monotonic() + 10
        while not (_listening(raw) and _listening(telnet)):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("ser2net did not start")
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.dir.cleanup()


@pytest.fixture
def ser2net_factory():
    servers = []

    def start(device):
        server = Ser2net(device)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()
