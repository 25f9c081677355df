"""buslinkd against the emulator: clients of every kind sharing it, and the
ways a client, the adapter or the daemon itself can go wrong."""

import os
import pathlib
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python", "tests"))
from conftest import Ser2net, Sim  # noqa: E402

import buslink  # noqa: E402
from buslink.msg import i2c_msg  # noqa: E402

BUSLINKD = os.environ.get("BUSLINKD", "buslinkd")
CLIENT = os.environ.get("DAEMON_CLIENT", "daemon_client")
PROGRAM = os.environ.get("BUSLINK_PROGRAM", "buslink")
PY_CLIENT = os.path.join(os.path.dirname(__file__), "client.py")
SIM_ARGS = ["--eeprom", "0x50:24c64", "--regs", "0x48", "--write-cycle", "0"]
EEPROM = 0x50
REGS = 0x48


class Daemon:
    """buslinkd in the foreground, its standard error collected."""

    def __init__(self, port, sock, *args, env=None, wait=True):
        self.sock = sock
        self.proc = subprocess.Popen([BUSLINKD, "--port", port, "--socket", sock, "--foreground", *args],
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if wait:
            self.wait_for("serving")

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))

    def wait_for(self, text, seconds=15):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if any(text in line for line in self.lines):
                return
            if self.proc.poll() is not None:
                self.reader.join(2)
                break
            time.sleep(0.02)
        raise AssertionError("buslinkd did not say %r: %s" % (text, self.lines))

    def log(self):
        return "\n".join(self.lines)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(15)
        self.reader.join(2)
        return self.proc.returncode


@pytest.fixture
def setup():
    """An emulator behind a link, and a daemon serving it at a socket of the test's own."""
    # In /tmp itself, so that other users can reach the socket.
    tmp_path = pathlib.Path(tempfile.mkdtemp(prefix="buslinkd-test."))
    os.chmod(tmp_path, 0o755)
    started = []

    def start_sim(*extra):
        sim = Sim([*SIM_ARGS, "--link", str(tmp_path / "tty"), *extra])
        started.append(sim)
        return sim

    def start_daemon(*args, port=None, **kw):
        d = Daemon(port or str(tmp_path / "tty"), str(tmp_path / "d.sock"), *args, **kw)
        started.append(d)
        return d

    yield tmp_path, start_sim, start_daemon
    for thing in reversed(started):
        thing.stop()
    shutil.rmtree(tmp_path, ignore_errors=True)


def unix(d):
    return "unix:" + d.sock


def frame(kind, tag, payload=b""):
    body = bytes([kind]) + struct.pack("<I", tag) + payload
    return struct.pack("<I", len(body)) + body


def receive_frame(s):
    head = s.recv(4, socket.MSG_WAITALL)
    if len(head) < 4:
        return None
    (n,) = struct.unpack("<I", head)
    return s.recv(n, socket.MSG_WAITALL)


def run_cli_client(sock, first, count, seed, failures):
    """One CLI client: set and get of its own registers, one program each."""
    rnd = random.Random(seed)
    model = {}
    for i in range(count):
        reg = first + rnd.randrange(16)
        if reg not in model or rnd.randrange(2) == 0:
            model[reg] = rnd.randrange(256)
            args = ["set", "0x48", hex(reg), hex(model[reg])]
            want = ""
        else:
            args = ["get", "0x48", hex(reg)]
            want = "0x%02x" % model[reg]
        r = subprocess.run([PROGRAM, "--port", "unix:" + sock, *args], capture_output=True, text=True, timeout=60)
        if r.returncode != 0 or r.stdout.strip() != want:
            failures.append("cli %s: %d %r %r" % (args, r.returncode, r.stdout, r.stderr))
            return
    return model


def test_clients_of_every_kind_share_one_daemon_and_the_image_holds_what_each_wrote(setup):
    # Eight clients: three C and three Python ones of 1000 transfers each,
    # and two CLI ones of 100 programs each (a program a transfer: 1000 of
    # them would take a minute of process starts).
    tmp, start_sim, start_daemon = setup
    sim = start_sim()
    d = start_daemon()
    region = 1024
    procs = []
    for k in range(6):
        program = [CLIENT] if k < 3 else [sys.executable, PY_CLIENT]
        procs.append(subprocess.Popen([*program, unix(d), str(k * region), str(region), "1000", str(k + 1)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    failures = []
    models = [None, None]

    def cli(k):
        models[k] = run_cli_client(d.sock, 16 * k, 100, 100 + k, failures)

    threads = [threading.Thread(target=cli, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    results = [p.communicate(timeout=240) for p in procs]
    for t in threads:
        t.join(240)
    for p, (out, err) in zip(procs, results):
        assert p.returncode == 0, err
    assert failures == []
    image = sim.memory(EEPROM)
    for k, (out, _) in enumerate(results):
        assert image[k * region:(k + 1) * region].hex() == out.strip(), "region %d" % k
    regs = sim.memory(REGS)
    for model in models:
        for reg, value in model.items():
            assert regs[reg] == value
    assert "connected: pid" in d.log() and "1004 transfers, 0 failed" in d.log()


@pytest.mark.parametrize("scheme", ["tcp", "rfc2217"])
def test_the_daemon_serves_an_adapter_behind_ser2net_to_those_who_open_its_url(setup, scheme):
    tmp, start_sim, start_daemon = setup
    sim = start_sim()
    server = Ser2net(sim.device)
    url = getattr(server, scheme + "_url")
    runtime = tmp / "runtime"
    (runtime / "buslink").mkdir(parents=True)
    d = Daemon(url, str(runtime / "buslink" / (url.split("/")[-1] + ".sock")))
    try:
        # No device file to take a group from: the socket is its user's own.
        assert os.stat(d.sock).st_mode & 0o777 == 0o600
        # A page with IAC bytes and the flow-control characters, which the
        # network port escapes on the way.
        page = bytes([0xFF, 0x00, 0xFF, 0xFF, 0x11, 0x13, 0x0D, 0xFF] * 4)
        os.environ["XDG_RUNTIME_DIR"] = str(runtime)
        with buslink.Bus(url) as bus:
            assert bus.access == "daemon"
            bus.write(EEPROM, [0x01, 0x00, *page])
            got = bus.transfer(i2c_msg.write(EEPROM, [0x01, 0x00]), i2c_msg.read(EEPROM, 64))[0]
        assert sim.memory(EEPROM)[0x100:0x120] == page
        assert got == sim.memory(EEPROM)[0x100:0x140]
        assert d.stop() == 0
        assert "serving %s at" % url in d.log()
    finally:
        os.environ.pop("XDG_RUNTIME_DIR", None)
        d.stop()
        server.stop()


def test_the_library_finds_the_daemon_of_a_port_and_a_direct_open_names_it(setup):
    tmp, start_sim, start_daemon = setup
    sim = start_sim()
    runtime = tmp / "runtime"
    (runtime / "buslink").mkdir(parents=True)
    name = os.path.basename(os.path.realpath(sim.device))
    sock = runtime / "buslink" / (name + ".sock")
    d = Daemon(str(tmp / "tty"), str(sock))
    try:
        os.environ["XDG_RUNTIME_DIR"] = str(runtime)
        with buslink.Bus(str(tmp / "tty")) as bus:
            assert bus.access == "daemon"
            bus.write(REGS, [0x05, 0x77])
            assert bus.transfer(i2c_msg.write(REGS, [0x05]), i2c_msg.read(REGS, 1))[0] == b"\x77"
        with pytest.raises(OSError) as direct:
            buslink.Bus(str(tmp / "tty"), access="direct")
        assert "buslinkd" in str(direct.value)
        env = dict(os.environ)
        status = subprocess.run([PROGRAM, "--port", str(tmp / "tty"), "status"], capture_output=True, text=True,
                                env=env, timeout=60)
        assert status.returncode == 0, status.stderr
        assert "through the daemon" in status.stdout
    finally:
        os.environ.pop("XDG_RUNTIME_DIR", None)
        d.stop()
    # With no daemon the same name opens the device directly.
    with buslink.Bus(str(tmp / "tty")) as bus:
        assert bus.access == "direct"
    with pytest.raises(OSError) as none:
        buslink.Bus(str(tmp / "tty"), access="daemon")
    assert "no buslinkd" in str(none.value)


def test_a_client_killed_mid_transfer_costs_only_its_own_transfer(setup):
    tmp, start_sim, start_daemon = setup
    sim = start_sim()
    d = start_daemon()
    code = ("import buslink, sys\n"
            "bus = buslink.Bus(sys.argv[1])\n"
            "print('open', flush=True)\n"
            "bus.transfer(buslink.i2c_msg.write(0x50, [0, 0]), buslink.i2c_msg.read(0x50, 4096))\n")
    victim = subprocess.Popen([sys.executable, "-c", code, unix(d)], stdout=subprocess.PIPE, text=True)
    assert victim.stdout.readline().strip() == "open"
    assert sim.control("stall 800").startswith("ok")  # its read cannot end before the kill
    time.sleep(0.3)
    victim.kill()
    victim.wait()
    with buslink.Bus(unix(d)) as bus:
        bus.write(REGS, [0x10, 0xA5])
        assert bus.transfer(i2c_msg.write(REGS, [0x10]), i2c_msg.read(REGS, 1))[0] == b"\xa5"
    assert d.proc.poll() is None


def test_the_adapter_vanishing_gives_clear_errors_and_its_return_is_served(setup):
    tmp, start_sim, start_daemon = setup
    sim = start_sim()
    d = start_daemon()
    with buslink.Bus(unix(d)) as bus:
        bus.write(REGS, [0x20, 0x11])
        # Ended so that it takes its link along: a link left behind by a
        # killed emulator may point at a pty that another test's emulator
        # has since been given, and the new emulator would rightly refuse it.
        sim.proc.terminate()
        sim.proc.wait()
        began = time.monotonic()
        with pytest.raises(OSError) as gone:
            bus.write(REGS, [0x20, 0x12])
        assert gone.value.name == "I2C_NOT_RESPONDING"
        # Meanwhile every call fails at once, never hangs.
        with pytest.raises(OSError) as meanwhile:
            bus.write(REGS, [0x20, 0x13])
        assert meanwhile.value.name == "I2C_NOT_RESPONDING"
        assert time.monotonic() - began < 15
        start_sim()
        d.wait_for("back", 20)
        bus.write(REGS, [0x21, 0x5A])
        assert bus.transfer(i2c_msg.write(REGS, [0x21]), i2c_msg.read(REGS, 1))[0] == b"\x5a"


@pytest.mark.parametrize("what, data", [
    ("garbage", b"\x07\x00\x00\x00GARBAGE!"),
    ("unknown kind", frame(0x42, 9)),
    ("oversized length", struct.pack("<I", 0x7FFFFFFF) + b"\x02"),
    ("count beyond the bound", frame(2, 5, struct.pack("<iI", -1, 4097))),
    ("write longer than it says", frame(2, 6, struct.pack("<iI", -1, 1) + struct.pack("<HBI", 0, 0x90, 50) + b"x")),
])
def test_a_malformed_request_gets_an_error_and_a_disconnect_and_others_go_on(setup, what, data):
    tmp, start_sim, start_daemon = setup
    start_sim()
    d = start_daemon()
    with buslink.Bus(unix(d)) as other:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(d.sock)
        s.sendall(data)
        reply = receive_frame(s)
        assert reply is not None and reply[0] == 0xFF, what
        assert s.recv(1) == b""  # disconnected
        s.close()
        other.write(REGS, [0x30, 0x42])
        assert other.transfer(i2c_msg.write(REGS, [0x30]), i2c_msg.read(REGS, 1))[0] == b"\x42"
    assert "refused" in d.log()


def test_the_slave_side_belongs_to_one_client_at_a_time(setup):
    tmp, start_sim, start_daemon = setup
    sim = start_sim()
    d = start_daemon()
    with buslink.Bus(unix(d)) as holder, buslink.Bus(unix(d)) as other:
        holder.set_own_address(0x30)
        for call in (lambda: other.set_own_address(0x31), lambda: other.slave_wait(timeout=0.1)):
            with pytest.raises(OSError) as held:
                call()
            assert held.value.name == "I2C_ERR_OP_IN_PROGRESS"
        assert sim.control("write 0x30 0x01 0x02").startswith("ok")
        event = holder.slave_wait(timeout=5)
        assert event is not None and event.data == b"\x01\x02"
        assert holder.slave_wait(timeout=0.2) is None
        # The others' master transfers go on meanwhile.
        other.write(REGS, [0x50, 0x33])
    # Its holder gone, the slave side is free for the next.
    with buslink.Bus(unix(d)) as next_one:
        next_one.set_own_address(0x31)


def test_clients_beyond_the_bound_are_refused_with_a_reason(setup):
    tmp, start_sim, start_daemon = setup
    start_sim()
    d = start_daemon("--max-clients", "2")
    with buslink.Bus(unix(d)), buslink.Bus(unix(d)) as second:
        with pytest.raises(OSError) as third:
            buslink.Bus(unix(d))
        assert "too many clients" in str(third.value)
        second.write(REGS, [0x60, 0x01])


def test_requests_sent_at_once_are_all_answered_in_order(setup):
    # More than a client's queue holds, in one write: the rest wait in the
    # daemon's buffer and are taken as the queue empties.
    tmp, start_sim, start_daemon = setup
    start_sim()
    d = start_daemon()
    read = struct.pack("<iI", -1, 2) + struct.pack("<HBI", 0, 0x90, 1) + b"\x00" + struct.pack("<HBI", 1, 0x90, 1)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(d.sock)
    s.sendall(b"".join(frame(2 if tag % 2 else 1, tag, read if tag % 2 else b"\x01\x00") for tag in range(1, 31)))
    tags = []
    for _ in range(30):
        reply = receive_frame(s)
        assert reply is not None
        tags.append(struct.unpack("<I", reply[1:5])[0])
        assert struct.unpack("<I", reply[5:9])[0] == 0  # BUS_OK
    assert tags == list(range(1, 31))
    s.close()


def test_a_transfer_that_times_out_leaves_the_next_ones_right(setup):
    tmp, start_sim, start_daemon = setup
    sim = start_sim()
    d = start_daemon()
    image = sim.memory(EEPROM)
    with buslink.Bus(unix(d)) as a, buslink.Bus(unix(d)) as b:
        assert sim.control("stall 400").startswith("ok")  # the read's answer comes late
        with pytest.raises(OSError) as late:
            a.transfer(i2c_msg.write(EEPROM, [0, 0]), i2c_msg.read(EEPROM, 4096), timeout=0.05)
        assert late.value.name == "BUS_ERR_TIMEOUT"
        # Its late outcome at the daemon goes to nobody.
        b.write(REGS, [0x70, 0x5C])
        assert b.transfer(i2c_msg.write(REGS, [0x70]), i2c_msg.read(REGS, 1))[0] == b"\x5c"
        assert a.transfer(i2c_msg.write(EEPROM, [0, 0x40]), i2c_msg.read(EEPROM, 64))[0] == image[0x40:0x80]


def test_a_user_outside_the_device_group_is_refused_and_one_inside_is_served(setup):
    if os.geteuid() != 0:
        pytest.skip("needs root to run clients as a throwaway user and group")
    tmp, start_sim, start_daemon = setup
    sim = start_sim()
    uid, gid = 64411, 64412  # a user and group that exist nowhere else
    os.chown(sim.device, 0, gid)
    os.chmod(sim.device, 0o660)
    d = start_daemon()
    st = os.stat(d.sock)
    assert (st.st_gid, st.st_mode & 0o777) == (gid, 0o660)
    base = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid]
    get = [PROGRAM, "--port", unix(d), "get", "0x48", "0x00"]
    outside = subprocess.run([*base, "--clear-groups", *get], capture_output=True, text=True, timeout=60)
    assert outside.returncode != 0
    assert "permission" in outside.stderr.lower(), outside.stderr
    inside = subprocess.run([*base, "--groups=%d" % gid, *get], capture_output=True, text=True, timeout=60)
    assert inside.returncode == 0, inside.stderr
    assert "uid %d, gid %d" % (uid, uid) in d.log()


def test_the_socket_is_taken_over_after_a_crash_and_never_from_a_live_daemon_or_through_a_link(setup):
    tmp, start_sim, start_daemon = setup
    start_sim()
    first = start_daemon()
    second = Daemon(str(tmp / "tty"), first.sock, wait=False)
    second.proc.wait(30)
    assert second.stop() == 1
    assert "another daemon answers" in second.log()
    first.stop(signal.SIGKILL)
    assert os.path.exists(first.sock)  # left behind by the crash
    third = start_daemon()
    with buslink.Bus(unix(third)) as bus:
        bus.write(REGS, [0x40, 0x01])
    third.stop()
    assert not os.path.exists(third.sock)
    # A link planted where the socket goes is neither followed nor removed.
    target = tmp / "victim"
    target.write_text("keep")
    os.symlink(target, third.sock)
    planted = Daemon(str(tmp / "tty"), third.sock, wait=False)
    planted.proc.wait(30)
    planted.stop()
    assert planted.proc.returncode == 1
    assert "symbolic link" in planted.log()
    assert os.path.islink(third.sock) and target.read_text() == "keep"


def test_sigterm_during_a_transfer_finishes_it_and_removes_the_socket(setup):
    tmp, start_sim, start_daemon = setup
    sim = start_sim()
    d = start_daemon()
    with buslink.Bus(unix(d)) as bus:
        image = sim.memory(EEPROM)
        result = {}

        def long_read():
            try:
                result["data"] = bus.transfer(i2c_msg.write(EEPROM, [0, 0]), i2c_msg.read(EEPROM, 4096))[0]
            except OSError as e:
                result["error"] = e

        t = threading.Thread(target=long_read)
        assert sim.control("stall 800").startswith("ok")  # the read cannot end before the signal
        t.start()
        time.sleep(0.3)
        d.proc.send_signal(signal.SIGTERM)
        t.join(60)
        assert result.get("data") == image[:4096], result.get("error")
    assert d.stop() == 0
    assert not os.path.exists(d.sock)
    assert "signal 15, stopping" in d.log()
