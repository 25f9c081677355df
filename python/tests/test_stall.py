"""buslink.Bus against an adapter whose firmware hangs for a while.

The emulator's stall command lands during the open, a run of EEPROM page
writes, a long EEPROM read or a long multi-message transfer, in both receive
modes. Whatever happens, the call ends: with the right bytes or with a
BusError, never with wrong bytes. A 3 s stall is survived, at worst after one
retry on a new link; and after any stall the emulator serves a new Bus.
"""

import itertools
import os
import random
import subprocess
import threading
import time

import pytest

import buslink
from conftest import Sim

CHIP = 0x50  # the emulator's 24C64
CHIP_SIZE = 8192
PAGE = 32
OPEN_READ_SIZE = 256
WRITE_SIZE = 512  # 16 page writes
READ_SIZE = 2048  # one write_read
TRANSFER_READS = 8  # reads of 256 bytes after the address write, in one transfer

# Wide limits: the library gives up 10 s into an open and 9 s after a frame
# that got no answer; the slowest case, a 20 s stall and the new link
# after it, takes about 25 s.
BOUND_S = 120
STALL_DELAY_S = 0.2  # from the operation's start to the stall: well inside the shortest operation (about 0.6 s)
SETTLE_S = 0.5  # after a stall has ended, before the next open


class PacedSim(Sim):
    """The emulator with its line paced at 19200 bit/s: at wire speed a call
    would otherwise be over before the stall could land in it."""

    def __init__(self, args):
        binary = os.environ.get("VANTIK_SIM", "vantik-sim")
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1)
        self.device = self.proc.stdout.readline().strip()
        if not self.device.startswith("/dev/"):
            self.stop()
            raise RuntimeError("vantik-sim did not start: %r" % self.device)


# Each operation sets started once it is under way; the stall follows
# STALL_DELAY_S later. The open's stall is sent before the open.
def open_and_read(bus, data, started):
    return bus.write_read(CHIP, [0, 0], OPEN_READ_SIZE)


def write_pages(bus, data, started):
    for at in range(0, len(data), PAGE):
        bus.write(CHIP, [at >> 8, at & 0xFF, *data[at:at + PAGE]])
        started.set()


def long_read(bus, data, started):
    started.set()
    return bus.write_read(CHIP, [0, 0], READ_SIZE)


def long_transfer(bus, data, started):
    started.set()
    reads = [buslink.i2c_msg.read(CHIP, 256) for _ in range(TRANSFER_READS)]
    return b"".join(bus.transfer(buslink.i2c_msg.write(CHIP, [0, 0]), *reads))


# phase: (operation, the bytes it reads or writes)
PHASES = {
    "open": (open_and_read, OPEN_READ_SIZE),
    "write": (write_pages, WRITE_SIZE),
    "read": (long_read, READ_SIZE),
    "transfer": (long_transfer, 256 * TRANSFER_READS),
}
CASES = list(itertools.product(PHASES, [3000, 20000], [True, False]))


def case_id(case):
    phase, stall_ms, wire_speed = case
    return "%s-%ds-%s" % (phase, stall_ms // 1000, "wire" if wire_speed else "tick")


def bounded(fn):
    """fn() on a thread of its own, so that a hang cannot hold the test; its
    result or exception, or a failure when it is still running after BOUND_S."""
    outcome = {}

    def run():
        try:
            outcome["value"] = fn()
        except BaseException as error:  # handed over to the test's thread
            outcome["error"] = error

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(BOUND_S)
    if worker.is_alive():
        pytest.fail("still running after %d s: a hang" % BOUND_S)
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def log_tail(path, lines=40):
    try:
        with open(path, errors="replace") as f:
            return "\n--- last lines of %s ---\n%s" % (path, "".join(f.readlines()[-lines:]))
    except OSError:
        return ""


@pytest.fixture
def paced_sim():
    sims = []

    def start(*args):
        sims.append(PacedSim(list(args)))
        return sims[-1]

    yield start
    for sim in sims:
        sim.stop()


@pytest.mark.parametrize("phase, stall_ms, wire_speed", CASES, ids=[case_id(c) for c in CASES])
def test_a_stall_ends_in_right_bytes_or_an_error(phase, stall_ms, wire_speed, paced_sim, tmp_path):
    operation, size = PHASES[phase]
    rng = random.Random(case_id((phase, stall_ms, wire_speed)))
    image = rng.randbytes(CHIP_SIZE)
    data = rng.randbytes(size) if phase == "write" else None
    (tmp_path / "chip.bin").write_bytes(image)
    sim = paced_sim("--write-cycle", "0", "--eeprom", "0x%02x:24c64:%s" % (CHIP, tmp_path / "chip.bin"))
    expected = data if phase == "write" else image[:size]

    def attempt(log, started):
        """The operation on a new link: ("ok", what it read) or ("error", its BusError)."""
        try:
            with buslink.Bus(sim.device, wire_speed=wire_speed, log=str(tmp_path / log), log_level=3) as bus:
                return "ok", operation(bus, data, started)
        except buslink.BusError as error:
            return "error", error
        finally:
            started.set()  # a failure before the stall still lets the stall go

    def check(got, log):
        if phase == "write":  # what the chip holds now
            got = sim.memory(CHIP)[:size]
        assert got == expected, "wrong bytes without an error" + log_tail(tmp_path / log)

    def case():
        stall = {}
        started = threading.Event()

        def send_stall():
            started.wait()
            if phase != "open":
                time.sleep(STALL_DELAY_S)
            stall["at"] = time.monotonic()
            stall["answer"] = sim.control("stall %d" % stall_ms)

        sender = threading.Thread(target=send_stall)
        if phase == "open":
            started.set()
            send_stall()
        else:
            sender.start()
        outcome, got = attempt("stalled.log", started)
        ended = time.monotonic()
        if phase != "open":
            sender.join()
        assert stall["answer"].startswith("ok"), stall["answer"]
        assert ended > stall["at"], "the operation (%s %s) ended before the stall began" % (outcome, got)
        stall_over = stall["at"] + stall_ms / 1000 + SETTLE_S
        print("%s: %s %s" % (case_id((phase, stall_ms, wire_speed)), outcome, got if outcome == "error" else ""))

        if outcome == "ok":
            check(got, "stalled.log")
        elif stall_ms <= 3000:
            # A short stall is survived, at worst after a retry on a new link.
            time.sleep(max(0.0, stall_over - time.monotonic()))
            outcome, got = attempt("retry.log", started)
            assert outcome == "ok", "the retry after a %d ms stall failed: %s%s" % (stall_ms, got,
                                                                                  log_tail(tmp_path / "retry.log"))
            check(got, "retry.log")

        # Once the stall is over, the emulator serves a new link.
        time.sleep(max(0.0, stall_over - time.monotonic()))
        with buslink.Bus(sim.device, wire_speed=wire_speed, log=str(tmp_path / "after.log"), log_level=3) as bus:
            assert bus.write_read(CHIP, [0, 0], 64) == sim.memory(CHIP)[:64]

    bounded(case)
