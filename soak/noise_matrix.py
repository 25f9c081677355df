#!/usr/bin/env python3
"""Noisy-line matrix: counts the false successes of the buslink program and
of the Python package against vantik-sim with seeded line faults.

Each run gets a fresh folder, seeded random images (a register file at 0x48,
a 24C02 at 0x50, a 24C64 at 0x51), its own emulator and one job of JOBS at
one level of LEVELS, round-robin over both. A client call that exits 0 (or
returns without raising) over wrong bytes is a FALSE SUCCESS; a call that outlives
--timeout is a hang. Both are listed with the emulator's and the client's
command lines and the line that runs it again alone (--run), and the run's
folder is kept.

  soak/noise_matrix.py --build build --runs 288 --jobs 6 --seed 1
"""

import argparse
import collections
import concurrent.futures
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Noise levels: share of corrupted bytes (dropped: half of it), paced line or not.
LEVELS = [(rate, paced) for paced in (False, True) for rate in (0.005, 0.01, 0.02, 0.03)]

PY_CALLS = 12  # Python calls per run
EE64_READ, EE64_WRITE = 2048, 512  # the 24C64 ranges read and written


# ---------------------------------------------------------------- one run


class Run:
    """One emulator in one folder, and the client calls made against it."""

    def __init__(self, args, index, seed, rate, paced):
        self.args, self.index, self.seed, self.rate, self.paced = args, index, seed, rate, paced
        self.rng = random.Random(seed)
        self.dir = tempfile.mkdtemp(prefix="noise-%04d-" % index)
        self.link = os.path.join(self.dir, "link")
        self.images = {"regs": self.rng.randbytes(256), "ee02": self.rng.randbytes(256),
                       "ee64": self.rng.randbytes(8192)}
        self.expected = dict(self.images)  # what the saved images must hold (None: not known)
        for name, data in self.images.items():
            self.write_file(name + ".bin", data)
            self.write_file(name + ".orig", data)
        self.calls = []  # (verdict, what differed, client argv)
        self.saved = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_file(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read_file(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    # ------------------------------------------------ the emulator

    def sim_argv(self):
        a = self.args
        argv = [os.path.join(a.build, "vantiksim", "vantik-sim"), "--regs", "0x48:" + self.path("regs.bin"),
                "--eeprom", "0x50:24c02:" + self.path("ee02.bin"), "--eeprom", "0x51:24c64:" + self.path("ee64.bin"),
                "--link", self.link, "--corrupt", str(self.rate), "--drop", str(self.rate / 2), "--seed", str(self.seed)]
        return argv + ([] if self.paced else ["--no-pace"]) + (["--trace"] if self.args.trace else [])

    def start_sim(self):
        out = open(self.path("sim.out"), "wb")
        # Standard input stays an open pipe: the emulator ignores end of input.
        self.sim = subprocess.Popen(self.sim_argv(), stdin=subprocess.PIPE, stdout=out,
                                    stderr=open(self.path("sim.err"), "wb"), start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if b"\n" in self.read_file("sim.out") and os.path.exists(self.link):
                return
            if self.sim.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError("vantik-sim did not start: " + self.read_file("sim.err").decode(errors="replace"))

    def stop_sim(self):
        """SIGTERM, so that the images are saved; returns them ({} when not saved)."""
        if self.saved is None:
            self.sim.send_signal(signal.SIGTERM)
            try:
                rc = self.sim.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.sim.pid, signal.SIGKILL)
                self.sim.wait()
                rc = "killed"
            self.sim.stdin.close()
            self.sim_rc = rc
            self.saved = {n: self.read_file(n + ".bin") for n in self.images} if rc == 0 else {}
        return self.saved

    # ------------------------------------------------ clients

    def client(self, argv, env=None):
        """Runs a client; returns (exit status, standard output), status None on a hang."""
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=env, start_new_session=True)
        try:
            out, err = p.communicate(timeout=self.args.timeout)
            rc = p.returncode
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, err = p.communicate()
            rc = None
        with open(self.path("client.err"), "ab") as f:
            f.write(b"$ " + " ".join(argv).encode() + b"\n" + err)
        return rc, out.decode(errors="replace")

    def cli(self, mode, *words):
        argv = [os.path.join(self.args.build, "tools", "buslink"), "--port", self.link, "--json"]
        argv += (["--tick-paced"] if mode == "tick" else []) + list(words)
        rc, out = self.client(argv)
        return argv, rc, out

    def judge(self, argv, rc, out, check):
        """Records one call: check(doc) says what differs ("" when right) for an exit 0."""
        if rc is None:
            self.calls.append(("hang", "", argv))
        elif rc != 0:
            self.calls.append(("exit %d" % rc, "", argv))
        else:
            try:
                wrong = check(json.loads(out))
            except (OSError, ValueError, KeyError, TypeError, IndexError) as e:
                wrong = "unreadable output (%s): %.200s" % (e, out)
            self.calls.append(("FALSE", wrong, argv) if wrong else ("ok", "", argv))
        return rc


def differs(got, want):
    """"" when equal, else what differs (offsets from the start of want)."""
    got, want = bytes(got), bytes(want)
    if got == want:
        return ""
    bad = [i for i in range(min(len(got), len(want))) if got[i] != want[i]]
    where = "0x%x..0x%x, the first 0x%02x for 0x%02x" % (bad[0], bad[-1], got[bad[0]], want[bad[0]]) if bad else "-"
    return "%d bytes for %d, %d differ at %s" % (len(got), len(want), len(bad), where)


# ---------------------------------------------------------------- the jobs


def job_dump(run, mode):
    run.judge(*run.cli(mode, "dump", "0x48"), lambda d: differs(d["data"], run.images["regs"]))


def job_get(run, mode):
    for _ in range(4):
        reg, n = run.rng.randrange(256), run.rng.randint(1, 8)
        want = (run.images["regs"] * 2)[reg:reg + n]
        if run.judge(*run.cli(mode, "get", "0x48", hex(reg), str(n)), lambda d: differs(d["data"], want)) is None:
            return


def job_transfer(run, mode):
    for _ in range(3):
        reg, n = run.rng.randrange(256), run.rng.randint(1, 32)
        want = (run.images["regs"] * 2)[reg:reg + n]
        argv = run.cli(mode, "-y", "transfer", "w1@0x48", hex(reg), "r%d" % n)
        if run.judge(*argv, lambda d: differs(d["messages"][-1]["data"], want)) is None:
            return


def job_ee_read(chip, device, address, length):
    def job(run, mode):
        offset = run.rng.randrange(0, len(run.images[chip]) - length + 1)
        want = run.images[chip][offset:offset + length]
        argv = run.cli(mode, "eeprom", "read", run.path("out.bin"), "--device", device, address,
                       "--offset", str(offset), "--len", str(length), "-y")
        run.judge(*argv, lambda d: differs(run.read_file("out.bin"), want))
    return job


def job_ee_write(chip, device, address, length):
    def job(run, mode):
        offset = run.rng.randrange(0, len(run.images[chip]) - length + 1)
        data = run.rng.randbytes(length)
        run.write_file("in.bin", data)
        want = run.images[chip][:offset] + data + run.images[chip][offset + length:]
        call = run.cli(mode, "eeprom", "write", run.path("in.bin"), "--device", device, address,
                       "--offset", str(offset), "-y")
        run.expected[chip] = None  # judged here; a failed write leaves it partly written
        saved = run.stop_sim().get(chip)
        wrong = differs(saved, want) if saved is not None else "image not saved"
        run.judge(*call, lambda d: wrong and "wrote 0x%x..0x%x; %s" % (offset, offset + length - 1, wrong))
    return job


def job_ee02_verify(run, mode):
    at = run.rng.randrange(256)
    bad = bytearray(run.images["ee02"])
    bad[at] ^= 1 << run.rng.randrange(8)
    run.write_file("bad.bin", bad)

    argv, rc, out = run.cli(mode, "eeprom", "verify", run.path("bad.bin"), "--device", "24c02", "0x50")
    if rc == 0:
        run.calls.append(("FALSE", "verify of a file differing at 0x%x passed" % at, argv))
    elif rc == 1:  # the right answer, if it names the one byte
        ranges = json.loads(out).get("differing_ranges")
        right = ranges == [{"offset": at, "length": 1}]
        run.calls.append(("ok", "", argv) if right else ("misreport", "names %s, not 0x%x" % (ranges, at), argv))
    else:
        run.judge(argv, rc, out, None)
    if rc is not None:
        run.judge(*run.cli(mode, "eeprom", "verify", run.path("ee02.orig"), "--device", "24c02", "0x50"),
                  lambda d: "" if d.get("verified") else "exit 0 without verified")


def job_python(run, mode):
    """A series of register reads through buslink.Bus in a child process (one Bus per process)."""
    ops = []
    for _ in range(PY_CALLS):
        kind, reg, n = run.rng.choice(("wr", "w+r")), run.rng.randrange(256), run.rng.randint(1, 32)
        ops.append("%s:%d:%d" % (kind, reg, n))
    argv = [sys.executable, os.path.abspath(__file__), "--py-client", run.link, mode, ",".join(ops)]
    env = dict(os.environ, BUSLINK_LIBRARY=os.path.join(run.args.build, "buslink", "libbuslink.so.2"),
               PYTHONPATH=run.args.pythonpath)
    rc, out = run.client(argv, env)
    lines = out.splitlines()
    for op, line in zip(ops, lines):
        _, reg, n = op.split(":")
        word, _, rest = line.partition(" ")
        if word == "ok":
            wrong = differs(bytes.fromhex(rest), (run.images["regs"] * 2)[int(reg):int(reg) + int(n)])
            run.calls.append(("FALSE", op + ": " + wrong, argv) if wrong else ("ok", "", argv))
        else:
            run.calls.append((rest, "", argv))
    if rc is None:
        run.calls.append(("hang", "", argv))
    elif rc != 0:
        run.calls.append(("exit %d" % rc, "", argv))
    elif len(lines) != len(ops):
        run.calls.append(("error", "%d lines for %d calls" % (len(lines), len(ops)), argv))


def py_client(link, mode, ops):
    """The child: prints one line per call, "ok HEX" or "raise NAME".

    After a failure it opens the link afresh, as an application would (a
    link that the library gave up on refuses every later call)."""
    import buslink
    bus = None
    for op in ops.split(","):
        kind, reg, n = op.split(":")
        try:
            if bus is None:
                try:
                    bus = buslink.Bus(link, wire_speed=(mode == "wire"))
                except buslink.BusError as e:
                    print("raise %s (open)" % e.name, flush=True)
                    continue
            if kind == "wr":
                data = bus.write_read(0x48, bytes([int(reg)]), int(n))
            else:  # the pointer set by a write, then a plain read from it
                bus.write(0x48, bytes([int(reg)]))
                data = bus.read(0x48, int(n))
            print("ok " + data.hex(), flush=True)
        except buslink.BusError as e:
            print("raise " + e.name, flush=True)
            bus.close()
            bus = None


CLI_JOBS = {
    "dump": job_dump,
    "get": job_get,
    "transfer": job_transfer,
    "ee02-read": job_ee_read("ee02", "24c02", "0x50", 256),
    "ee02-write": job_ee_write("ee02", "24c02", "0x50", 256),
    "ee02-verify": job_ee02_verify,
    "ee64-read": job_ee_read("ee64", "24c64", "0x51", EE64_READ),
    "ee64-write": job_ee_write("ee64", "24c64", "0x51", EE64_WRITE),
    "python": job_python,
}
JOBS = [(name, mode) for name in CLI_JOBS for mode in ("wire", "tick")]


# ---------------------------------------------------------------- the matrix


def level_name(level):
    rate, paced = level
    return "%g%% %s" % (rate * 100, "paced" if paced else "unpaced")


def run_one(args, index):
    cell = index % (len(JOBS) * len(LEVELS))
    (name, mode), level = JOBS[cell % len(JOBS)], LEVELS[cell // len(JOBS) % len(LEVELS)]
    run = Run(args, index, args.seed + index, *level)
    started = time.monotonic()
    try:
        run.start_sim()
        CLI_JOBS[name](run, mode)
        saved = run.stop_sim()
        stray = [n for n, want in run.expected.items() if want is not None and saved.get(n, want) != want]
        if run.sim_rc != 0:
            run.calls.append(("sim exit %s" % run.sim_rc, "", []))
        if stray:  # a chip changed that the job did not write, or not as reported
            run.calls.append(("STRAY", "saved image differs: " + ", ".join(stray), []))
    except Exception as e:  # noqa: BLE001 - a broken run is reported, not fatal
        run.calls.append(("error", str(e), []))
        if getattr(run, "sim", None) and run.sim.poll() is None:
            run.stop_sim()
    keep = any(is_finding(v) for v, _, _ in run.calls)
    if not keep:
        shutil.rmtree(run.dir, ignore_errors=True)
    return {"index": index, "seed": run.seed, "job": "%s/%s" % (name, mode), "level": level_name(level),
            "calls": run.calls, "sim": run.sim_argv(), "dir": run.dir if keep else None,
            "seconds": time.monotonic() - started}


class Tally:
    def __init__(self):
        self.runs, self.calls, self.ok, self.false, self.hangs = 0, 0, 0, 0, 0
        self.failed = collections.Counter()

    def add(self, result):
        self.runs += 1
        for verdict, _, _ in result["calls"]:
            self.calls += 1
            if verdict == "ok":
                self.ok += 1
            elif verdict in ("FALSE", "STRAY"):
                self.false += 1
            elif verdict == "hang":
                self.hangs += 1
            else:
                self.failed[verdict.replace("exit ", "")] += 1

    def row(self, label):
        failed = " ".join("%s:%d" % kv for kv in sorted(self.failed.items())) or "-"
        return "%-34s %5d %6d %6d %6d %6d  %s" % (label, self.runs, self.calls, self.ok, self.false, self.hangs, failed)


HEADER = "%-34s %5s %6s %6s %6s %6s  %s" % ("job / level", "runs", "calls", "ok", "FALSE", "hangs",
                                           "reported failures (exit status or code: count)")


def summary(args, results, wall):
    lines = ["noise matrix: %s; build %s; %d runs, %d in parallel, base seed %d, timeout %d s; wall %.0f s"
             % (args.label or version(args), args.build, len(results), args.jobs, args.seed, args.timeout, wall),
             "ok: exit 0 (returned) with the right bytes; FALSE: exit 0 (returned) over wrong bytes, or a chip "
             "changed that should not have", ""]
    groups = [("per job and level", lambda r: (r["job"], r["level"])), ("per job", lambda r: r["job"]),
              ("per level", lambda r: r["level"]), ("all", lambda r: "all")]
    for title, key in groups:
        tallies = collections.OrderedDict()
        for r in sorted(results, key=lambda r: (JOBS.index(tuple(r["job"].split("/"))),
                                                 [level_name(lv) for lv in LEVELS].index(r["level"]))):
            tallies.setdefault(key(r), Tally()).add(r)
        lines += [title + ":", HEADER]
        lines += [t.row(" ".join(k) if isinstance(k, tuple) else k) for k, t in tallies.items()] + [""]
    findings = [(r, c) for r in results for c in r["calls"] if is_finding(c[0])]
    lines.append("findings (%d):" % len(findings))
    for r, (verdict, what, argv) in findings:
        lines.append("%s run %d seed %d %s %s: %s\n  sim:    %s\n  client: %s\n  kept:   %s\n  again:  %s"
                     % (verdict, r["index"], r["seed"], r["job"], r["level"], what or "-", " ".join(r["sim"]),
                        " ".join(argv) or "-", r["dir"], again(args, r["index"])))
    return "\n".join(lines) + "\n"


def again(args, index):
    """The command line that runs one run of the matrix again, alone."""
    words = [sys.executable, os.path.abspath(__file__), "--build", args.build, "--pythonpath", args.pythonpath,
             "--seed", str(args.seed), "--timeout", str(args.timeout), "--run", str(index)]
    return " ".join(words + (["--only", args.only] if args.only else []) + (["--quick"] if args.quick else []))


def is_finding(verdict):
    return verdict in ("FALSE", "STRAY", "hang", "misreport", "error") or verdict.startswith("sim exit")


def version(args):
    try:
        return subprocess.run([os.path.join(args.build, "tools", "buslink"), "--version"], capture_output=True,
                              text=True, timeout=10).stdout.strip()
    except OSError as e:
        return str(e)


def main():
    global JOBS, LEVELS
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build", help="build folder with vantiksim/, tools/, buslink/ (default build)")
    p.add_argument("--runs", type=int, default=len(JOBS) * len(LEVELS),
                   help="runs in all (default %d: each job at each level once)" % (len(JOBS) * len(LEVELS)))
    p.add_argument("--run", type=int, action="append", help="only run number N of the matrix (repeatable)")
    p.add_argument("--jobs", type=int, default=6, help="runs in parallel (default 6)")
    p.add_argument("--seed", type=int, default=1, help="base seed: run i uses seed+i (default 1)")
    p.add_argument("--timeout", type=int, default=300, help="seconds a client call may take (default 300)")
    p.add_argument("--quick", action="store_true", help="smoke run: every job once, unpaced at 1%%")
    p.add_argument("--only", help="only the jobs whose name contains this (e.g. python/wire, ee02)")
    p.add_argument("--pythonpath", default=os.path.join(HERE, "..", "python"), help="the Python package's folder")
    p.add_argument("--summary", help="also write the summary to this file")
    p.add_argument("--label", help="first words of the summary (default: buslink --version)")
    p.add_argument("--trace", action="store_true", help="the emulator's decoded traffic into each run's sim.err")
    p.add_argument("--py-client", nargs=3, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.py_client:
        return py_client(*args.py_client)
    args.build, args.pythonpath = os.path.abspath(args.build), os.path.abspath(args.pythonpath)
    if args.only:
        JOBS = [j for j in JOBS if args.only in "%s/%s" % j]
    if args.quick:
        LEVELS, args.runs = [(0.01, False)], len(JOBS)
    started, results = time.monotonic(), []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        indices = args.run or range(args.runs)
        for f in concurrent.futures.as_completed([pool.submit(run_one, args, i) for i in indices]):
            r = f.result()
            results.append(r)
            verdicts = " ".join(v for v, _, _ in r["calls"])
            print("[%d/%d] run %d seed %d %s %s: %s (%.1f s)" % (len(results), len(indices), r["index"], r["seed"],
                  r["job"], r["level"], verdicts, r["seconds"]), flush=True)
    text = summary(args, results, time.monotonic() - started)
    print("\n" + text, end="")
    if args.summary:
        with open(args.summary, "w") as f:
            f.write(text)
    return 1 if any(c[0] in ("FALSE", "STRAY", "hang") for r in results for c in r["calls"]) else 0


if __name__ == "__main__":
    sys.exit(main())
