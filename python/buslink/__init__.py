"""I2C through a Vantik serial I2C host adapter.

``Bus`` is the library's blocking API (bus.h) for scripts; ``SMBus`` and
``i2c_msg`` have the interface of smbus2's, so that a device driver written
for smbus2 runs when handed an ``SMBus`` of this package. Addresses are 7-bit,
as in smbus2 and i2c-tools. Failures raise ``BusError``, an ``OSError`` whose
``errno`` fits the failure (``ENXIO``: the address was not acknowledged) and
which carries the library's code, its name and its text.

The shared library is found through the environment variable
``BUSLINK_LIBRARY`` (a path to libbuslink.so.2), else on the system's library
path.
"""

from ._native import BusError, code_name, code_text
from ._version import __version__
from .bus import Bus, ReadsDisagreeError, SlaveEvent
from .msg import i2c_msg
from .smbus import I2cFunc, SMBus

__all__ = [
    "Bus", "BusError", "I2cFunc", "ReadsDisagreeError", "SMBus", "SlaveEvent", "code_name", "code_text", "i2c_msg"
]
