"""A client for the daemon's tests, on the Python package: the same mixed
transfers as daemon_client in its own region of the 24C64 at 0x50, printing
the region's bytes in hexadecimal at the end.

    client.py PORT START SIZE COUNT SEED
Exit: 0 all right, 1 a read gave other bytes than written, 2 a call failed.
"""

import random
import sys

import buslink
from buslink.msg import i2c_msg

EEPROM = 0x50
PAGE = 32


def read_at(bus, at, n):
    return bus.transfer(i2c_msg.write(EEPROM, [at >> 8, at & 0xFF]), i2c_msg.read(EEPROM, n))[0]


def main():
    port, start, size, count, seed = sys.argv[1], *(int(a, 0) for a in sys.argv[2:6])
    rnd = random.Random(seed)
    try:
        bus = buslink.Bus(port)
        model = bytearray()
        for at in range(0, size, 256):
            model += bytes(read_at(bus, start + at, min(256, size - at)))
        for i in range(count):
            at = rnd.randrange(size)
            if rnd.randrange(2) == 0:
                n = 1 + rnd.randrange(min(PAGE - (start + at) % PAGE, size - at))
                data = bytes(rnd.randrange(256) for _ in range(n))
                model[at:at + n] = data
                bus.write(EEPROM, bytes([(start + at) >> 8, (start + at) & 0xFF]) + data)
            else:
                n = 1 + rnd.randrange(min(64, size - at))
                if bytes(read_at(bus, start + at, n)) != bytes(model[at:at + n]):
                    print("read %d at %#x: other bytes than written" % (i, start + at), file=sys.stderr)
                    print(model.hex())
                    return 1
    except OSError as e:
        print("call failed: %s" % e, file=sys.stderr)
        return 2
    print(model.hex())
    bus.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
