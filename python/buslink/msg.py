"""i2c_msg: one message of a combined transaction, as in smbus2."""

import ctypes
import errno

from . import _native as native

# Flags of a message, the values of Linux's i2c_msg.
I2C_M_RD = 0x0001
I2C_M_TEN = 0x0010
I2C_M_RECV_LEN = 0x0400
I2C_M_NO_RD_ACK = 0x0800
I2C_M_IGNORE_NAK = 0x1000
I2C_M_REV_DIR_ADDR = 0x2000
I2C_M_NOSTART = 0x4000
I2C_M_STOP = 0x8000

# What the adapter cannot do, by flag.
_REFUSED_FLAGS = {
    I2C_M_TEN: "ten-bit addresses",
    I2C_M_NO_RD_ACK: "reads without acknowledge bits",
    I2C_M_IGNORE_NAK: "going on after a missing acknowledge",
    I2C_M_REV_DIR_ADDR: "a reversed read/write bit",
    I2C_M_NOSTART: "messages without a (repeated) start",
    I2C_M_STOP: "a stop inside a transaction",
}


class i2c_msg(ctypes.Structure):
    """One message: a start (or repeated start), the address, and bytes.

    Made with ``i2c_msg.write(address, buf)`` or ``i2c_msg.read(address,
    length)`` and run with ``SMBus.i2c_rdwr`` or ``Bus.transfer``; the data of
    a read is then ``bytes(msg)`` or ``list(msg)``. With the flag
    I2C_M_RECV_LEN a read takes the first byte as the count of the bytes that
    follow (an SMBus block read); ``len`` is then the room of the buffer and
    becomes the number of bytes read, the count included.

    Refused (OSError EOPNOTSUPP), because the adapter cannot do them: ten-bit
    addresses (I2C_M_TEN), I2C_M_NOSTART, I2C_M_STOP, I2C_M_IGNORE_NAK,
    I2C_M_NO_RD_ACK, I2C_M_REV_DIR_ADDR, and reads of 0 bytes.
    """

    _fields_ = [
        ("addr", ctypes.c_uint16),
        ("flags", ctypes.c_uint16),
        ("len", ctypes.c_uint16),
        ("buf", ctypes.POINTER(ctypes.c_char)),
    ]

    def __iter__(self):
        return iter(bytes(self))

    def __len__(self):
        return self.len

    def __bytes__(self):
        return ctypes.string_at(self.buf, self.len) if self.len else b""

    def __repr__(self):
        return "i2c_msg(%d,%d,%r)" % (self.addr, self.flags, bytes(self))

    def __str__(self):
        return repr(self)

    @staticmethod
    def read(address, length):
        """A read of length bytes from the 7-bit address."""
        buffer = ctypes.create_string_buffer(length)
        return i2c_msg(addr=address, flags=I2C_M_RD, len=length, buf=buffer)

    @staticmethod
    def write(address, buf):
        """A write of buf (bytes, a list of ints, or a str of 8-bit characters) to the 7-bit address."""
        if isinstance(buf, str):
            data = bytes(map(ord, buf))
        else:
            data = bytes(buf)
        buffer = ctypes.create_string_buffer(data, len(data))
        return i2c_msg(addr=address, flags=0, len=len(data), buf=buffer)


def address8(address):
    """The library's 8-bit form of a 7-bit address."""
    if not isinstance(address, int) or not 0 <= address <= 0x7F:
        raise ValueError("%r is not a 7-bit I2C address (0x00..0x7f)" % (address,))
    return address << 1


def to_bus_messages(messages):
    """The library's messages for i2c_msg objects; raises for what the adapter cannot do."""
    array = (native.BusMessage * len(messages))()
    for i, m in enumerate(messages):
        for flag, what in _REFUSED_FLAGS.items():
            if m.flags & flag:
                raise OSError(errno.EOPNOTSUPP, "message %d: the adapter cannot do %s (flag 0x%04x)" % (i + 1, what, flag))
        if m.flags & ~(I2C_M_RD | I2C_M_RECV_LEN):
            raise OSError(errno.EOPNOTSUPP, "message %d: unknown flags 0x%04x" % (i + 1, m.flags))
        if m.flags & I2C_M_RD and m.len == 0:
            raise OSError(errno.EOPNOTSUPP, "message %d: the adapter reads at least one byte" % (i + 1))
        array[i].Data = ctypes.cast(m.buf, ctypes.POINTER(ctypes.c_uint8)) if m.len else None
        array[i].Length = m.len
        array[i].Flags = (native.BUS_MSG_READ if m.flags & I2C_M_RD else 0) | (
            native.BUS_MSG_RECV_LEN if m.flags & I2C_M_RECV_LEN else 0
        )
        array[i].Address = address8(m.addr)
    return array
