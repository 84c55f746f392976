#!/usr/bin/env python3
"""Checks that every host boundary runs through util::guardEntry, that the guard is its only
catch-all, and that threads start guarded.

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
- a boundary the host calls runs through util::guardEntry, its own or that of a function it calls
  (in its file, or a free function of another file of the room). The host calls the exports, the
  callback conventions, the COM methods (an HRESULT member with a capitalised name; other HRESULT
  functions are the code's own), the IIS notifications, and the functions handed to the host as
  callbacks: registered (ap_hook_*, ap_register_*, apr_pool_cleanup_register, fork, exit and
  signal handlers) or stored into the host's pointer or record (*hook = &name, table->entry =
  &name, sa_handler). A body that
  calls nothing cannot throw and needs no guard; a function of the file that forwards to a
  guarded one is guarded; a catch-all of its own or one call below counts as the boundary's (and
  is checked by the next rule);
- a catch (...) in a boundary is a violation unless the block ends in "throw;" (clean-up on the
  way out); so is one in a function the boundary calls directly (defined in the same file, or a
  free function of another file of the same room), since it catches for the boundary;
- a thread body (APR_THREAD_FUNC or a start routine) runs its work through util::guardEntry,
  its own or that of a function of the file it calls;
- a thread starts through util::AprThread or the platform layer: apr_thread_create,
  pthread_create and any std::thread object elsewhere are violations;
- a thread loop (a thread body, or a function that a util::FunctionRunnable or
  util::AprThread::startSelfOwned body of the room calls, holding a while, for or do loop) never
  swallows an exception unseen: each of its catch (...) blocks rethrows or writes a log line
  whatever its conditions (a log call among the block's own statements, not under an if).
The guard itself (src/util/EntryGuard.*) is left out, and src/platform, below util and its
guard, keeps its own threads and entries. Other catch-alls (internal clean-up, destructors, retry
loops below a guard outside a thread loop) are not checked.

Usage: check_guards.py SOURCE_DIR. Prints one line per violation and exits 1 when there is any.
What has to stay goes into ALLOWED with its reason, named by file and function (or the raw
thread start: "std::thread", "apr_thread_create"); a row that nothing needs fails.
"""

import os
import re
import sys

from check_layering import run_checker, source_files

GUARD_FILES = ("src/util/EntryGuard.h", "src/util/EntryGuard.cpp")

# (file, function or raw thread start, reason): a boundary without the guard, a catch-all at or
# one call below an entry that is not the entry's guard, a thread body without one, a thread
# started raw.
HEAP_THREAD = ("its body runs in util::guardEntry, but the dump's last owner may end on the data thread itself, "
               "and a util::AprThread writes its result after the body")
ALLOWED = [
    ("src/platform/DumpWriter_linux.cpp", "serviceMain",
     "src/platform sits below util and its guard: a failing crash callback answers 0 to the crashing thread"),
    ("src/technology/host/HostAgentService.cpp", "HostAgentService::run",
     "the service's exit code stands whatever the agent's destructor throws"),
    ("src/technology/java/JavaNatives.cpp", "writeTo",
     "the buffer natives answer any failed write with BufferOverflowException into Java"),
    ("src/wsmaster/LightweightChainletParser.cpp", "text",
     "the parser's own reader: the address stored (exit.result = &text) is a local string's, not this member's"),
    ("src/technology/dotnet/runtime/DotNetHeap.cpp", "std::thread", HEAP_THREAD),
    ("src/technology/dotnet/runtime/DotNetHeap.h", "std::thread", HEAP_THREAD),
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
# Where the host is handed a callback: an httpd hook, filter or pool clean-up, a fork, exit or
# signal handler, or an address stored into the host's own pointer (an engine's hook variable).
REGISTRATION = re.compile(r"\b(?:ap_hook_\w+|ap_register_\w+|apr_pool_cleanup_register|registerForkHooks"
                          r"|pthread_atfork|atexit|at_quick_exit|(?<![.>])signal|apr_signal)\s*\(([^;]*)\)\s*;")
CALLBACK_ARGUMENT = re.compile(r"(?:^|,)\s*&?\s*([A-Za-z_][\w:]*)\s*(?=,|$)")
STORED = re.compile(r"(?:\*\s*[\w.>\[\]-]+|\bsa_(?:handler|sigaction))\s*=\s*&?\s*([A-Za-z_][\w:]*)\s*;"
                    r"|(?:\.|->)\s*\w+\s*=\s*&\s*([A-Za-z_][\w:]*)\s*;")
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "noexcept", "static_cast",
            "reinterpret_cast", "const_cast", "catch", "defined"}
# A raw thread: the C starts and any std::thread object (std::thread::id and the like are names).
RAW_THREAD = re.compile(r"\b(pthread_create|apr_thread_create|std\s*::\s*j?thread)\b(?!\s*::)")
# A thread whose body is a function of its owner: the names its runnable's body calls.
RUNNER = re.compile(r"\b(?:FunctionRunnable|startSelfOwned)\b[^{;]*\{([^}]*)\}")
LOOP = re.compile(r"\b(?:while|for|do)\b")
# A log call: log(...), logAt, Log::log..., a member such as log_->warning is not one; debugLog
# writes only under its flag and does not count.
LOG_CALL = re.compile(r"\b(?!debug)\w*(?:log|Log)\w*\s*\(")
CONTROL = re.compile(r"^(?:if|else|for|while|switch|do|case)\b")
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
    names = set(ADDRESS.findall(text)) | registered(text)
    for arguments in THREAD_START.findall(text):
        names.update(re.findall(r"[A-Za-z_][\w:]*", arguments))
    return names


def entry_reason(signature, name, in_extern_c, names):
    """Why the function is a host boundary, or None."""
    marker = MARKERS.search(signature)
    if marker is not None and not (in_extern_c and marker.group(0) == "HRESULT"):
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


def catch_alls(body):
    """(offset, block text between its braces) of every catch (...) in body."""
    blocks = []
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
        blocks.append((match.start(), body[start + 1:j]))
    return blocks


def rethrows(block):
    return re.search(r"\bthrow\s*;\s*$", block) is not None


def private_catches(body):
    """The offsets in body of its catch (...) blocks that do not end in "throw;"."""
    return [offset for offset, block in catch_alls(body) if not rethrows(block)]


def logs_always(block):
    """Whether one of the block's own statements (not one nested in braces or under a control
    statement) calls a log function."""
    statement, depth = [], 0
    for c in block + ";":
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                statement = []  # a braced part ends a statement of its own
            continue
        if depth > 0:
            continue
        if c == ";":
            text = "".join(statement).strip()
            if text and not CONTROL.match(text) and LOG_CALL.search(text):
                return True
            statement = []
        else:
            statement.append(c)
    return False


def thread_loop_callees(text):
    """The names that the runnable bodies of a file's threads call."""
    return {last_name(n) for body in RUNNER.findall(text) for n in NAME.findall(body)}


def registered(text):
    """Names the file hands to the host as callbacks: registered or stored into its pointers."""
    names = set()
    for arguments in REGISTRATION.findall(text):
        names.update(last_name(n) for n in CALLBACK_ARGUMENT.findall(arguments))
    names.update(last_name(a or b) for a, b in STORED.findall(text))
    return names


def host_called(name, reason, callbacks):
    """Whether the host or the runtime calls the boundary, so that it goes through the guard: an
    export, a callback convention, a COM method (HRESULT and a capitalised member), an IIS
    notification or a registered callback. Other functions whose address the file takes may be
    called only by the code itself."""
    if reason is None:
        return False
    if reason == "address handed over":
        return last_name(name) in callbacks
    if reason == "HRESULT":
        return "::" in name and last_name(name)[:1].isupper()
    return True


def calls_nothing(body):
    """A body that calls no function cannot throw (return S_OK; a field stored)."""
    return all(n in KEYWORDS for n in NAME.findall(body[1:])) and not re.search(r"\b(?:new|throw)\b", body)


def last_name(name):
    return name.split("::")[-1] if name else None


def thread_starts(text):
    """(offset, primitive) of every raw thread start (and std::thread object) in stripped text."""
    return [(match.start(), " ".join(match.group(1).split())) for match in RAW_THREAD.finditer(text)]


def violations_of(path, text, functions, neighbours, thread_loops=frozenset()):
    """(key, line) of every violation in one file's stripped text and its functions; key is what
    an ALLOWED row names. neighbours maps a free function's name to its definitions in the other
    files of the room, as (path, function); thread_loops names the functions that the room's
    runnable bodies call."""
    starts = {last_name(n) for arguments in THREAD_START.findall(text) for n in re.findall(r"[A-Za-z_][\w:]*", arguments)}
    local = {}
    for function in functions:
        local.setdefault(last_name(function[1]), []).append((path, function))
    # What guards a boundary from one call below: util::guardEntry, or a catch-all of its own (a
    # catch-all one call below counts as the boundary's, reported or allowed as such).
    def guards(body):
        return GUARD.search(body) is not None or bool(private_catches(body))
    guarded = {last_name(f[1]) for f in functions if guards(f[3])}
    guarded |= {name for name, definitions_ in neighbours.items() if any(guards(d[1][3]) for d in definitions_)}
    # A function of the file that hands its work to a guarded one is guarded too (an entry that
    # forwards to another entry).
    calls = {last_name(f[1]): {last_name(n) for n in NAME.findall(f[3][1:])} for f in functions if f[1]}
    while True:
        more = {name for name, callees in calls.items() if name not in guarded and callees & guarded}
        if not more:
            break
        guarded |= more
    # A thread's work runs in the guard itself.
    thread_guarded = {last_name(f[1]) for f in functions if GUARD.search(f[3])}
    callbacks = registered(text)
    found = []
    for line, name, reason, body in functions:
        thread_body = reason == "APR_THREAD_FUNC" or last_name(name) in starts
        if (thread_body or last_name(name) in thread_loops) and LOOP.search(body) and not path.startswith(PLATFORM):
            for offset, block in catch_alls(body):
                if not rethrows(block) and not logs_always(block):
                    found.append(((path, name), "%s:%d: catch (...) in thread loop %s swallows the exception "
                                  "without a log line" % (path, line + body.count("\n", 0, offset), name)))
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
        if path.startswith(PLATFORM) or GUARD.search(body):
            continue
        if thread_body and not (called & thread_guarded):
            found.append(((path, name), "%s:%d: thread body %s (%s) runs outside util::guardEntry"
                          % (path, line, name, reason)))
        elif not thread_body and host_called(name, reason, callbacks) and not guards(body) \
                and not (called & guarded) and not calls_nothing(body):
            found.append(((path, name), "%s:%d: %s (%s) runs outside util::guardEntry: the host calls it"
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
    thread_loops = {}  # room -> names its runnable bodies call
    for path, (text, _) in files.items():
        thread_loops.setdefault(room_of(path), set()).update(thread_loop_callees(text))
    used = set()
    violations = []
    seen = set()
    for path, (text, functions) in files.items():
        room = room_of(path)
        neighbours = {name: [d for d in definitions_ if d[0] != path]
                      for (area, name), definitions_ in free.items() if area == room}
        for key, line in violations_of(path, text, functions, neighbours, thread_loops.get(room, set())):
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
