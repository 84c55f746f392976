#!/usr/bin/env python3
"""The data collector's side of the relay: the blocks it writes into the relay's data pipe.
Each block is one package (u32 size, header included, big-endian) as the data collector
produces it; the relay passes them on unparsed.

    zrelay.py packages OUT STEP...

Writes the packages of the steps, in order, to the file OUT (which the test then writes into the
relay's data pipe, or hands to it as a recording to play back):
  cics:DC:REGION   the packages of zpeer.py's 04.03 session: the init of a data collector at
                   ASID DC and of a CICS region at ASID REGION, a transformation's registration
                   and one transaction of the region
  bad:KIND         a corrupt block: zero (size field 0), short (size 8) or huge (above any
                   buffer), followed by 12 bytes of zeros
  marker:ASID      one package of 0x1020 bytes (its size field holds the bytes 0x10 0x20 that a
                   reader looks for after a corrupt block) holding one ping
Prints "<step> written" per step. Standard library only.
"""

import sys

import zpeer
import zwire

MARKER_SIZE = 0x1020
PING_OVERHEAD = 4 + 2  # message header, the data's length


def cics_packages(dc, region):
    # zpeer frames each package plainly: a 5-byte frame header in front of it.
    return [data_frame[5:] for data_frame in zpeer.cics_session(dc, region)]


def bad(kind):
    sizes = {"zero": 0, "short": 8, "huge": 0x7FFFFFFF}
    return zwire.u32(sizes[kind]) + bytes(12)


def marker(asid):
    data = bytes(MARKER_SIZE - 16 - PING_OVERHEAD)
    package = zwire.package(asid, 0, bytes(8), [zwire.ping(data)])
    assert len(package) == MARKER_SIZE
    return package


def main(argv):
    if len(argv) < 3 or argv[1] != "packages":
        print(__doc__, file=sys.stderr)
        return 2
    out = b""
    for step in argv[3:]:
        parts = step.split(":")
        if parts[0] == "cics":
            out += b"".join(cics_packages(int(parts[1], 0), int(parts[2], 0)))
        elif parts[0] == "bad":
            out += bad(parts[1])
        elif parts[0] == "marker":
            out += marker(int(parts[1], 0))
        else:
            raise ValueError(step)
        print("%s written" % step, flush=True)
    with open(argv[2], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
