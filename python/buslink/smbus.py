"""SMBus with the interface of smbus2's SMBus, on a Vantik adapter.

Same method names, parameters, return types and exceptions (OSError with an
errno: ENXIO when the address is not acknowledged), so that a device driver
written for smbus2 runs when handed this object. Addresses are 7-bit.

What the adapter cannot do is refused, never faked: Packet Error Checking
(setting ``pec``), ten-bit addresses and the i2c_msg flags of protocol
mangling (see i2c_msg). ``force`` is accepted and has no effect: no kernel
driver claims addresses on this bus.
"""

import ctypes
import errno

from . import _native as native
from .bus import Bus
from .msg import I2C_M_RD, I2C_M_RECV_LEN, i2c_msg

try:
    from enum import IntFlag
except ImportError:  # pragma: no cover
    IntFlag = int

I2C_SMBUS_BLOCK_MAX = 32


class I2cFunc(IntFlag):
    """The functionality flags of smbus2 (Linux's I2C_FUNC_...), for SMBus.funcs."""

    I2C = 0x00000001
    ADDR_10BIT = 0x00000002
    PROTOCOL_MANGLING = 0x00000004
    SMBUS_PEC = 0x00000008
    NOSTART = 0x00000010
    SLAVE = 0x00000020
    SMBUS_BLOCK_PROC_CALL = 0x00008000
    SMBUS_QUICK = 0x00010000
    SMBUS_READ_BYTE = 0x00020000
    SMBUS_WRITE_BYTE = 0x00040000
    SMBUS_READ_BYTE_DATA = 0x00080000
    SMBUS_WRITE_BYTE_DATA = 0x00100000
    SMBUS_READ_WORD_DATA = 0x00200000
    SMBUS_WRITE_WORD_DATA = 0x00400000
    SMBUS_PROC_CALL = 0x00800000
    SMBUS_READ_BLOCK_DATA = 0x01000000
    SMBUS_WRITE_BLOCK_DATA = 0x02000000
    SMBUS_READ_I2C_BLOCK = 0x04000000
    SMBUS_WRITE_I2C_BLOCK = 0x08000000
    SMBUS_HOST_NOTIFY = 0x10000000
    SMBUS_BYTE = 0x00060000
    SMBUS_BYTE_DATA = 0x00180000
    SMBUS_WORD_DATA = 0x00600000
    SMBUS_BLOCK_DATA = 0x03000000
    SMBUS_I2C_BLOCK = 0x0C000000
    SMBUS_EMUL = 0x0EFF0008


# What this adapter does: plain I2C, every SMBus transfer but PEC and host
# notify, and the slave side.
_FUNCS = (I2cFunc.I2C | I2cFunc.SLAVE | I2cFunc.SMBUS_QUICK | I2cFunc.SMBUS_BYTE | I2cFunc.SMBUS_BYTE_DATA
          | I2cFunc.SMBUS_WORD_DATA | I2cFunc.SMBUS_PROC_CALL | I2cFunc.SMBUS_BLOCK_DATA
          | I2cFunc.SMBUS_BLOCK_PROC_CALL | I2cFunc.SMBUS_I2C_BLOCK)


def _word(data):
    return data[0] | data[1] << 8


def _check_block(data):
    data = list(data)
    if len(data) > I2C_SMBUS_BLOCK_MAX:
        raise ValueError("Data length cannot exceed %d bytes" % I2C_SMBUS_BLOCK_MAX)
    return data


class SMBus:
    """An SMBus on the Vantik adapter at bus (a COM number, a device path, or a
    network port such as "rfc2217://HOST:PORT"; see buslink.Bus).

    SMBus(bus) opens the adapter (waiting for its handshake); options of
    buslink.Bus may follow as keywords (bitrate, bus_timeout_ms, timeout, ...).
    SMBus() opens nothing until open(bus).
    """

    def __init__(self, bus=None, force=False, **options):
        if "verify_reads" in options:
            raise TypeError("SMBus reads once, as smbus2 does; verify_reads is an option of buslink.Bus")
        self._bus = None
        self._options = options
        self.force = force
        self.address = None
        self.funcs = I2cFunc(0)
        if bus is not None:
            self.open(bus)

    # ------------------------------------------------------------ life

    def open(self, bus):
        """Opens the adapter at bus: a COM number 1..9, a device path or a network port."""
        self.close()
        self._bus = Bus(bus, **self._options)
        self.funcs = _FUNCS

    def close(self):
        """Closes the adapter's link."""
        if self._bus is not None:
            self._bus.close()
            self._bus = None
            self.funcs = I2cFunc(0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def fd(self):
        """None: the adapter is not a file of the system."""
        return None

    @property
    def bus(self):
        """The buslink.Bus this SMBus runs on (None when closed)."""
        return self._bus

    def _get_pec(self):
        return 0

    def enable_pec(self, enable=True):
        """Refused when enable: the adapter does no Packet Error Checking."""
        if enable:
            raise OSError(errno.EOPNOTSUPP, "the Vantik adapter does no SMBus Packet Error Checking")

    pec = property(_get_pec, enable_pec)

    def _open_bus(self):
        if self._bus is None:
            raise OSError(errno.EBADF, "the SMBus is not open: SMBus(bus) or open(bus) first")
        return self._bus

    def _run(self, what, i2c_addr, *messages):
        self.address = i2c_addr
        self._open_bus().run(messages, action="%s at 0x%02x" % (what, i2c_addr))

    def _write(self, what, i2c_addr, data):
        self._run(what, i2c_addr, i2c_msg.write(i2c_addr, data))

    def _write_read(self, what, i2c_addr, data, length):
        read = i2c_msg.read(i2c_addr, length)
        self._run(what, i2c_addr, i2c_msg.write(i2c_addr, data), read)
        return list(read)

    def _write_block_read(self, what, i2c_addr, data):
        # The first byte read counts the bytes after it.
        read = i2c_msg.read(i2c_addr, 256)  # room for any count, checked below
        read.flags = I2C_M_RD | I2C_M_RECV_LEN
        self._run(what, i2c_addr, i2c_msg.write(i2c_addr, data), read)
        block = list(read)
        if not block or block[0] > I2C_SMBUS_BLOCK_MAX or len(block) != block[0] + 1:
            raise OSError(errno.EPROTO, "%s at 0x%02x: the device sent a bad block count" % (what, i2c_addr))
        return block[1:]

    # ------------------------------------------------------------ SMBus transfers

    def write_quick(self, i2c_addr, force=None):
        """Quick command: the address with the write bit and a stop, no data."""
        self._write("write_quick", i2c_addr, b"")

    def read_byte(self, i2c_addr, force=None):
        """Reads one byte (no register). Returns int."""
        read = i2c_msg.read(i2c_addr, 1)
        self._run("read_byte", i2c_addr, read)
        return list(read)[0]

    def write_byte(self, i2c_addr, value, force=None):
        """Writes one byte (no register)."""
        self._write("write_byte", i2c_addr, [value])

    def read_byte_data(self, i2c_addr, register, force=None):
        """Reads the byte at register. Returns int."""
        return self._write_read("read_byte_data", i2c_addr, [register], 1)[0]

    def write_byte_data(self, i2c_addr, register, value, force=None):
        """Writes value to register."""
        self._write("write_byte_data", i2c_addr, [register, value])

    def read_word_data(self, i2c_addr, register, force=None):
        """Reads the 16-bit word at register, low byte first. Returns int."""
        return _word(self._write_read("read_word_data", i2c_addr, [register], 2))

    def write_word_data(self, i2c_addr, register, value, force=None):
        """Writes the 16-bit value to register, low byte first."""
        self._write("write_word_data", i2c_addr, [register, value & 0xFF, value >> 8 & 0xFF])

    def process_call(self, i2c_addr, register, value, force=None):
        """Writes a word to register and reads a word back. Returns int."""
        return _word(self._write_read("process_call", i2c_addr, [register, value & 0xFF, value >> 8 & 0xFF], 2))

    def read_block_data(self, i2c_addr, register, force=None):
        """SMBus block read: the device sends a count, then that many bytes (at most 32). Returns list."""
        return self._write_block_read("read_block_data", i2c_addr, [register])

    def write_block_data(self, i2c_addr, register, data, force=None):
        """SMBus block write: register, a count, then the data (at most 32 bytes)."""
        data = _check_block(data)
        self._write("write_block_data", i2c_addr, [register, len(data)] + data)

    def block_process_call(self, i2c_addr, register, data, force=None):
        """Writes a block to register and reads a block back. Returns list.

        Refused (OSError EOPNOTSUPP) for more than 10 bytes: the adapter joins
        a write to a counted read only in one command of at most 12 bytes.
        """
        data = _check_block(data)
        if len(data) + 2 > 12:
            raise OSError(errno.EOPNOTSUPP, "block_process_call at 0x%02x: the adapter takes at most 10 data bytes "
                          "here" % i2c_addr)
        return self._write_block_read("block_process_call", i2c_addr, [register, len(data)] + data)

    def read_i2c_block_data(self, i2c_addr, register, length, force=None):
        """Reads length (at most 32) bytes from register on. Returns list."""
        if length > I2C_SMBUS_BLOCK_MAX:
            raise ValueError("Desired block length over %d bytes" % I2C_SMBUS_BLOCK_MAX)
        return self._write_read("read_i2c_block_data", i2c_addr, [register], length)

    def write_i2c_block_data(self, i2c_addr, register, data, force=None):
        """Writes data (at most 32 bytes) from register on."""
        data = _check_block(data)
        self._write("write_i2c_block_data", i2c_addr, [register] + data)

    def i2c_rdwr(self, *i2c_msgs):
        """Combined transaction: the messages joined by repeated starts, the last with a stop.

        Read messages are filled in (``list(msg)``). Any length, split as the
        adapter needs; see i2c_msg for the flags it refuses.
        """
        self._open_bus().run(i2c_msgs)


__all__ = ["I2cFunc", "SMBus", "i2c_msg"]
