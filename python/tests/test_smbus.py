"""buslink.SMBus with smbus2's interface, against the emulator's register file."""

import errno

import pytest

import buslink
from buslink import SMBus, i2c_msg

DEV = 0x48  # a register file: 256 registers behind an 8-bit register pointer


@pytest.fixture
def sim(sim_factory):
    return sim_factory("--regs", "0x48")


@pytest.fixture
def bus(sim):
    with SMBus(sim.device) as smbus:
        yield smbus


def test_byte_word_and_block_transfers(bus, sim):
    bus.write_byte_data(DEV, 0x10, 0xAB)
    assert bus.read_byte_data(DEV, 0x10) == 0xAB
    bus.write_word_data(DEV, 0x20, 0x1234)
    assert bus.read_word_data(DEV, 0x20) == 0x1234
    bus.write_i2c_block_data(DEV, 0x30, list(range(1, 33)))
    assert bus.read_i2c_block_data(DEV, 0x30, 32) == list(range(1, 33))
    registers = sim.memory(DEV)
    assert (registers[0x10], registers[0x20:0x22], registers[0x30:0x50]) == (0xAB, b"\x34\x12", bytes(range(1, 33)))

    bus.write_byte(DEV, 0x31)  # the pointer only
    assert bus.read_byte(DEV) == 2
    bus.write_quick(DEV)

    # A sensor's reading changes between two samples.
    assert sim.control("reg 0x48 0x00 0x19 0x80").startswith("ok")
    assert bus.read_word_data(DEV, 0x00) == 0x8019
    assert sim.control("reg 0x48 0x00 0x1a").startswith("ok")
    assert bus.read_word_data(DEV, 0x00) == 0x801A


def test_block_calls_with_a_count(bus, sim):
    assert sim.control("reg 0x48 0x60 3 9 8 7").startswith("ok")
    assert bus.read_block_data(DEV, 0x60) == [9, 8, 7]
    bus.write_block_data(DEV, 0x70, [5, 6])
    assert sim.memory(DEV)[0x70:0x73] == bytes([2, 5, 6])
    # A word written at 0x80, the word after it read back.
    assert sim.control("reg 0x48 0x82 0xef 0xbe").startswith("ok")
    assert bus.process_call(DEV, 0x80, 0x1234) == 0xBEEF
    assert sim.memory(DEV)[0x80:0x82] == b"\x34\x12"
    # Writes count 1 and a byte at 0x90 and 0x91, then reads the block at 0x92.
    assert sim.control("reg 0x48 0x92 2 0xaa 0xbb").startswith("ok")
    assert bus.block_process_call(DEV, 0x90, [1]) == [0xAA, 0xBB]
    assert sim.control("reg 0x48 0xa0 40").startswith("ok")  # more than a block holds
    with pytest.raises(OSError) as e:
        bus.read_block_data(DEV, 0xA0)
    assert e.value.errno == errno.EPROTO


def test_i2c_rdwr(bus):
    bus.i2c_rdwr(i2c_msg.write(DEV, [0x50, 0xDE, 0xAD]))
    write, read = i2c_msg.write(DEV, [0x50]), i2c_msg.read(DEV, 2)
    bus.i2c_rdwr(write, read)
    assert list(read) == [0xDE, 0xAD] and bytes(read) == b"\xde\xad" and len(read) == 2
    assert repr(read) == "i2c_msg(72,1,b'\\xde\\xad')"
    # Longer than one step of the library: split and continued, one message all the same.
    bus.i2c_rdwr(i2c_msg.write(DEV, [0x00] + list(range(200))))
    write, read = i2c_msg.write(DEV, [0x00]), i2c_msg.read(DEV, 200)
    bus.i2c_rdwr(write, read)
    assert list(read) == list(range(200))


def test_an_absent_address_is_enxio(bus):
    for call in (lambda: bus.read_byte_data(0x10, 0), lambda: bus.write_quick(0x10),
                 lambda: bus.i2c_rdwr(i2c_msg.read(0x10, 1))):
        with pytest.raises(OSError) as e:
            call()
        assert e.value.errno == errno.ENXIO
        assert isinstance(e.value, buslink.BusError) and e.value.code == 0x115


def test_what_the_adapter_cannot_do_is_refused(bus):
    assert bus.pec == 0
    with pytest.raises(OSError) as e:
        bus.pec = 1
    assert e.value.errno == errno.EOPNOTSUPP
    ten_bit = i2c_msg.read(DEV, 1)
    ten_bit.flags |= 0x0010
    for msg in (ten_bit, i2c_msg.read(DEV, 0)):
        with pytest.raises(OSError) as e:
            bus.i2c_rdwr(msg)
        assert e.value.errno == errno.EOPNOTSUPP
    with pytest.raises(OSError) as e:
        bus.block_process_call(DEV, 0, list(range(11)))
    assert e.value.errno == errno.EOPNOTSUPP
    with pytest.raises(ValueError):
        bus.read_i2c_block_data(DEV, 0, 33)
    with pytest.raises(ValueError):
        bus.write_i2c_block_data(DEV, 0, list(range(33)))
    assert buslink.I2cFunc.SMBUS_PEC not in bus.funcs and buslink.I2cFunc.SMBUS_READ_BYTE_DATA in bus.funcs


def test_open_and_close(sim):
    bus = SMBus()
    with pytest.raises(OSError) as e:
        bus.read_byte(DEV)
    assert e.value.errno == errno.EBADF
    bus.open(sim.device)
    assert bus.read_byte_data(DEV, 0) == 0
    bus.close()
    bus.close()
    assert bus.funcs == 0
