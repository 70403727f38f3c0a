#!/usr/bin/env python3
"""Writes a MacBinary II file (header, data fork, resource fork) for hcopy -m.

usage: make_macbinary.py OUT NAME TYPE CREATOR DATA RESOURCE
"""
import struct
import sys


def crc16_xmodem(data):
    c = 0
    for x in data:
        c ^= x << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x1021) & 0xFFFF if c & 0x8000 else (c << 1) & 0xFFFF
    return c


def main():
    out, name, ftype, creator, data, rsrc = sys.argv[1:7]
    name, data, rsrc = name.encode('mac_roman'), data.encode(), rsrc.encode()
    hd = bytearray(128)
    hd[1] = len(name)
    hd[2:2 + len(name)] = name
    hd[65:69] = ftype.encode()
    hd[69:73] = creator.encode()
    struct.pack_into('>II', hd, 83, len(data), len(rsrc))
    struct.pack_into('>II', hd, 91, 0xD0000000, 0xD0000000)
    hd[122] = 129
    hd[123] = 129
    struct.pack_into('>H', hd, 124, crc16_xmodem(bytes(hd[:124])))

    def pad(b):
        return b + bytes(-len(b) % 128)

    with open(out, 'wb') as f:
        f.write(bytes(hd) + pad(data) + pad(rsrc))


if __name__ == '__main__':
    main()
