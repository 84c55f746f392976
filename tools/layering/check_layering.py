#!/usr/bin/env python3
"""Checks that the includes of src/ follow the layering of the tree.

Layers from bottom to top: platform (src/platform), util (src/util), agent (src/agent), shared
(src/technology/shared), arch (src/arch), runtimes (src/technology/runtimes: what the bootstrap
and the remote agent take of the runtimes' agents), technology (src/technology/<name> for every
other name), master (src/wsmaster, the web-server master) and launcher (src/launcher, with the
bootstrap entries in src/launcher/bootstrap/entries, and the entry files directly in src/). A file
includes its own layer and lower ones; a technology includes only itself, except that host may
include sdk. Inside the web-server and the mainframe technologies the rooms stack too (STACKS): a
room includes only its own and lower ones, and rooms of one rank never include each other. The
web-server: foundation < config < filter < report < core (the files directly in
src/technology/webserver) < the server modules (apache, iis, php). The mainframe: base < codec
(protocol/osr) < model (with context and event) < zos (the agents' common base) < handler <
processor (with the package readers of protocol) < listener < proxy and simulator < the agent (the
files directly in src/technology/zagent). The mainframe's namespaces follow its folders
(NAMESPACES), so a file of a mainframe room that opens the namespace of a higher room (to declare
one of its classes) uses that room as an include would, and fails the same way. The public
headers of include/ sit below every layer. Only src/platform includes a system header that Linux
alone has.

Usage: check_layering.py SOURCE_DIR. Prints one line per violation and exits 1 when there is any.
An edge that has to stay goes into EXCEPTIONS with its reason (a declaration into a higher room's
namespace as "namespace NAME"); a row that no edge uses fails too.
"""

import os
import re
import sys

LAYERS = ("platform", "util", "agent", "shared", "arch", "runtimes", "technology", "master", "launcher")
RANK = {name: rank for rank, name in enumerate(LAYERS)}
PUBLIC = "public"  # include/: plain C declarations of the exports, for every layer

# The areas of src/ that are a layer of their own, by layer.
AREAS = {"platform": "platform", "util": "util", "agent": "agent", "arch": "arch", "wsmaster": "master",
         "launcher": "launcher"}

# The technologies whose rooms stack: (name in the messages, name of the files directly in it, the
# rooms by folder below it with their rank from bottom to top). Rooms of one rank never include
# each other.
STACKS = {
    "src/technology/webserver/": ("web-server", "core", {
        "foundation": 0, "config": 1, "filter": 2, "report": 3, "": 4, "apache": 5, "iis": 5, "php": 5}),
    "src/technology/zagent/": ("mainframe", "agent", {
        "base": 0, "protocol/osr": 1, "model": 2, "zos": 3, "handler": 4, "processor": 5, "listener": 6,
        "proxy": 7, "simulator": 7, "": 8}),
}
# Folders that belong to another room of their stack.
ROOM_OF_FOLDER = {
    "src/technology/webserver/php/config": "config",  # the PHP settings are part of the published configuration
    "src/technology/zagent/context": "model",  # an address space makes and ends the contexts of its paths
    "src/technology/zagent/event": "model",  # the attachment list of a context
    "src/technology/zagent/protocol": "processor",  # the package readers, which feed the processors
}

# The stacks whose namespaces follow their folders (the files directly in the stack are in the root
# namespace itself, the room at its top): the root namespace of each.
NAMESPACES = {"src/technology/zagent/": "zagent"}

# Technologies that may include another technology besides themselves.
TECHNOLOGY_USES = {"host": {"sdk"}}  # the host agent is built on the native kit's SDKAgent

# System headers that only Linux (POSIX) has. <csignal> and <ctime> are standard C++ and stay
# allowed; <signal.h> is listed because the tree includes it for sigaction alone.
LINUX_HEADERS = {
    "dirent.h", "dlfcn.h", "execinfo.h", "fcntl.h", "grp.h", "ifaddrs.h", "link.h", "netdb.h",
    "poll.h", "pthread.h", "pwd.h", "sched.h", "semaphore.h", "signal.h", "spawn.h", "strings.h",
    "syslog.h", "termios.h", "ucontext.h", "unistd.h",
}
LINUX_HEADER_DIRS = ("arpa/", "asm/", "bits/", "gnu/", "linux/", "net/", "netinet/", "sys/")

# (including file, included file, reason): edges that a class's place in the design forces.
EXCEPTIONS = [
    ("src/agent/Agent.h", "src/technology/shared/SharedAgent.h",
     "agent::Agent is a technology::shared::SharedAgent, as its name places it"),
    ("src/agent/Agent.cpp", "src/technology/shared/event/StandardProviders.h",
     "agent::Agent, a SharedAgent, starts the shared agents' standard periodic providers"),
    ("src/agent/Agent.cpp", "src/technology/shared/event/StatisticsEventProvider.h",
     "the sub-agent statistics event is agent::Agent's own periodic job, a shared event provider"),
    ("src/agent/Agent.cpp", "src/technology/shared/event/SubAgentRegistrationTask.h",
     "the sub-agent registration task is agent::Agent's own periodic job, a shared event provider"),
    ("src/agent/BaseAgent.cpp", "src/technology/shared/Environment.h",
     "agent::BaseAgent holds the process's technology::shared::Environment"),
    ("src/agent/BaseAgent.cpp", "src/technology/shared/RecoveryInformation.h",
     "agent::BaseAgent owns the agent's technology::shared::RecoveryInformation"),
    ("src/agent/Controller.cpp", "src/technology/shared/RecoveryInformation.h",
     "the recovery command hands its blocks to technology::shared::RecoveryInformation"),
    ("src/agent/ControllerClient.cpp", "src/technology/shared/RecoveryInformation.h",
     "the collector's changes are kept in technology::shared::RecoveryInformation"),
    ("src/agent/InstrumentorClient.cpp", "src/technology/shared/RecoveryInformation.h",
     "the instrumentation channel sends and receives technology::shared::RecoveryInformation"),
    ("src/agent/InstrumentorClient.cpp", "src/technology/shared/ClassInfo.h",
     "the instrumentation channel sends the class table's technology::shared::ClassInfo records"),
]

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'\s*#\s*include\s*([<"])([^>"]+)[>"]')
NAMESPACE = re.compile(r"\s*namespace\s+(\w+(?:::\w+)*)\s*\{")


def layer_of(path):
    """(layer, technology name or None) of a path relative to the source dir; None outside them."""
    parts = path.split("/")
    if parts[0] == "include":
        return PUBLIC, None
    if parts[0] != "src":
        return None
    if len(parts) == 2:
        return "launcher", None
    area = parts[1]
    if area == "technology":
        if len(parts) < 4:
            return None
        if parts[2] in ("shared", "runtimes"):
            return parts[2], None
        return "technology", parts[2]
    if area in AREAS:
        return AREAS[area], None
    return None


def stack_room(path):
    """(stack prefix, room) of a file of a stacking technology ("" for the files directly in it),
    or None for other files."""
    for prefix in STACKS:
        if path.startswith(prefix):
            break
    else:
        return None
    folders = path[len(prefix):].split("/")[:-1]
    ranks = STACKS[prefix][2]
    for depth in range(len(folders), 0, -1):
        folder = "/".join(folders[:depth])
        if prefix + folder in ROOM_OF_FOLDER:
            return prefix, ROOM_OF_FOLDER[prefix + folder]
        if folder in ranks:
            return prefix, folder
    return prefix, folders[0] if folders else ""


def room_rule(source_path, target_path):
    """What the include source_path -> target_path breaks among the rooms of a stack, or None."""
    source, target = stack_room(source_path), stack_room(target_path)
    if source is None or target is None or source[0] != target[0] or source[1] == target[1]:
        return None
    label, root, ranks = STACKS[source[0]]
    from_room, to_room = source[1], target[1]
    from_rank, to_rank = ranks.get(from_room), ranks.get(to_room)
    if from_rank is None or to_rank is None:
        return "%s room %s or %s is not in STACKS" % (label, from_room or root, to_room or root)
    if to_rank >= from_rank:
        return "%s room %s may include only lower rooms than itself, not %s" % (
            label, from_room or root, to_room or root)
    return None


def namespace_rule(source_path, namespace):
    """What opening namespace in source_path breaks among the rooms of a stack whose namespaces
    follow its folders, or None."""
    source = stack_room(source_path)
    if source is None or source[0] not in NAMESPACES:
        return None
    prefix, root = source[0], NAMESPACES[source[0]]
    names = namespace.split("::")
    if names[0] != root:
        return None
    label, top, ranks = STACKS[prefix]
    room = ""
    for depth in range(len(names) - 1, 0, -1):
        folder = "/".join(names[1:depth + 1])
        if prefix + folder in ROOM_OF_FOLDER:
            room = ROOM_OF_FOLDER[prefix + folder]
            break
        if folder in ranks:
            room = folder
            break
    from_rank, to_rank = ranks.get(source[1]), ranks.get(room)
    if from_rank is None or to_rank is None or to_rank <= from_rank:
        return None
    return "%s room %s declares into the namespace of room %s, which it may not include" % (
        label, source[1] or top, room or top)


def resolve(root, including, name):
    """The file a quoted include names, relative to root, searched as the compiler does (the
    including file's directory, then src/, then include/); None when there is none in a layer."""
    for directory in (os.path.dirname(including), "src", "include"):
        candidate = os.path.normpath(os.path.join(directory, name)).replace(os.sep, "/")
        if layer_of(candidate) is not None and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def is_linux_header(name):
    return name in LINUX_HEADERS or name.startswith(LINUX_HEADER_DIRS)


def edge_rule(source, target):
    """What the edge source -> target breaks (both layer_of results), or None when it is allowed."""
    (from_layer, from_tech), (to_layer, to_tech) = source, target
    if to_layer == PUBLIC:
        return None
    if RANK[to_layer] > RANK[from_layer]:
        lower = ", ".join(LAYERS[:RANK[from_layer] + 1])
        return "points up: %s may include only %s" % (from_layer, lower)
    if from_layer == to_layer == "technology" and to_tech != from_tech \
            and to_tech not in TECHNOLOGY_USES.get(from_tech, ()):
        allowed = " and ".join([from_tech] + sorted(TECHNOLOGY_USES.get(from_tech, ())))
        return "technology %s may include only %s" % (from_tech, allowed)
    return None


def source_files(root):
    for directory, subdirectories, files in os.walk(os.path.join(root, "src")):
        subdirectories.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")


def check(root, exceptions):
    """The violations of the tree at root, one line each, given the allowed edges."""
    allowed = {(row[0], row[1]) for row in exceptions}
    used = set()
    violations = []
    for path in source_files(root):
        source = layer_of(path)
        if source is None:
            violations.append("%s: file outside every layer" % path)
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
            lines = list(text)
        for number, line in enumerate(lines, 1):
            opened = NAMESPACE.match(line)
            if opened is not None:
                rule = namespace_rule(path, opened.group(1))
                target = "namespace " + opened.group(1)
                if rule is not None and (path, target) in allowed:
                    used.add((path, target))
                elif rule is not None:
                    violations.append("%s:%d: %s -> %s: %s" % (path, number, source[0], target, rule))
                continue
            match = INCLUDE.match(line)
            if match is None:
                continue
            kind, name = match.groups()
            where = "%s:%d" % (path, number)
            if kind == "<":
                if is_linux_header(name) and source[0] != "platform":
                    violations.append("%s: %s -> <%s>: Linux-only system header outside src/platform"
                                      % (where, source[0], name))
                continue
            target_path = resolve(root, path, name)
            if target_path is None:
                violations.append('%s: %s -> "%s": no such file in src/ or include/' % (where, source[0], name))
                continue
            target = layer_of(target_path)
            rule = edge_rule(source, target)
            if rule is None and source[0] != "launcher":
                rule = room_rule(path, target_path)
            if rule is None:
                continue
            if (path, target_path) in allowed:
                used.add((path, target_path))
                continue
            violations.append("%s: %s -> %s (%s): %s" % (where, source[0], target[0], target_path, rule))
    for row in exceptions:
        if (row[0], row[1]) not in used:
            violations.append("check_layering.py: exception %s -> %s (%s): nothing needs it; remove the row" % row)
    return violations


def run_checker(argv, program, check_tree, rows, summary):
    """The command line of a checker of this directory: check_tree(root, rows) gives the
    violations, printed one a line and counted with summary; exits 1 when there is any."""
    if len(argv) != 2:
        print("usage: %s SOURCE_DIR" % program, file=sys.stderr)
        return 2
    violations = check_tree(argv[1], rows)
    for line in violations:
        print(line)
    if violations:
        print("%d %s" % (len(violations), summary))
        return 1
    return 0


def main(argv):
    return run_checker(argv, "check_layering.py", check, EXCEPTIONS, "layering violation(s)")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
