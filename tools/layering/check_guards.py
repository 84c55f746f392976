#!/usr/bin/env python3
"""Checks that util::guardEntry is the only catch-all at a host boundary and that threads start
guarded.

A host boundary is a function that the host or the runtime calls. The checker takes a function
for one when its definition shows it:
- it is exported: extern "C" (also inside an extern "C" block), JNIEXPORT or an *_EXPORT macro;
- it carries a calling convention of a callback: JNICALL (JNI natives, JVMTI callbacks),
  STDMETHODCALLTYPE, WINAPI, __stdcall or APR_THREAD_FUNC (thread start routines);
- it is a COM method (returns HRESULT: the CLR's and IIS's interfaces) or an IIS notification
  (a member named On<Event>);
- its address is handed over in its own file (&name: an httpd hook, filter or cleanup, a JVMPI
  event hook, a library callback) or it is the start routine of pthread_create/apr_thread_create.

The rules:
- a catch (...) in a boundary is a violation unless the block ends in "throw;" (clean-up on the
  way out); so is one in a function the boundary calls directly (defined in the same file, or a
  free function of another file of the same room), since it catches for the boundary;
- a thread body (APR_THREAD_FUNC or a start routine) runs its work through util::guardEntry,
  its own or that of a function of the file it calls;
- a thread starts through util::AprThread or the platform layer: apr_thread_create,
  pthread_create and any std::thread object elsewhere are violations.
The guard itself (src/util/EntryGuard.*) is left out, and src/platform, below util and its
guard, keeps its own threads. Other catch-alls (internal clean-up, destructors, retry loops below
a guard) are not checked.

Usage: check_guards.py SOURCE_DIR. Prints one line per violation and exits 1 when there is any.
What has to stay goes into ALLOWED with its reason, named by file and function (or the raw
thread start: "std::thread", "apr_thread_create"); a row that nothing needs fails.
"""

import os
import re
import sys

from check_layering import run_checker, source_files

GUARD_FILES = ("src/util/EntryGuard.h", "src/util/EntryGuard.cpp")

# (file, function or raw thread start, reason): a catch-all at or one call below an entry that
# is not the entry's guard, a thread body without one, a thread started raw.
RESTRUCTURING = "converted with the room's restructuring"
RAW_START = "started raw before util::AprThread; still to be converted to it"
RETRY_LOOP = "the thread's retry loop logs a failed round and goes on; still to be converted to util::AprThread"
HEAP_THREAD = ("its body runs in util::guardEntry, but the dump's last owner may end on the data thread itself, "
               "and a util::AprThread writes its result after the body")
ALLOWED = [
    ("src/platform/DumpWriter_linux.cpp", "serviceMain",
     "src/platform sits below util and its guard: a failing crash callback answers 0 to the crashing thread"),
    ("src/agent/Controller.cpp", "Controller::runControllerThread", RETRY_LOOP),
    ("src/agent/Controller.cpp", "apr_thread_create", RAW_START),
    ("src/agent/InstrumentorClient.cpp", "apr_thread_create", RAW_START),
    ("src/agent/communication/EventSender.cpp", "EventSender::runTimerThread", RETRY_LOOP),
    ("src/agent/communication/EventSender.cpp", "apr_thread_create", RAW_START),
    ("src/launcher/bootstrap/entries/COMServerBootstrap.cpp", "unloadBootstrapThread", RAW_START),
    ("src/launcher/bootstrap/entries/COMServerBootstrap.cpp", "apr_thread_create", RAW_START),
    ("src/technology/host/HostAgentService.cpp", "HostAgentService::run",
     "the service's exit code stands whatever the agent's destructor throws"),
    ("src/technology/java/JavaNatives.cpp", "writeTo",
     "the buffer natives answer any failed write with BufferOverflowException into Java"),
    ("src/technology/java/jvmti/JvmtiAgent.cpp", "JvmtiAgent::agentStarterMain", RAW_START),
    ("src/technology/java/jvmti/JvmtiAgent.cpp", "apr_thread_create", RAW_START),
    ("src/technology/shared/FixedSizeBufferManagerSendThread.cpp", "apr_thread_create", RAW_START),
    ("src/technology/shared/thread/Sampling.cpp", "Sampling::runSampling",
     "the sampling round logs its failure and stops sampling; still to be converted to util::AprThread"),
    ("src/technology/shared/thread/Sampling.cpp", "Sampling::runSimpleSampling",
     "the sampling round logs its failure and stops sampling; still to be converted to util::AprThread"),
    ("src/technology/shared/thread/Sampling.cpp", "apr_thread_create", RAW_START),
    ("src/technology/webserver/php/EngineHooks.cpp", "runCompileFileHook", RESTRUCTURING),
    ("src/technology/webserver/php/EngineHooks.cpp", "runErrorCallback", RESTRUCTURING),
    ("src/technology/webserver/php/EngineHooks.cpp", "runExceptionHook", RESTRUCTURING),
    ("src/technology/webserver/php/EngineHooks.cpp", "runExecuteHook", RESTRUCTURING),
    ("src/technology/zagent/base/AbstractThread.cpp", "AbstractThread::runTimerThread", RESTRUCTURING),
    ("src/technology/zagent/base/AbstractThread.cpp", "AbstractThread::threadEntry", RESTRUCTURING),
    ("src/technology/zagent/base/AbstractThread.cpp", "apr_thread_create", RESTRUCTURING),
    ("src/technology/zagent/listener/ServerSocketListener.cpp", "std::thread", RESTRUCTURING),
    ("src/technology/zagent/listener/ServerSocketListener.h", "std::thread", RESTRUCTURING),
    ("src/technology/zagent/protocol/osr/outbound/ZEventQueue.cpp", "std::thread", RESTRUCTURING),
    ("src/technology/zagent/protocol/osr/outbound/ZEventQueue.h", "std::thread", RESTRUCTURING),
    ("src/technology/zagent/proxy/PellinControlPipe.cpp", "PellinControlPipe::runnerEntry", RESTRUCTURING),
    ("src/technology/zagent/proxy/PellinControlPipe.cpp", "apr_thread_create", RESTRUCTURING),
    ("src/technology/zagent/simulator/PellinSimulator.cpp", "PellinSimulator::connectEntry", RESTRUCTURING),
    ("src/technology/zagent/simulator/PellinSimulator.cpp", "PellinSimulator::runEntry", RESTRUCTURING),
    ("src/technology/zagent/simulator/PellinSimulator.cpp", "apr_thread_create", RESTRUCTURING),
    ("src/technology/dotnet/runtime/DotNetHeap.cpp", "std::thread", HEAP_THREAD),
    ("src/technology/dotnet/runtime/DotNetHeap.h", "std::thread", HEAP_THREAD),
    ("src/technology/java/jvmti/JvmtiRetransformer.cpp", "apr_thread_create",
     "detached, the thread frees its own state; a util::AprThread must outlive its thread, and nothing would own it"),
]

MARKERS = re.compile(r'\bextern\s+"C"|\bJNIEXPORT\b|\b\w+_EXPORT\b|\bJNICALL\b|\bSTDMETHODCALLTYPE\b|\bWINAPI\b'
                     r'|\b__stdcall\b|\bAPR_THREAD_FUNC\b|\bHRESULT\b')
SCOPE = re.compile(r'^\s*(template\s*<[^{]*>\s*)?(namespace|class|struct|union|enum)\b|^\s*extern\s+"C"\s*$')
CATCH_ALL = re.compile(r"\bcatch\s*\(\s*\.\.\.\s*\)")
NAME = re.compile(r"([A-Za-z_~][\w:~]*)\s*\(")
NOT_NAMES = {"__attribute__", "alignas", "decltype", "__declspec", "noexcept", "sizeof"}
ADDRESS = re.compile(r"(?<!>\()&\s*([A-Za-z_][\w:]*)")  # not in a cast: (&f) marks the code's module
THREAD_START = re.compile(r"\b(?:pthread_create|apr_thread_create)\s*\(([^;]*)\)\s*;")
IIS_NOTIFICATION = re.compile(r"::On[A-Z]\w*$")
GUARD = re.compile(r"\bguardEntry\b")
# A raw thread: the C starts and any std::thread object (std::thread::id and the like are names).
RAW_THREAD = re.compile(r"\b(pthread_create|apr_thread_create|std\s*::\s*j?thread)\b(?!\s*::)")
PLATFORM = "src/platform/"
THREAD_FILE = "src/util/AprThread.cpp"


def strip(text):
    """text without comments and preprocessor lines and with empty string and character literals
    (extern "C" kept), so that braces and parentheses count; lines stay where they are."""
    text = re.sub(r"(?m)^[ \t]*#(?:.*\\\n)*.*$", lambda m: "\n" * m.group(0).count("\n"), text)
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            if text.startswith('"C"', i) and text[:i].rstrip().endswith("extern"):
                out.append('"C"')
                i += 3
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + "\n" * text.count("\n", i, j) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def function_name(signature):
    """The (qualified) name a function definition's head declares, or None."""
    head = re.sub(r"__attribute__\s*\(\(.*?\)\)", " ", signature)
    for match in NAME.finditer(head):
        if match.group(1) not in NOT_NAMES:
            return match.group(1)
    return None


def handed_over(text):
    """Names whose address the file hands over: &name, and thread start routines."""
    names = set(ADDRESS.findall(text))
    for arguments in THREAD_START.findall(text):
        names.update(re.findall(r"[A-Za-z_][\w:]*", arguments))
    return names


def entry_reason(signature, name, in_extern_c, names):
    """Why the function is a host boundary, or None."""
    marker = MARKERS.search(signature)
    if marker is not None:
        return " ".join(marker.group(0).split())
    if in_extern_c:
        return 'extern "C"'
    if name is None:
        return None
    if IIS_NOTIFICATION.search(name):
        return "IIS notification"
    last = name.split("::")[-1]
    if name in names or any(n.split("::")[-1] == last and "::" in n for n in names):
        return "address handed over"
    return None


def definitions(text):
    """(line, function name, reason or None, body) of every function defined in stripped text;
    a lambda or a local class belongs to the function around it."""
    names = handed_over(text)
    found = []
    stack = []  # (kind, name, reason, extern C, where) per open brace; kind: scope, function, block
    last = 0  # where the current head starts
    for i, c in enumerate(text):
        if c == "{":
            head = text[last:i]
            in_function = any(s[0] == "function" for s in stack)
            in_extern_c = any(s[3] for s in stack)
            if in_function:
                stack.append(("block", None, None, False, i))
            elif SCOPE.search(head):
                stack.append(("scope", None, None, bool(re.search(r'extern\s+"C"\s*$', head)), i))
            elif "(" in head and "=" not in head.split("(")[0]:
                name = function_name(head)
                stack.append(("function", name, entry_reason(head, name, in_extern_c, names), False, i))
            else:
                stack.append(("block", None, None, False, i))
            last = i + 1
        elif c == "}":
            if stack:
                kind, name, reason, _, where = stack.pop()
                if kind == "function":
                    found.append((text.count("\n", 0, where) + 1, name, reason, text[where:i + 1], where))
            last = i + 1
        elif c == ";":
            last = i + 1
    found.sort(key=lambda function: function[4])
    return [function[:4] for function in found]


def private_catches(body):
    """The offsets in body of its catch (...) blocks that do not end in "throw;"."""
    offsets = []
    for match in CATCH_ALL.finditer(body):
        if match.start() > 0 and (body[match.start() - 1].isalnum() or body[match.start() - 1] == "_"):
            continue
        start = body.find("{", match.end())
        depth, j = 0, start
        while j < len(body):
            depth += {"{": 1, "}": -1}.get(body[j], 0)
            if depth == 0:
                break
            j += 1
        if re.search(r"\bthrow\s*;\s*$", body[start + 1:j]) is None:
            offsets.append(match.start())
    return offsets


def last_name(name):
    return name.split("::")[-1] if name else None


def thread_starts(text):
    """(offset, primitive) of every raw thread start (and std::thread object) in stripped text."""
    return [(match.start(), " ".join(match.group(1).split())) for match in RAW_THREAD.finditer(text)]


def violations_of(path, text, functions, neighbours):
    """(key, line) of every violation in one file's stripped text and its functions; key is what
    an ALLOWED row names. neighbours maps a free function's name to its definitions in the other
    files of the room, as (path, function)."""
    starts = {last_name(n) for arguments in THREAD_START.findall(text) for n in re.findall(r"[A-Za-z_][\w:]*", arguments)}
    local = {}
    for function in functions:
        local.setdefault(last_name(function[1]), []).append((path, function))
    guarded = {last_name(f[1]) for f in functions if GUARD.search(f[3])}
    found = []
    for line, name, reason, body in functions:
        if reason is None:
            continue
        for offset in private_catches(body):
            found.append(((path, name), "%s:%d: catch (...) in %s (%s): a host boundary catches only through "
                          "util::guardEntry" % (path, line + body.count("\n", 0, offset), name, reason)))
        # A helper one call below catches for the boundary; destructors clean up on their own.
        called = {last_name(n) for n in NAME.findall(body[1:]) if not last_name(n).startswith("~")} - {last_name(name)}
        for callee in sorted(called):
            for callee_path, (callee_line, callee_name, callee_reason, callee_body) in \
                    local.get(callee, neighbours.get(callee, [])):
                if callee_reason is not None:
                    continue  # a boundary of its own, checked as one
                for offset in private_catches(callee_body):
                    found.append(((callee_path, callee_name), "%s:%d: catch (...) in %s, called by %s (%s): a host "
                                  "boundary catches only through util::guardEntry"
                                  % (callee_path, callee_line + callee_body.count("\n", 0, offset), callee_name,
                                     name, reason)))
        thread_body = reason == "APR_THREAD_FUNC" or last_name(name) in starts
        if thread_body and not path.startswith(PLATFORM) and not GUARD.search(body) and not (called & guarded):
            found.append(((path, name), "%s:%d: thread body %s (%s) runs outside util::guardEntry"
                          % (path, line, name, reason)))
    if not path.startswith(PLATFORM) and path != THREAD_FILE:
        for offset, primitive in thread_starts(text):
            found.append(((path, primitive), "%s:%d: %s: a thread starts through util::AprThread or the platform layer"
                          % (path, text.count("\n", 0, offset) + 1, primitive)))
    return found


def room_of(path):
    """src/technology/<name> for a technology's file, else src/<area>."""
    parts = path.split("/")
    return "/".join(parts[:3] if len(parts) > 3 and parts[1] == "technology" else parts[:2])


def check(root, allowed):
    """The violations of the tree at root, one line each, given the allowed rows."""
    rows = {(row[0], row[1]) for row in allowed}
    files = {}
    for path in source_files(root):
        if path in GUARD_FILES:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            text = strip(source.read())
        files[path] = (text, definitions(text))
    free = {}  # (directory, name) -> [(path, function)] of free functions
    for path, (text, functions) in files.items():
        for function in functions:
            if function[1] is not None and "::" not in function[1]:
                free.setdefault((room_of(path), function[1]), []).append((path, function))
    used = set()
    violations = []
    seen = set()
    for path, (text, functions) in files.items():
        room = room_of(path)
        neighbours = {name: [d for d in definitions_ if d[0] != path]
                      for (area, name), definitions_ in free.items() if area == room}
        for key, line in violations_of(path, text, functions, neighbours):
            if key in rows:
                used.add(key)
            elif line not in seen:
                seen.add(line)
                violations.append(line)
    for row in allowed:
        if (row[0], row[1]) not in used:
            violations.append("check_guards.py: allowed %s in %s (%s): nothing needs it; remove the row" % row)
    return violations


def main(argv):
    return run_checker(argv, "check_guards.py", check, ALLOWED, "guard rule violation(s)")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
