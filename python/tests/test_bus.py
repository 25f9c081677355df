"""buslink.Bus against the adapter emulator."""

import errno
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import buslink

EEPROM = 0x57  # the emulator's 24C02
OWN = 0x42     # the adapter's own address in these tests


@pytest.fixture
def sim(sim_factory):
    return sim_factory("--write-cycle", "0", "--eeprom", "0x57:24c02")


def test_writes_and_reads_an_eeprom(sim):
    with buslink.Bus(sim.device) as bus:
        assert bus.firmware == 200
        bus.write(EEPROM, [0x10] + list(range(8)))
        assert bus.write_read(EEPROM, [0x10], 8) == bytes(range(8))
        assert sim.memory(0x57)[0x10:0x18] == bytes(range(8))
        bus.write(EEPROM, [0x00])  # the address pointer to 0, then a long read across many frames
        assert bus.read(EEPROM, 256) == sim.memory(0x57)
        first, second = bus.transfer(buslink.i2c_msg.write(EEPROM, [0x12]), buslink.i2c_msg.read(EEPROM, 2),
                                     buslink.i2c_msg.read(EEPROM, 3))
        assert (first, second) == (bytes([2, 3]), bytes([4, 5, 6]))
    assert bus.closed
    bus.close()  # closing again does nothing


def test_tick_paced_on_request(sim):
    with buslink.Bus(sim.device, wire_speed=False) as bus:
        bus.write(EEPROM, [0x20, 7, 8, 9])
        assert bus.write_read(EEPROM, [0x20], 3) == bytes([7, 8, 9])


def test_failures_carry_the_code_and_its_text(sim):
    with buslink.Bus(sim.device, timeout=5) as bus:
        with pytest.raises(buslink.BusError) as e:
            bus.read(0x10, 1)
        assert isinstance(e.value, OSError)
        assert (e.value.errno, e.value.code, e.value.name) == (errno.ENXIO, 0x115, "I2C_SLAVE_NACK")
        assert e.value.text == "Slave Not Aknowledging"
        assert "read from 0x10" in str(e.value) and "check the address" in str(e.value)

        assert sim.control("fault bus-error").startswith("ok")
        with pytest.raises(buslink.BusError) as e:
            bus.write(EEPROM, [0])
        assert (e.value.errno, e.value.name) == (errno.EIO, "I2C_BUS_ERROR")
        bus.write(EEPROM, [0])  # and on it goes

        # A pointer write whose 0x00 the line loses, unseen by its sum: the
        # adapter reports no byte written, and the call fails.
        assert sim.control("drop-zero master-write").startswith("ok")
        with pytest.raises(buslink.BusError) as e:
            bus.write(EEPROM, [0x00])
        assert e.value.name == "I2C_ERR_NOT_ACCEPTED"

        with pytest.raises(ValueError):
            bus.read(0x80, 1)
        with pytest.raises(buslink.BusError) as e:
            bus.read(EEPROM, 0)
        assert e.value.name == "I2C_ERR_LENGTH"


def test_threads_and_handles_share_the_link(sim, sim_factory):
    """Four threads, each with a Bus of its own on the one link, each checking its own bytes."""
    errors = []

    def worker(n):
        try:
            with buslink.Bus(sim.device) as bus:
                for round_ in range(5):
                    data = bytes((n * 16 + round_ + i) & 0xFF for i in range(8))
                    bus.write(EEPROM, [0x40 + n * 8] + list(data))
                    assert bus.write_read(EEPROM, [0x40 + n * 8], 8) == data
        except Exception as e:  # reported below, with its thread
            errors.append((n, e))

    first = buslink.Bus(sim.device)
    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors
    assert first.read(EEPROM, 1)  # the first handle still holds the link

    other = sim_factory("--eeprom", "0x50:24c02")
    with pytest.raises(buslink.BusError) as e:
        buslink.Bus(other.device)
    assert e.value.name == "BUS_ERR_OTHER_PORT"
    first.close()
    with buslink.Bus(other.device) as bus:  # the link closed with its last handle
        assert bus.read(0x50, 1)


def test_ports_by_number_and_by_path(sim, monkeypatch, tmp_path):
    monkeypatch.setenv("BUSLINK_COM3", sim.device)
    for port in (3, "3", "COM3"):
        with buslink.Bus(port) as bus:
            assert bus.read(EEPROM, 1)
    with buslink.Bus(sim.device) as bus:  # a path opens as it is, whatever BUSLINK_COMn holds
        assert os.environ["BUSLINK_COM3"] == sim.device
        assert bus.read(EEPROM, 1)
    with pytest.raises(buslink.BusError) as e:
        buslink.Bus(12)
    assert e.value.name == "I2C_ERR_PORT"


def test_open_failures_raise_as_the_system_says(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        buslink.Bus("/dev/no-such-adapter")
    assert e.value.name == "BUS_ERR_PORT_MISSING" and e.value.errno == errno.ENOENT
    assert "/dev/no-such-adapter does not exist; serial ports here:" in str(e.value)
    plain = tmp_path / "image.bin"
    plain.write_bytes(b"data")
    with pytest.raises(buslink.BusError) as e:
        buslink.Bus(str(plain))
    assert e.value.name == "BUS_ERR_PORT_NOT_SERIAL" and e.value.errno == errno.ENOTTY
    assert "is not a serial port" in str(e.value)


def test_a_port_in_use_raises_ebusy(sim):
    holder = subprocess.Popen([sys.executable, "-c", "import fcntl, os, sys, time\n"
                               "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
                               "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                               "print('held', flush=True)\n"
                               "time.sleep(60)\n", sim.device], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        with pytest.raises(OSError) as e:
            buslink.Bus(sim.device)
        assert e.value.errno == errno.EBUSY and e.value.name == "BUS_ERR_PORT_BUSY"
        assert "is in use by another program (pid %d" % holder.pid in str(e.value)
    finally:
        holder.kill()
        holder.wait()


def test_ctrl_c_ends_an_open_on_a_silent_adapter(sim):
    """SIGINT during the open raises KeyboardInterrupt at once, not after the library's 10 s."""
    assert sim.control("silent on").startswith("ok")
    script = ("import sys, time, buslink\n"
              "print('opening', flush=True)\n"
              "try:\n"
              "    buslink.Bus(sys.argv[1])\n"
              "except KeyboardInterrupt:\n"
              "    print('interrupted', flush=True)\n")
    child = subprocess.Popen([sys.executable, "-c", script, sim.device], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "opening"
    time.sleep(1)
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    out, _ = child.communicate(timeout=30)
    took = time.monotonic() - sent
    print("KeyboardInterrupt %.3f s after SIGINT" % took)
    assert out.strip() == "interrupted"
    assert took < 5  # wide of the 0.2 s it takes, far below the open's 10 s


def test_line_stats_count_what_the_line_shows(sim_factory):
    clean = sim_factory("--write-cycle", "0", "--eeprom", "0x57:24c02")
    with buslink.Bus(clean.device) as bus:
        bus.write_read(EEPROM, [0], 64)
        stats = bus.line_stats()
    assert stats["frames_sent"] >= 2 and stats["bytes_sent"] > 0 and stats["bytes_received"] > 64
    assert (stats["checksum_errors"], stats["frames_resent"], stats["nacks_received"]) == (0, 0, 0)

    noisy = sim_factory("--corrupt", "0.01", "--seed", "5", "--eeprom", "0x57:24c02")
    totals = {}
    for _ in range(3):  # the noise may end a link: each one's counts add up, until one got through
        try:
            with buslink.Bus(noisy.device, timeout=30) as bus:
                try:
                    bus.write_read(EEPROM, [0], 256)
                    break
                finally:
                    for name, n in bus.line_stats().items():
                        totals[name] = totals.get(name, 0) + n
        except buslink.BusError:
            pass
    # Each garbled frame from the adapter was counted and answered with a NACK.
    assert totals["checksum_errors"] > 0 and totals["nacks_sent"] >= totals["checksum_errors"]


def test_serves_another_master(sim):
    with buslink.Bus(sim.device, own_address=OWN) as bus:
        assert sim.control("write 0x42 1 2 3").startswith("ok")
        event = bus.slave_wait(5)
        assert (event.kind, event.data) == ("write", b"\x01\x02\x03")

        sim.proc.stdin.write("read 0x42 4\n")  # answered once the read is served
        sim.proc.stdin.flush()
        assert bus.slave_wait(5).kind == "read"
        bus.slave_reply(b"abcd")
        assert sim.proc.stdout.readline().split() == ["ok", "61", "62", "63", "64"]
        assert bus.slave_wait(0.2) is None

        bus.set_own_address(0x43)
        assert sim.control("write 0x43 9").startswith("ok")
        assert bus.slave_wait(5).data == b"\x09"


def test_a_missing_library_is_named():
    env = dict(os.environ, BUSLINK_LIBRARY="/nonexistent/libbuslink.so.2")
    run = subprocess.run([sys.executable, "-c", "import buslink; buslink.Bus(1)"], env=env, capture_output=True,
                         text=True)
    assert run.returncode != 0
    assert "cannot load libbuslink.so.2" in run.stderr and "BUSLINK_LIBRARY" in run.stderr


def test_verify_reads_keeps_only_reads_that_agree(sim_factory):
    """On a noisy line each read is made until two agree; the bytes are the chip's."""
    noisy = sim_factory("--corrupt", "0.01", "--drop", "0.005", "--seed", "5", "--eeprom", "0x57:24c02")
    memory = noisy.memory(0x57)
    good = 0
    for _ in range(3):  # the noise may end a link; a new one goes on
        try:
            with buslink.Bus(noisy.device, timeout=30, verify_reads=True) as bus:
                assert bus.write_read(EEPROM, [0x00], 64) == memory[:64]
                first, = bus.transfer(buslink.i2c_msg.write(EEPROM, [0x80]), buslink.i2c_msg.read(EEPROM, 32))
                assert first == memory[0x80:0xA0]
                assert sum(bus.line_stats()[name] for name in ("checksum_errors", "frames_resent")) > 0
                good += 1
                break
        except (buslink.BusError, buslink.ReadsDisagreeError):
            pass
    assert good > 0


def test_verify_reads_names_bytes_that_change(sim_factory):
    """A register file read as bytes come moves its pointer on: no two reads agree, on a clean line."""
    regs = sim_factory("--regs", "0x48")
    assert regs.control("reg 0x48 0x00 " + " ".join("0x%02x" % n for n in range(1, 65))).startswith("ok")
    with buslink.Bus(regs.device, verify_reads=True) as bus:
        bus.write(0x48, [0x00])
        with pytest.raises(buslink.ReadsDisagreeError) as e:
            bus.read(0x48, 4)
        assert e.value.errno == errno.EIO
        assert e.value.line_errors == {"checksum_errors": 0, "frames_resent": 0}
        assert "read from 0x48: 6 reads all differ" in str(e.value) and "change between reads" in str(e.value)
        with pytest.raises(ValueError, match="a write that no read follows"):
            bus.transfer(buslink.i2c_msg.write(0x48, [0x00, 0x01]))
        bus.verify_reads = False
        bus.write(0x48, [0x00])
        assert bus.read(0x48, 4) == bytes([1, 2, 3, 4])  # read once
    with pytest.raises(TypeError, match="SMBus reads once"):
        buslink.SMBus(regs.device, verify_reads=True)
