"""The C interface of libbuslink (bus.h) through ctypes, and its codes as errors."""

import ctypes
import errno
import os
import threading

LIBRARY_NAME = "libbuslink.so.2"

# Codes of bus.h and buslink.h that the package acts on.
BUS_OK = 0
I2C_NOT_RESPONDING = 0x112
I2C_ADAPTER_BUSY = 0x113
I2C_BUS_ERROR = 0x114
I2C_SLAVE_NACK = 0x115
I2C_ARB_LOSS = 0x116
I2C_BUS_TIMEOUT = 0x117
I2C_SLAVE_RX_MSG = 0x211
I2C_SLAVE_TX_REQUEST = 0x212
I2C_ERR_ALREADY_OPEN = 0x301
I2C_ERR_IN_PROGRESS = 0x302
I2C_ERR_LOG_OPEN = 0x303
I2C_ERR_PORT = 0x304
I2C_ERR_OPEN_PARAM = 0x305
I2C_ERR_SLAVE_ADDR = 0x307
I2C_ERR_BIT_RATE = 0x308
I2C_ERR_NOT_OPEN = 0x321
I2C_ERR_OP_IN_PROGRESS = 0x322
I2C_ERR_NOT_ACCEPTED = 0x323
I2C_ERR_LENGTH = 0x324
I2C_ERR_FIRMWARE = 0x327
BUS_ERR_TIMEOUT = 0x341
BUS_ERR_HANDLE = 0x343
BUS_ERR_OPTION = 0x344
BUS_ERR_NESTED = 0x345
BUS_ERR_NO_FREE_PORT = 0x346
BUS_ERR_PORT_MISSING = 0x347
BUS_ERR_PORT_NOT_SERIAL = 0x348
BUS_ERR_PORT_ACCESS = 0x349
BUS_ERR_PORT_BUSY = 0x34A
BUS_ERR_NO_DAEMON = 0x34E
BUS_ERR_DAEMON = 0x34F
BUS_ACCESS_AUTO = 0
BUS_ACCESS_DIRECT = 1
BUS_ACCESS_DAEMON = 2
BUS_ERR_CANCELLED = 0x34B
BUS_ERR_OTHER_PORT = 0x34C
BUS_ERR_OPTIONS_DIFFER = 0x34D

I2C_RX_TICK = 0
I2C_RX_WIRE = 1
BUS_TIMEOUT_DEFAULT = -1
BUS_BUFFER_SIZE = 4096
BUS_MSG_READ = 0x0001
BUS_MSG_RECV_LEN = 0x0400

# The errno each code raises as; EIO for the rest.
ERRNO = {
    I2C_SLAVE_NACK: errno.ENXIO,
    I2C_ARB_LOSS: errno.EAGAIN,
    I2C_BUS_TIMEOUT: errno.ETIMEDOUT,
    BUS_ERR_TIMEOUT: errno.ETIMEDOUT,
    I2C_ADAPTER_BUSY: errno.EBUSY,
    I2C_ERR_ALREADY_OPEN: errno.EBUSY,
    I2C_ERR_IN_PROGRESS: errno.EBUSY,
    I2C_ERR_OP_IN_PROGRESS: errno.EBUSY,
    I2C_ERR_FIRMWARE: errno.EOPNOTSUPP,
    I2C_ERR_LENGTH: errno.EINVAL,
    I2C_ERR_SLAVE_ADDR: errno.EINVAL,
    I2C_ERR_BIT_RATE: errno.EINVAL,
    BUS_ERR_OPTION: errno.EINVAL,
    I2C_ERR_PORT: errno.ENODEV,
    I2C_ERR_OPEN_PARAM: errno.ENODEV,
    BUS_ERR_NO_FREE_PORT: errno.ENODEV,
    BUS_ERR_PORT_MISSING: errno.ENOENT,
    BUS_ERR_PORT_NOT_SERIAL: errno.ENOTTY,
    BUS_ERR_PORT_ACCESS: errno.EACCES,
    BUS_ERR_PORT_BUSY: errno.EBUSY,
    BUS_ERR_OTHER_PORT: errno.EBUSY,
    BUS_ERR_OPTIONS_DIFFER: errno.EINVAL,
    BUS_ERR_CANCELLED: errno.EINTR,
    BUS_ERR_NO_DAEMON: errno.ECONNREFUSED,
    BUS_ERR_DAEMON: errno.ECONNRESET,
    I2C_ERR_LOG_OPEN: errno.EACCES,
    I2C_ERR_NOT_OPEN: errno.EBADF,
    BUS_ERR_HANDLE: errno.EBADF,
    BUS_ERR_NESTED: errno.EDEADLK,
}


class BusOptions(ctypes.Structure):
    _fields_ = [
        ("BitRate", ctypes.c_uint32),
        ("BusTimeoutMs", ctypes.c_uint32),
        ("LogFilePath", ctypes.c_char_p),
        ("LogLevel", ctypes.c_uint32),
        ("OwnAddress", ctypes.c_uint32),
        ("GeneralCall", ctypes.c_uint32),
        ("ReceiveMode", ctypes.c_uint32),
        ("OpenTimeoutMs", ctypes.c_int32),
    ]


class BusMessage(ctypes.Structure):
    _fields_ = [
        ("Data", ctypes.POINTER(ctypes.c_uint8)),
        ("Length", ctypes.c_uint32),
        ("Flags", ctypes.c_uint16),
        ("Address", ctypes.c_uint8),
    ]


class BusLineStats(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in (
        "FramesSent", "FramesResent", "NacksSent", "NacksReceived", "ChecksumErrors", "RacksSent", "RacksAnswered",
        "RepeatsDropped", "SendsRefused")] + [("BytesSent", ctypes.c_uint64), ("BytesReceived", ctypes.c_uint64)]


class BusSlaveEvent(ctypes.Structure):
    _fields_ = [("Event", ctypes.c_uint32), ("Length", ctypes.c_uint32), ("Info", ctypes.c_uint32)]


_Handle = ctypes.c_void_p
_u8p = ctypes.POINTER(ctypes.c_uint8)
_u32 = ctypes.c_uint32
_i32 = ctypes.c_int32
_u8 = ctypes.c_uint8

# name: (result type, argument types)
_PROTOTYPES = {
    "BusOptionsInit": (None, [ctypes.POINTER(BusOptions)]),
    "BusOpen": (_u32, [_u32, ctypes.POINTER(BusOptions), ctypes.POINTER(_Handle)]),
    "BusOpenDevice": (_u32, [ctypes.c_char_p, ctypes.POINTER(BusOptions), ctypes.POINTER(_Handle)]),
    "BusOpenVia": (_u32, [ctypes.c_char_p, ctypes.POINTER(BusOptions), _u32, ctypes.POINTER(_Handle)]),
    "BusLinkAccess": (_u32, [_Handle, ctypes.POINTER(_u32)]),
    "BusClose": (_u32, [_Handle]),
    "BusFirmwareVersion": (_u32, [_Handle, ctypes.POINTER(_u32)]),
    "BusGetLineStats": (_u32, [_Handle, ctypes.POINTER(BusLineStats)]),
    "BusWrite": (_u32, [_Handle, _u8, _u8p, _u32, _i32]),
    "BusRead": (_u32, [_Handle, _u8, _u8p, _u32, _i32]),
    "BusWriteRead": (_u32, [_Handle, _u8, _u8p, _u32, _u8p, _u32, _i32]),
    "BusTransfer": (_u32, [_Handle, ctypes.POINTER(BusMessage), _u32, _i32, ctypes.POINTER(_u32)]),
    "BusSetOwnAddress": (_u32, [_Handle, _u8, _i32]),
    "BusSetGeneralCall": (_u32, [_Handle, _u32, _i32]),
    "BusSlaveWait": (_u32, [_Handle, _u8p, _u32, ctypes.POINTER(BusSlaveEvent), _i32]),
    "BusSlaveReply": (_u32, [_Handle, _u8p, _u32]),
    "BusCodeText": (ctypes.c_char_p, [_u32]),
    "BusCodeName": (ctypes.c_char_p, [_u32]),
    "BusCodeHint": (ctypes.c_char_p, [_u32]),
    "BusOpenDetail": (_u32, [ctypes.c_char_p, _u32]),
    "BusCancel": (None, []),
}

_lib = None


def _candidates():
    path = os.environ.get("BUSLINK_LIBRARY")
    if path:
        return [path]
    found = [LIBRARY_NAME]
    try:  # written by cmake --install: where the library lies from here
        from ._location import LIBRARY_FROM_PACKAGE

        found.insert(0, os.path.normpath(os.path.join(os.path.dirname(__file__), LIBRARY_FROM_PACKAGE)))
    except ImportError:
        pass
    return found


def lib():
    """The loaded library, with its prototypes; loaded on first use."""
    global _lib
    if _lib is not None:
        return _lib
    errors = []
    for candidate in _candidates():
        try:
            loaded = ctypes.CDLL(candidate)
            break
        except OSError as e:
            errors.append(str(e))
    else:
        raise OSError(
            errno.ENOENT,
            "cannot load %s (%s): set BUSLINK_LIBRARY to its path, or install the library (cmake --install)"
            % (LIBRARY_NAME, "; ".join(errors)),
        )
    for name, (restype, argtypes) in _PROTOTYPES.items():
        function = getattr(loaded, name)
        function.restype = restype
        function.argtypes = argtypes
    _lib = loaded
    return _lib


def code_text(code):
    """The library's one-line text of a code ("Slave Not Aknowledging")."""
    return lib().BusCodeText(code).decode("latin-1")


def code_name(code):
    """The name of a code ("I2C_SLAVE_NACK"), or None for a code outside the code space."""
    name = lib().BusCodeName(code)
    return name.decode("ascii") if name is not None else None


class BusError(OSError):
    """A failure of the adapter, the bus or the library.

    An OSError with an errno that fits (ENXIO: the address was not
    acknowledged; ETIMEDOUT; EBUSY; EIO ...), and the library's ``code``, its
    ``name`` and ``text``, and a ``hint`` of what to do ("" when none).
    """

    def __init__(self, code, action=None):
        self.code = code
        self.name = code_name(code) or "UNKNOWN"
        self.text = code_text(code)
        self.hint = lib().BusCodeHint(code).decode("latin-1")
        message = "%s (%s, 0x%03x)" % (self.text, self.name, code)
        if action:
            message = "%s: %s" % (action, message)
        if self.hint:
            message += ": " + self.hint
        super().__init__(ERRNO.get(code, errno.EIO), message)

    def __reduce__(self):
        return (type(self), (self.code,))


class PortNotFoundError(BusError, FileNotFoundError):
    """The port does not exist: a FileNotFoundError, as pyserial and smbus2 raise."""


class PortPermissionError(BusError, PermissionError):
    """The port may not be opened by this user: a PermissionError."""


# Open failures that raise as the built-in errors programs already catch.
_OPEN_ERRORS = {BUS_ERR_PORT_MISSING: PortNotFoundError, BUS_ERR_PORT_ACCESS: PortPermissionError}


def check(code, action=None):
    """Raises BusError for a code other than BUS_OK."""
    if code != BUS_OK:
        raise BusError(code, action)


def open_error(code, detail, action):
    """The error of a failed open: its class by the code, the library's detail as its text."""
    error = _OPEN_ERRORS.get(code, BusError)(code, action)
    if detail:
        error.detail = detail
        text = detail[len("Error: "):] if detail.startswith("Error: ") else detail
        error.strerror = "%s: %s (%s, 0x%03x)" % (action, text, error.name, code)
        error.args = (error.errno, error.strerror)
    return error


def blocking(function, *args):
    """Runs a blocking call of the library and returns its result.

    On the main thread the call runs on a helper thread, so that Ctrl-C is
    seen while it waits: KeyboardInterrupt (or any exception of the wait)
    cancels the library's waiting calls (BusCancel), and is raised once the
    call has returned. On other threads it runs as it is.
    """
    if threading.current_thread() is not threading.main_thread():
        return function(*args)
    result = []
    worker = threading.Thread(target=lambda: result.append(function(*args)), daemon=True)
    worker.start()
    try:
        while worker.is_alive():
            worker.join(_INTERRUPT_LOOK_S)
    except BaseException:
        lib().BusCancel()
        worker.join()
        raise
    return result[0]


# How often the main thread looks for Ctrl-C while a call waits.
_INTERRUPT_LOOK_S = 0.05
