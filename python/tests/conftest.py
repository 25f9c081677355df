"""The adapter emulator as a child process, for the package's tests."""

import os
import subprocess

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
