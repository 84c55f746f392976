#!/usr/bin/env python3
"""Writes package streams of the protocol-07.02.00 agents into a directory, for the remote
agent's package reader and its benchmark. Each file holds packages back to back:

- transaction.bin: a ping package (ASID 0x0123, sequence 1), then one transaction of path
  0011223344556677 in one package (sequence 2): start path, enter, capture, exit, end path;
- asids.bin: five ping packages with ASIDs 0x0123, 0x0123, 0x0456, 0, 0x0123;
- unsupported.bin: a log (90) and an exception (91) message of ASID 0x0123, without path id;
- length.bin: a no-op whose wire size claims two bytes more than it reads, then a ping;
- unknown.bin: ASID 0x0999 (not registered): a control message, a statistics message, a ping;
- smo.bin: ASID 0x0999: a test for SMO, then a control message;
- stream.bin: COUNT transactions (default 2000), each in a package of its own, alternating
  ASIDs 0x0123 and 0x0456, sequence numbers counting on per ASID.

Usage: make_streams.py OUT_DIR [COUNT]
"""

import os
import sys

import zwire as z

PATH_ID = bytes.fromhex("0011223344556677")
NO_PATH = bytes(8)


def transaction():
    return [
        z.start_path(0x00C1D2E3F4A5B6C7, 77, 5, 0x2A, "TASK1  ", 37, "PATH-A"),
        z.enter(0x100, 0x20, 3, program="PROGA"),
        z.capture(z.cap_int32(1234)),
        z.exit_(0x104, 0x24),
        z.end_path(),
    ]


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    out_dir = argv[1]
    count = int(argv[2]) if len(argv) > 2 else 2000
    os.makedirs(out_dir, exist_ok=True)

    def write(name, packages):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(b"".join(packages))

    write("transaction.bin", [z.package(0x0123, 1, NO_PATH, [z.ping(b"\x01")]),
                              z.package(0x0123, 2, PATH_ID, transaction())])
    write("asids.bin", [z.package(asid, 1, NO_PATH, [z.ping(b"\x02")]) for asid in (0x0123, 0x0123, 0x0456, 0, 0x0123)])
    write("unsupported.bin", [z.package(0x0123, 3, NO_PATH, [z.internal_log(0x402, "USS3", 5, "warned", logger="my.log"),
                                                             z.exception(0x500, 17, "ABEND ASRA")])])
    short_noop = z.noop(12345)
    short_noop.body += b"\x00\x00"
    write("length.bin", [z.package(0x0123, 4, NO_PATH, [short_noop, z.ping(b"\x03")])])
    control = z.control(5, b"PlnLatencyTimeout\x0020\x00", "plnlatencytimeout", "20")
    write("unknown.bin", [z.package(0x0999, 5, NO_PATH, [control, z.statistics([(1, 10, 2, 9, 50)]), z.ping(b"\x04")])])
    write("smo.bin", [z.package(0x0999, 6, NO_PATH, [z.test_for_smo(), control])])

    packages = []
    sequence = {0x0123: 0, 0x0456: 0}
    for i in range(count):
        asid = 0x0123 if i % 2 == 0 else 0x0456
        sequence[asid] = (sequence[asid] + 1) & 0xFFFF
        packages.append(z.package(asid, sequence[asid], PATH_ID, transaction()))
    write("stream.bin", packages)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
