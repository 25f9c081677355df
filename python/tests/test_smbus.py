"""buslink.SMBus with smbus2's interface, against the adapter emulator."""

import errno

import pytest

import buslink
from buslink import SMBus, i2c_msg

DEV = 0x57  # 7-bit; a 24C02 at 8-bit 0xAE: 256 bytes behind an 8-bit address pointer


@pytest.fixture
def sim(sim_factory):
    return sim_factory("--write-cycle", "0", "--eeprom", "0xAE:24c02")


@pytest.fixture
def bus(sim):
    with SMBus(sim.device) as smbus:
        yield smbus


def test_byte_word_and_block_transfers(bus, sim):
    bus.write_byte_data(DEV, 0x10, 0xAB)
    assert bus.read_byte_data(DEV, 0x10) == 0xAB
    bus.write_word_data(DEV, 0x20, 0x1234)
    assert bus.read_word_data(DEV, 0x20) == 0x1234
    bus.write_i2c_block_data(DEV, 0x30, [1, 2, 3, 4, 5, 6, 7, 8])
    assert bus.read_i2c_block_data(DEV, 0x30, 8) == [1, 2, 3, 4, 5, 6, 7, 8]
    memory = sim.memory(0xAE)
    assert (memory[0x10], memory[0x20:0x22], memory[0x30:0x38]) == (0xAB, b"\x34\x12", bytes(range(1, 9)))

    bus.write_byte(DEV, 0x31)  # the pointer only
    assert bus.read_byte(DEV) == 2
    bus.write_quick(DEV)

    bus.write_i2c_block_data(DEV, 0x40, [3, 9, 8, 7])  # a count, then the block
    assert bus.read_block_data(DEV, 0x40) == [9, 8, 7]
    bus.write_block_data(DEV, 0x48, [5, 6])
    assert sim.memory(0xAE)[0x48:0x4B] == bytes([2, 5, 6])


def test_i2c_rdwr(bus):
    bus.i2c_rdwr(i2c_msg.write(DEV, [0x50, 0xDE, 0xAD]))
    write, read = i2c_msg.write(DEV, [0x50]), i2c_msg.read(DEV, 2)
    bus.i2c_rdwr(write, read)
    assert list(read) == [0xDE, 0xAD] and bytes(read) == b"\xde\xad" and len(read) == 2
    assert repr(read) == "i2c_msg(87,1,b'\\xde\\xad')"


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
    assert bus.read_byte_data(DEV, 0) == 0xFF
    bus.close()
    bus.close()
    assert bus.funcs == 0
