"""Bus: the library's blocking calls (bus.h) for scripts."""

import collections
import ctypes
import errno
import os

from . import _native as native
from .msg import address8, i2c_msg, to_bus_messages

SlaveEvent = collections.namedtuple("SlaveEvent", "kind data info")
SlaveEvent.__doc__ = """What another master did to the adapter as a slave.

kind: "write" (it wrote data to the adapter; info is the adapter's information
byte of the message) or "read" (it reads: answer with Bus.slave_reply within
2 s; data is b"").
"""


# Reads of one block with verify_reads before its copies count as
# disagreeing, as in the buslink program.
MAX_READS = 6


class ReadsDisagreeError(OSError):
    """verify_reads read a block MAX_READS times and no two copies agreed.

    An OSError with errno EIO. ``line_errors`` holds the checksum errors and
    frames resent that the line counted meanwhile: none means the device's
    bytes change between reads, which reading again cannot settle.
    """

    def __init__(self, action, line_errors):
        self.line_errors = line_errors
        if any(line_errors.values()):
            why = "the line is too noisy (%d checksum errors, %d frames resent); check the cable" % (
                line_errors["checksum_errors"], line_errors["frames_resent"])
        else:
            why = ("the line counted no errors, so the device's bytes change between reads (a reading, a counter), "
                   "which verify_reads cannot settle")
        super().__init__(errno.EIO, "%s: %d reads all differ, so none can be trusted: %s" % (action, MAX_READS, why))


def _ms(seconds):
    """A timeout in seconds as the library's milliseconds; None is the call's default."""
    if seconds is None:
        return native.BUS_TIMEOUT_DEFAULT
    if seconds < 0:
        raise ValueError("timeout must be 0 or more seconds, or None")
    return min(int(seconds * 1000), 0x7FFFFFFF)


def _snake(name):
    """"ChecksumErrors" as "checksum_errors"."""
    return "".join("_" + c.lower() if c.isupper() and i else c.lower() for i, c in enumerate(name))


def _buffer(data):
    data = bytes(data)
    return (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0")), len(data)


class Bus:
    """An open link to a Vantik adapter.

    port: named as everywhere in the library (BusResolvePort): a COM number
    1..9 as n or "COMn" (the device in BUSLINK_COMn, else /dev/ttyS<n-1>), a
    path ("/dev/ttyUSB0"), a name under /dev ("ttyUSB0"), or a serial port
    that a server such as ser2net offers on the network, "tcp://HOST:PORT"
    (raw) or "rfc2217://HOST:PORT" (Telnet COM port control; neither has
    authentication or encryption), as the buslink program's --port. Opening
    waits for the adapter's handshake.

    Options: bitrate 1 or 2; bus_timeout_ms, the adapter's bus timeout; log, a
    diagnostic log file, with log_level 1..4; own_address, the adapter's own
    7-bit slave address; general_call, receive general-call messages as
    slave; wire_speed (default True): bytes are taken as they arrive, False
    for the library's slower tick pacing; open_timeout and timeout, limits in
    seconds of the open and of each call (None: the library's own, above its
    failure times); verify_reads, for a noisy line: read, write_read and
    transfer read until two reads return the same bytes (up to MAX_READS
    reads, then ReadsDisagreeError), since the line's checksum does not catch
    every garbled byte. A transfer so read is run again whole, so each of its
    writes must be followed by a read (a register address, safe to repeat).
    run and SMBus read once, as smbus2 does.

    access: None (default) goes through buslinkd where a daemon serves the
    port, else opens the device; "direct" always opens the device itself,
    "daemon" only goes through a daemon (BUS_ERR_NO_DAEMON when none
    answers). The port "unix:PATH" is the daemon listening at PATH. The
    access property tells which the Bus got.

    Addresses are 7-bit. Every failure raises BusError (an OSError) with the
    library's code and text; a port that does not exist (or an unknown host,
    a refused connection) raises FileNotFoundError, one this user may not open PermissionError, one in use
    OSError with errno EBUSY, each with the library's diagnosis.

    Any thread may use a Bus, and several Bus objects on the same port share
    its link (one adapter per process: another port raises BUS_ERR_OTHER_PORT);
    the link closes with the last of them. Ctrl-C ends a waiting call on the
    main thread with KeyboardInterrupt.
    """

    def __init__(self, port=1, *, bitrate=2, bus_timeout_ms=1000, log=None, log_level=0, own_address=0x7F,
                 general_call=False, wire_speed=True, open_timeout=None, timeout=None, verify_reads=False,
                 access=None):
        self._handle = None
        accesses = {None: native.BUS_ACCESS_AUTO, "direct": native.BUS_ACCESS_DIRECT,
                    "daemon": native.BUS_ACCESS_DAEMON}
        if access not in accesses:
            raise ValueError("access must be None, 'direct' or 'daemon', not %r" % (access,))
        self._timeout = timeout
        self.verify_reads = verify_reads
        lib = native.lib()
        options = native.BusOptions()
        lib.BusOptionsInit(ctypes.byref(options))
        options.BitRate = bitrate
        options.BusTimeoutMs = bus_timeout_ms
        options.LogFilePath = os.fsencode(log) if log else None
        options.LogLevel = log_level
        options.OwnAddress = address8(own_address)
        options.GeneralCall = 1 if general_call else 0
        options.ReceiveMode = native.I2C_RX_WIRE if wire_speed else native.I2C_RX_TICK
        options.OpenTimeoutMs = _ms(open_timeout)
        self.port = "COM%d" % port if isinstance(port, int) else os.fsdecode(port)
        handle = ctypes.c_void_p()

        def open_link():
            # The diagnosis belongs to the thread that opened.
            code = lib.BusOpenVia(os.fsencode(self.port), ctypes.byref(options), accesses[access],
                                  ctypes.byref(handle))
            detail = ctypes.create_string_buffer(1024)
            if code != native.BUS_OK:
                lib.BusOpenDetail(detail, len(detail))
            return code, detail.value.decode("utf-8", "replace")

        code, detail = native.blocking(open_link)
        if code != native.BUS_OK:
            raise native.open_error(code, detail, "cannot open the adapter on %s" % self.port)
        self._handle = handle.value

    # ------------------------------------------------------------ life

    def close(self):
        """Closes the link. Closing a closed Bus does nothing."""
        if self._handle is not None:
            handle, self._handle = self._handle, None
            native.check(native.lib().BusClose(handle), "closing %s" % self.port)

    @property
    def closed(self):
        return self._handle is None

    @property
    def access(self):
        """"direct", or "daemon" when buslinkd holds the adapter."""
        value = ctypes.c_uint32()
        native.check(native.lib().BusLinkAccess(self._handle, ctypes.byref(value)), "asking %s" % self.port)
        return "daemon" if value.value == native.BUS_ACCESS_DAEMON else "direct"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self):
        return "<buslink.Bus %s%s>" % (self.port, " closed" if self.closed else "")

    @property
    def firmware(self):
        """The adapter's firmware version: 200 is 2.00."""
        version = ctypes.c_uint32()
        native.check(native.lib().BusFirmwareVersion(self._handle, ctypes.byref(version)))
        return version.value

    def line_stats(self):
        """What the line has shown since the link was opened, as a dict:
        frames_sent, frames_resent, nacks_sent, nacks_received,
        checksum_errors, racks_sent, racks_answered, repeats_dropped,
        sends_refused, bytes_sent, bytes_received."""
        stats = native.BusLineStats()
        native.check(native.lib().BusGetLineStats(self._handle, ctypes.byref(stats)))
        return {_snake(name): getattr(stats, name) for name, _ in stats._fields_}

    def _call(self, name, *args):
        """The library's blocking call name on this bus, Ctrl-C seen while it waits."""
        return native.blocking(getattr(native.lib(), name), self._handle, *args)

    def _check(self, name, *args, action=None):
        native.check(self._call(name, *args), action)

    def _call_ms(self, timeout):
        return _ms(self._timeout if timeout is None else timeout)

    def _agreed(self, read_once, action):
        """read_once() once, or with verify_reads until two results are equal."""
        if not self.verify_reads:
            return read_once()
        start = self.line_stats()
        copies = []
        for _ in range(MAX_READS):
            copy = read_once()
            if copy in copies:
                return copy
            copies.append(copy)
        now = self.line_stats()
        raise ReadsDisagreeError(action, {name: now[name] - start[name] for name in ("checksum_errors", "frames_resent")})

    # ------------------------------------------------------------ master

    def write(self, address, data=b"", timeout=None):
        """Writes data (bytes or a list of ints; empty: an address-only write) to address, with a stop."""
        buf, n = _buffer(data)
        self._check("BusWrite", address8(address), buf, n, self._call_ms(timeout), action="write to 0x%02x" % address)

    def read(self, address, length, timeout=None):
        """Reads length (1 or more) bytes from address, with a stop. Returns bytes."""
        action = "read from 0x%02x" % address

        def once():
            out = (ctypes.c_uint8 * max(length, 1))()
            self._check("BusRead", address8(address), out, length, self._call_ms(timeout), action=action)
            return bytes(out[:length])

        return self._agreed(once, action)

    def write_read(self, address, data, length, timeout=None):
        """Writes data, then after a repeated start reads length bytes: a register read. Returns bytes."""
        buf, n = _buffer(data)
        action = "write-read at 0x%02x" % address

        def once():
            out = (ctypes.c_uint8 * max(length, 1))()
            self._check("BusWriteRead", address8(address), buf, n, out, length, self._call_ms(timeout), action=action)
            return bytes(out[:length])

        return self._agreed(once, action)

    def transfer(self, *messages, timeout=None):
        """Runs i2c_msg messages joined by repeated starts, the last with a stop.

        The read messages are filled in; returns their data, a bytes object
        for each read message in order.
        """
        if self.verify_reads:
            for i, m in enumerate(messages):
                if not m.flags & 1 and not (i + 1 < len(messages) and messages[i + 1].flags & 1):
                    raise ValueError("verify_reads runs the transfer again for each read, and message %d (%r) is a "
                                     "write that no read follows: it would be done again too" % (i + 1, m))

        def once():
            self.run(messages, timeout)
            return [bytes(m) for m in messages if m.flags & 1]

        return self._agreed(once, "transfer at 0x%02x" % messages[0].addr if messages else "transfer")

    def run(self, messages, timeout=None, action=None):
        """Runs i2c_msg messages as one transfer and fills in the reads."""
        array = to_bus_messages(messages)
        failed = ctypes.c_uint32()
        code = self._call("BusTransfer", array, len(messages), self._call_ms(timeout), ctypes.byref(failed))
        for m, b in zip(messages, array):
            if b.Flags & native.BUS_MSG_RECV_LEN:
                m.len = min(b.Length, m.len)
        if code != native.BUS_OK:
            where = action or ("message %d of %d (%r)" % (failed.value + 1, len(messages), messages[failed.value]))
            raise native.BusError(code, where)

    # ------------------------------------------------------------ slave

    def set_own_address(self, address, timeout=None):
        """Changes the adapter's own 7-bit slave address (not 0x00)."""
        self._check("BusSetOwnAddress", address8(address), self._call_ms(timeout),
                    action="setting the own address 0x%02x" % address)

    def set_general_call(self, enable, timeout=None):
        """Switches the reception of general-call messages as slave on or off."""
        self._check("BusSetGeneralCall", 1 if enable else 0, self._call_ms(timeout), action="setting general call")

    def slave_wait(self, timeout=None):
        """Waits for another master to write to or read from the adapter.

        Returns a SlaveEvent, or None when nothing came within timeout seconds
        (None: wait without limit). Events that came during other calls are
        returned first, oldest first.
        """
        room = (ctypes.c_uint8 * native.BUS_BUFFER_SIZE)()
        event = native.BusSlaveEvent()
        ms = -1 if timeout is None else _ms(timeout)
        code = self._call("BusSlaveWait", room, len(room), ctypes.byref(event), ms)
        if code == native.BUS_ERR_TIMEOUT:
            return None
        if code != native.BUS_OK:
            raise native.BusError(code, "waiting as slave")
        if event.Event == native.I2C_SLAVE_TX_REQUEST:
            return SlaveEvent("read", b"", 0)
        return SlaveEvent("write", bytes(room[:event.Length]), event.Info)

    def slave_reply(self, data):
        """The bytes another master reads from the adapter: sent at once when
        it asks (slave_wait returned a "read"), else at its next read."""
        buf, n = _buffer(data)
        self._check("BusSlaveReply", buf, n, action="slave reply")


__all__ = ["Bus", "MAX_READS", "ReadsDisagreeError", "SlaveEvent", "i2c_msg"]
