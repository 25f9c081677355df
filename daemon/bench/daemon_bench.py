#!/usr/bin/env python3
"""What buslinkd saves: one-shot `buslink get` and SMBus.read_byte_data,
through the daemon and direct, against the emulator paced at the line's
speed (19200 bit/s, as a real adapter). Prints medians of wall time.

    python3 daemon/bench/daemon_bench.py BUILD_DIR [--runs N] [--calls N]

BUILD_DIR is a build tree (a Release one for figures worth quoting).
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def median_ms(samples):
    return statistics.median(samples) * 1000


def one_shots(program, port, runs, env):
    times = []
    for _ in range(runs):
        began = time.perf_counter()
        r = subprocess.run([program, "--port", port, "get", "0x48", "0x00"], capture_output=True, text=True, env=env)
        times.append(time.perf_counter() - began)
        if r.returncode != 0:
            sys.exit("buslink get failed: %s" % r.stderr)
    return median_ms(times)


def read_byte_data(smbus_class, port, calls, access):
    times = []
    with smbus_class(port, access=access) as bus:
        bus.read_byte_data(0x48, 0)  # the first call after the open is not counted
        for _ in range(calls):
            began = time.perf_counter()
            bus.read_byte_data(0x48, 0)
            times.append(time.perf_counter() - began)
    return median_ms(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=5, help="one-shot programs of each kind (default 5)")
    parser.add_argument("--calls", type=int, default=200, help="read_byte_data calls of each kind (default 200)")
    args = parser.parse_args()
    build = args.build.resolve()
    os.environ["BUSLINK_LIBRARY"] = str(build / "buslink" / "libbuslink.so")
    sys.path.insert(0, str(ROOT / "python"))
    from buslink import SMBus

    program = str(build / "tools" / "buslink")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="buslinkd-bench."))
    runtime = tmp / "runtime"
    (runtime / "buslink").mkdir(parents=True)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime))
    os.environ["XDG_RUNTIME_DIR"] = str(runtime)
    tty = str(tmp / "tty")
    sim = subprocess.Popen([str(build / "vantiksim" / "vantik-sim"), "--regs", "0x48", "--link", tty],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    device = sim.stdout.readline().strip()
    daemon = None
    try:
        direct_get = one_shots(program, tty, args.runs, env)
        direct_call = read_byte_data(SMBus, tty, args.calls, "direct")
        sock = runtime / "buslink" / (os.path.basename(os.path.realpath(device)) + ".sock")
        daemon = subprocess.Popen([str(build / "daemon" / "buslinkd"), "--port", tty, "--socket", str(sock),
                                   "--foreground"], stderr=subprocess.DEVNULL)
        while not sock.exists():
            time.sleep(0.05)
        daemon_get = one_shots(program, tty, args.runs * 4, env)  # found through the port's name
        daemon_call = read_byte_data(SMBus, tty, args.calls, None)
    finally:
        if daemon is not None:
            daemon.terminate()
            daemon.wait(10)
        sim.terminate()
        sim.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)
    print("%-34s %10s %10s %8s" % ("median wall time", "direct", "daemon", "ratio"))
    print("%-34s %8.1f ms %7.1f ms %7.2fx" % ("buslink get (one program)", direct_get, daemon_get,
                                              daemon_get / direct_get))
    print("%-34s %8.2f ms %7.2f ms %7.2fx" % ("SMBus.read_byte_data (one call)", direct_call, daemon_call,
                                              daemon_call / direct_call))


if __name__ == "__main__":
    main()
