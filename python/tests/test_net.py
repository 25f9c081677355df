"""The package on network ports: ser2net in front of the emulator."""

import pytest

from buslink import Bus, SMBus

from conftest import free_tcp_port

DEV = 0x48  # a register file


def test_smbus_on_an_rfc2217_port(sim_factory, ser2net_factory):
    sim = sim_factory("--regs", "0x48")
    server = ser2net_factory(sim.device)
    with SMBus(server.rfc2217_url) as bus:
        data = [0xFF, 0x00, 0xFF, 0xFF, 0x13, 0x11, 0xFF, 0x0D]  # IAC, and the flow-control characters
        bus.write_i2c_block_data(DEV, 0x40, data)
        assert bus.read_i2c_block_data(DEV, 0x40, len(data)) == data
        bus.write_byte_data(DEV, 0x10, 0xAB)
        assert bus.read_byte_data(DEV, 0x10) == 0xAB
    registers = sim.memory(DEV)
    assert (registers[0x10], list(registers[0x40:0x48])) == (0xAB, data)


def test_bus_on_a_raw_tcp_port(sim_factory, ser2net_factory):
    sim = sim_factory("--regs", "0x48")
    server = ser2net_factory(sim.device)
    with Bus(server.tcp_url) as bus:
        bus.write(DEV, [0x20, 1, 2, 3])
        assert bus.write_read(DEV, [0x20], 3) == bytes([1, 2, 3])


@pytest.mark.parametrize("scheme", ["tcp", "rfc2217"])
def test_a_refused_connection_raises_file_not_found_with_the_reason(scheme):
    port = "%s://127.0.0.1:%d" % (scheme, free_tcp_port())
    with pytest.raises(FileNotFoundError, match="Connection refused"):
        Bus(port)
