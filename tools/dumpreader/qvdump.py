#!/usr/bin/env python3
"""Prints a process dump written by the agents' dump writer.

Usage: qvdump.py [--stack-bytes N] DUMPFILE

Exit status: 0 for a well-formed dump, 2 for a malformed or incomplete one (the reason goes to
standard error), 1 when the file cannot be read or the command line is wrong.
"""

import argparse
import signal as signals
import struct
import sys

MAGIC = b"QVDUMP\0\0"
VERSION = 1
HEADER = struct.Struct("<8sIIiiiiQqII")
RECORD_HEAD = struct.Struct("<IIQ")
THREAD = struct.Struct("<iB3xQQ16s")
STACK_HEAD = struct.Struct("<iIQ")

REGISTERS, THREAD_RECORD, MODULES, STACK, END = 1, 2, 3, 4, 5
REGISTER_NAMES = ["r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rdi", "rsi", "rbp",
                  "rbx", "rdx", "rax", "rcx", "rsp", "rip", "eflags", "csgsfs", "err", "trapno",
                  "oldmask", "cr2"]
DUMP_TYPES = {0: "normal", 2: "full"}


class Malformed(Exception):
    pass


def signal_name(number):
    if number == 0:
        return "none (written on demand)"
    try:
        return "%d (%s)" % (number, signals.Signals(number).name)
    except ValueError:
        return str(number)


def parse(data):
    """Returns the dump as a dict; raises Malformed."""
    if len(data) < HEADER.size:
        raise Malformed("file of %d bytes is shorter than the header" % len(data))
    (magic, version, header_size, pid, signal, code, tid, address, seconds, nanos,
     dump_type) = HEADER.unpack_from(data, 0)
    if magic != MAGIC:
        raise Malformed("bad magic %r" % magic)
    if version != VERSION:
        raise Malformed("unsupported version %d" % version)
    if header_size < HEADER.size or header_size > len(data):
        raise Malformed("bad header size %d" % header_size)
    dump = {"pid": pid, "signal": signal, "code": code, "tid": tid, "address": address,
            "time": seconds, "nanos": nanos, "type": dump_type, "registers": None,
            "threads": [], "maps": b"", "stacks": []}
    offset = header_size
    ended = False
    while offset < len(data):
        if ended:
            raise Malformed("data after the end record at offset %d" % offset)
        if len(data) - offset < RECORD_HEAD.size:
            raise Malformed("truncated record head at offset %d" % offset)
        kind, _reserved, length = RECORD_HEAD.unpack_from(data, offset)
        offset += RECORD_HEAD.size
        if length > len(data) - offset:
            raise Malformed("record of type %d at offset %d claims %d bytes, %d remain"
                            % (kind, offset - RECORD_HEAD.size, length, len(data) - offset))
        payload = data[offset:offset + length]
        offset += length
        if kind == REGISTERS:
            if length < 8:
                raise Malformed("register record of %d bytes" % length)
            reg_tid, count = struct.unpack_from("<iI", payload, 0)
            if length != 8 + 8 * count:
                raise Malformed("register record of %d bytes for %d registers" % (length, count))
            dump["registers"] = (reg_tid, list(struct.unpack_from("<%dQ" % count, payload, 8)))
        elif kind == THREAD_RECORD:
            if length != THREAD.size:
                raise Malformed("thread record of %d bytes" % length)
            th_tid, state, sp, ip, name = THREAD.unpack(payload)
            dump["threads"].append({"tid": th_tid, "state": chr(state), "sp": sp, "ip": ip,
                                    "name": name.split(b"\0", 1)[0].decode("utf-8", "replace")})
        elif kind == MODULES:
            dump["maps"] += payload
        elif kind == STACK:
            if length < STACK_HEAD.size:
                raise Malformed("stack record of %d bytes" % length)
            st_tid, _zero, start = STACK_HEAD.unpack_from(payload, 0)
            dump["stacks"].append({"tid": st_tid, "start": start,
                                   "bytes": payload[STACK_HEAD.size:]})
        elif kind == END:
            if length != 0:
                raise Malformed("end record of %d bytes" % length)
            ended = True
        # Other types are later additions: skipped.
    if not ended:
        raise Malformed("no end record: the dump is incomplete")
    if dump["registers"] is None:
        raise Malformed("no register record")
    return dump


def modules(maps_text):
    """The file-backed mappings as (lowest address, path), one per path, in address order."""
    seen = {}
    for line in maps_text.decode("utf-8", "replace").splitlines():
        fields = line.split(None, 5)
        if len(fields) < 6 or not fields[5].startswith("/"):
            continue
        start = int(fields[0].split("-")[0], 16)
        path = fields[5]
        if path not in seen or start < seen[path]:
            seen[path] = start
    return sorted((start, path) for path, start in seen.items())


def print_dump(dump, stack_bytes, out):
    print("pid: %d" % dump["pid"], file=out)
    print("signal: %s" % signal_name(dump["signal"]), file=out)
    print("signal code: %d" % dump["code"], file=out)
    print("fault address: 0x%x" % dump["address"], file=out)
    print("faulting thread: %d" % dump["tid"], file=out)
    print("time: %d.%09d" % (dump["time"], dump["nanos"]), file=out)
    print("dump type: %s" % DUMP_TYPES.get(dump["type"], str(dump["type"])), file=out)
    reg_tid, values = dump["registers"]
    print("registers of thread %d:" % reg_tid, file=out)
    for index, value in enumerate(values):
        name = REGISTER_NAMES[index] if index < len(REGISTER_NAMES) else "reg%d" % index
        print("  %-8s 0x%016x" % (name, value), file=out)
    print("threads: %d" % len(dump["threads"]), file=out)
    for thread in dump["threads"]:
        print("  thread %d %s %s sp=0x%x" % (thread["tid"], thread["state"], thread["name"],
                                              thread["sp"]), file=out)
    found = modules(dump["maps"])
    print("modules: %d" % len(found), file=out)
    for start, path in found:
        print("  0x%016x %s" % (start, path), file=out)
    print("stacks: %d" % len(dump["stacks"]), file=out)
    for stack in dump["stacks"]:
        print("  stack of thread %d at 0x%x: %d bytes" % (stack["tid"], stack["start"],
                                                          len(stack["bytes"])), file=out)
        shown = stack["bytes"][:stack_bytes]
        for row in range(0, len(shown), 16):
            chunk = shown[row:row + 16]
            print("    %016x  %s" % (stack["start"] + row, chunk.hex(" ")), file=out)


def main(argv):
    parser = argparse.ArgumentParser(description="Print an agent process dump.")
    parser.add_argument("--stack-bytes", type=int, default=0,
                        help="also print the first N bytes of every stack in hexadecimal")
    parser.add_argument("dump")
    args = parser.parse_args(argv)
    try:
        with open(args.dump, "rb") as handle:
            data = handle.read()
    except OSError as error:
        print("qvdump: cannot read %s: %s" % (args.dump, error.strerror), file=sys.stderr)
        return 1
    try:
        dump = parse(data)
    except Malformed as error:
        print("qvdump: malformed dump %s: %s" % (args.dump, error), file=sys.stderr)
        return 2
    print_dump(dump, max(0, args.stack_bytes), sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
