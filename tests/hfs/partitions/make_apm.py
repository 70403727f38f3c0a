#!/usr/bin/env python3
"""Writes a disk with an Apple partition map holding the given HFS volumes, one after another.

usage: make_apm.py OUT VOLUME...
"""
import struct
import sys


def entry(count, start, length, name, ptype):
    e = bytearray(512)
    e[0:2] = b'PM'
    struct.pack_into('>III', e, 4, count, start, length)
    e[16:16 + len(name)] = name
    e[48:48 + len(ptype)] = ptype
    struct.pack_into('>II', e, 80, 0, length)
    return bytes(e)


def main():
    out, volumes = sys.argv[1], [open(p, 'rb').read() for p in sys.argv[2:]]
    map_blocks = 63
    count = 1 + len(volumes)
    disk = bytearray(512)
    disk[0:2] = b'ER'
    struct.pack_into('>HI', disk, 2, 512, 0)
    parts, start = [], 1 + map_blocks
    for v in volumes:
        parts.append((start, len(v) // 512))
        start += len(v) // 512
    struct.pack_into('>I', disk, 4, start + 64)
    disk += entry(count, 1, map_blocks, b'Apple', b'Apple_partition_map')
    for i, (s, n) in enumerate(parts):
        disk += entry(count, s, n, b'Vol%d' % (i + 1), b'Apple_HFS')
    disk += bytes((1 + map_blocks) * 512 - len(disk))
    for v in volumes:
        disk += v
    disk += bytes(64 * 512)
    open(out, 'wb').write(disk)


if __name__ == '__main__':
    main()
