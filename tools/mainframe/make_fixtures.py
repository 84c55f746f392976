#!/usr/bin/env python3
"""Writes, for each protocol version, one package holding every message the version knows
(v<N>.bin) and the remote agent's toString line of each message (v<N>.txt), into a directory.

Usage: make_fixtures.py OUT_DIR [VERSION...]   (default: every version)
"""

import os
import sys

import zwire as z

ASID = 0x0123
SEQUENCE = 7
PATH_ID = bytes.fromhex("0011223344556677")
UOW = z.ebcdic("IMSA") + b"\x40" * 4 + bytes(range(0x10, 0x18)) + z.ebcdic("TRANX") + b"\x40" * 3 + bytes(range(0x20, 0x2A))


def binds():
    return [z.cap_none(), z.cap_boolean(True), z.cap_byte(200), z.cap_double(2.5), z.cap_float(0.1),
            z.cap_int32(-42), z.cap_int64(1 << 40), z.cap_int16(-7), z.cap_string(500, "Name  "),
            z.cap_string_no_ccsid("X"), z.cap_char("Q"),
            z.cap_bcd(5, 2, bytes([0x12, 0x34, 0x5D]), "-123.45"), z.cap_bcd(4, 0, bytes([0x01, 0x23, 0x4C]), "1234"),
            z.cap_array(bytes([0, 0xAB, 0xFF]))]


def messages(version):
    out = [
        z.ping(b"\x01\x02\xfe"),
        z.init(version, 1, 37, "CICA", "JOB1", "NETA.APPL1", "SMF1", as_version="A1", region_id=9,
               cpu_model="2964", cpu_serial="0ABC12", lpar="LPAR01"),
        z.uninit(),
        z.statistics([(1, 10, 2, 9, 50), (2, 1 << 33, 0, 5, 12345678901)]),
        z.test_for_smo(),
        z.control(5, b"PlnLatencyTimeout\x0020\x00", "plnlatencytimeout", "20"),
        z.register_transformation(0x1F, 3, "com.acme.Cls  ", "run"),
        z.register_connection_pool(0xFFFFFFFF, "POOL1", "DB2A", "URL", "HST", "USER1", "PATH", 25),
        z.start_path(0x00C1D2E3F4A5B6C7, 77, 5, 0x2A, "TASK1  ", 37, "PATH-A"),
        z.enter(0x100, 0x20, 3, program="PROGA"),
        z.enter(0x101, 0x21, 0, kind=0, value=0x1F),
        z.enter(0x102, 0x22, 1, program="ABC ", kind=1),
        z.enter(0x103, 0x23, 1, program="DBX1", kind=2),
        z.capture(z.cap_int32(1234)),
        z.capture(z.cap_bcd(5, 2, bytes([0x12, 0x34, 0x5D]), "-123.45")),
        z.capture(z.cap_string(1047, "hello")),
        z.exit_(0x104, 0x24),
        z.exit_(0x105, 0x25, exception=True),
        z.start_linked_path(43 if version == 43 else 51, 0x200, 88, 0x11, 0x05, "THR2", "LINKED", b"\x01\x02\x03",
                            link_id=4242, ccsid=500),
        z.start_linked_path(43 if version == 43 else 51, 0x201, 89, 0x12, 0x08, "THR3", "LINKS",
                            z.ebcdic("TAG42"), link_id=7, ccsid=37),
        z.insert_link(0x300, 0x13, 0x03, b"AB"),
        z.internal_log(0x400, "USS00001", 4, "started "),
        z.internal_log(0x401, "USS00002", 9, "odd level"),
        z.internal_log(0x402, "USS3", 5, "warned", logger="my.logger"),
        z.exception(0x500, 17, "ABEND ASRA"),
        z.remote_time_provider(0xC1D2E3F405060708),
        z.remote_agent_payload(72, b"\x00\x00\x00\x00"),
        z.remote_agent_payload(73, b"\x00\x05hello"),
        z.noop(12345),
        z.bootstrap_request(1, 2, 64, 8),
        z.log_info("2026-12-19 10:00:00", "PLN1", "/var/log/pln.log"),
        z.metrics([(7, 1), (68, 2), (69, 3), (7, 4)]),
        z.thread_mapping([(0x7F00, 5), (0x100, 70), (0x7F00, 6)]),
        z.end_path(),
    ]
    # Attachments of the version's set.
    out += [
        z.messaging(version, 512, 1, 2, "QUEUE.ONE", "QMGR", 37, "payload text"),
        z.jdbc(-3),
        z.sql("SELECT * FROM T WHERE A = ?", binds()),
        z.connection_pool(0x80000005, 12, "DBUSER"),
        z.cics_transaction(0x0102030405060708, 0x1234, 3, "TRN1"),
        z.static_sql(version, 120, 3, 0x2A, 987654321, 37, "PROGSQL", [z.cap_int16(5), z.cap_string(37, "v")]),
        z.static_sql(version, 121, 4, 0x2B, 1, 1208, "ASCPROG", []),
    ]
    if version >= 56:
        out += [z.ims_transaction("IMSTRAN", "TERM01", "IMSUSER", UOW, 2, 1, 4096),
                z.ims_execution(version, 10, 9, 3, 7, 2, "PSB01", UOW, "TRANCODE")]
    if version >= 60:
        out.append(z.dli_database("PCB01", "SEGA", "01", "G", "DBD01", "GE"))
    return out


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    out_dir = argv[1]
    versions = [int(v) for v in argv[2:]] or sorted(z.VERSIONS)
    os.makedirs(out_dir, exist_ok=True)
    for version in versions:
        items = messages(version)
        with open(os.path.join(out_dir, "v%d.bin" % version), "wb") as f:
            f.write(z.package(ASID, SEQUENCE, PATH_ID, items))
        with open(os.path.join(out_dir, "v%d.txt" % version), "w", encoding="latin-1") as f:
            for m in items:
                f.write(m.line(SEQUENCE, ASID, PATH_ID) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
