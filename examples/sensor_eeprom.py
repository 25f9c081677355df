"""Reads a sensor register and programs an EEPROM, as a driver written for smbus2 would."""
import sys
import time

from buslink import SMBus

with SMBus(sys.argv[1] if len(sys.argv) > 1 else 1) as bus:  # a COM number or a device path
    print("sensor register 0: 0x%04x" % bus.read_word_data(0x48, 0x00))
    image = bytes(range(32))
    for offset in range(0, len(image), 8):  # a 24C02 takes 8-byte pages
        bus.write_i2c_block_data(0x50, offset, list(image[offset:offset + 8]))
        time.sleep(0.01)  # its write cycle
    assert bytes(bus.read_i2c_block_data(0x50, 0, 32)) == image
    print("EEPROM programmed and verified")
