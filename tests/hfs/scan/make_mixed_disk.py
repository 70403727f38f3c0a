#!/usr/bin/env python3
"""Writes a disk of HFS volumes amid dense data, for scans that must find the same whatever they skip.

usage: make_mixed_disk.py OUT APM_DISK HFSPLUS_VOLUME CLASSIC_VOLUME

Layout, each part on a sector boundary: the Apple-partitioned disk; random bytes up to 32 KiB before a MiB
boundary; the catalog file of the bare HFS+ volume with every node descriptor cleared (loose catalog records
no node test takes, across that boundary); 1 MiB of random bytes; the classic HFS volume; 256 KiB of random
bytes ending in two catalog records from 20 bytes before the disk's last sector.
"""
import random
import struct
import sys


def loose_catalog(volume):
    """The catalog file's bytes with the kind, height and record count of every node cleared."""
    vh = volume[1024:1536]
    block_size = struct.unpack_from('>I', vh, 0x28)[0]
    fork = 0x110
    data = bytearray()
    for i in range(8):
        start, count = struct.unpack_from('>II', vh, fork + 16 + 8 * i)
        if count:
            data += volume[start * block_size:(start + count) * block_size]
    node_size = struct.unpack_from('>H', data, 14 + 18)[0]
    for at in range(0, len(data) - node_size + 1, node_size):
        data[at + 8:at + 12] = bytes(4)
    return bytes(data)


def thread_record(folder, name):
    """An HFS+ folder thread record: key of the folder and no name, then its parent 2 and its name."""
    r = struct.pack('>HIH', 6, folder, 0) + struct.pack('>HHI', 3, 0, 2) + struct.pack('>H', len(name))
    return r + b''.join(struct.pack('>H', ord(c)) for c in name)


def main():
    out, apm, plus, classic = sys.argv[1:5]
    rnd = random.Random(64)
    disk = bytearray(open(apm, 'rb').read())
    mib = 1 << 20
    catalog = loose_catalog(open(plus, 'rb').read())
    gap = (-len(disk) - 32 * 1024) % mib
    disk += rnd.randbytes(gap)
    disk += catalog
    disk += rnd.randbytes(mib)
    disk += open(classic, 'rb').read()
    tail = bytearray(rnd.randbytes(256 * 1024))
    pair = thread_record(7, 'Tail1') + thread_record(8, 'Tail2')
    at = len(tail) - 512 - 20
    tail[at:at + len(pair)] = pair
    disk += tail
    assert len(disk) % 512 == 0
    open(out, 'wb').write(disk)


if __name__ == '__main__':
    main()
