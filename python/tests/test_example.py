"""The README's Python example, as written, against the emulator."""

import os
import subprocess
import sys

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "sensor_eeprom.py")


def test_the_readme_example_runs(sim_factory):
    sim = sim_factory("--regs", "0x48", "--eeprom", "0x50:24c02")
    assert sim.control("reg 0x48 0x00 0x34 0x12").startswith("ok")
    run = subprocess.run([sys.executable, EXAMPLE, sim.device], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["sensor register 0: 0x1234", "EEPROM programmed and verified"]
    assert sim.memory(0x50)[:32] == bytes(range(32))
