#!/usr/bin/env python3
"""Checks that util::guardEntry is the only catch-all at a host boundary.

A host boundary is a function that the host or the runtime calls. The checker takes a function
for one when its definition shows it:
- it is exported: extern "C" (also inside an extern "C" block), JNIEXPORT or an *_EXPORT macro;
- it carries a calling convention of a callback: JNICALL (JNI natives, JVMTI callbacks),
  STDMETHODCALLTYPE, WINAPI, __stdcall or APR_THREAD_FUNC (thread start routines);
- it is a COM method (returns HRESULT: the CLR's and IIS's interfaces) or an IIS notification
  (a member named On<Event>);
- its address is handed over in its own file (&name: an httpd hook, filter or cleanup, a JVMPI
  event hook, a library callback) or it is the start routine of pthread_create/apr_thread_create.

A catch (...) in such a function is a violation unless the block ends in "throw;" (clean-up on
the way out), the file is the guard itself (src/util/EntryGuard.*) or ALLOWED lists it. Other
catch-alls (internal clean-up, destructors, retry loops below a guard) are not checked.

Usage: check_guards.py SOURCE_DIR. Prints one line per violation and exits 1 when there is any.
A catch-all that has to stay goes into ALLOWED with its reason; a row that no catch-all uses fails.
"""

import os
import re
import sys

from check_layering import run_checker, source_files

GUARD_FILES = ("src/util/EntryGuard.h", "src/util/EntryGuard.cpp")

# (file, function, reason): catch-alls in an entry that are not the entry's guard.
ALLOWED = [
    ("src/platform/DumpWriter_linux.cpp", "serviceMain",
     "src/platform sits below util and its guard: a failing crash callback answers 0 to the crashing thread"),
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


def catch_alls(text):
    """(line, function name, reason or None, rethrows) of every catch (...) in stripped text."""
    names = handed_over(text)
    found = []
    stack = []  # (kind, name, reason, extern C) per open brace; kind: scope, function, block
    last = 0  # where the current head starts
    i = 0
    while i < len(text):
        c = text[i]
        if c == "{":
            head = text[last:i]
            function = next((s for s in reversed(stack) if s[0] == "function"), None)
            in_extern_c = any(s[3] for s in stack)
            if function is not None:
                stack.append(("block", None, None, False))
            elif SCOPE.search(head):
                stack.append(("scope", None, None, bool(re.search(r'extern\s+"C"\s*$', head))))
            elif "(" in head and "=" not in head.split("(")[0]:
                name = function_name(head)
                stack.append(("function", name, entry_reason(head, name, in_extern_c, names), False))
            else:
                stack.append(("block", None, None, False))
            last = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            last = i + 1
        elif c == ";":
            last = i + 1
        elif c == "c":
            match = CATCH_ALL.match(text, i)
            if match is not None and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
                function = next((s for s in reversed(stack) if s[0] == "function"), None)
                line = text.count("\n", 0, i) + 1
                body = text.find("{", match.end())
                depth, j = 0, body
                while j < len(text):
                    depth += {"{": 1, "}": -1}.get(text[j], 0)
                    if depth == 0:
                        break
                    j += 1
                rethrows = re.search(r"\bthrow\s*;\s*$", text[body + 1:j]) is not None
                if function is not None:
                    found.append((line, function[1], function[2], rethrows))
                i = match.end()
                last = i
                continue
        i += 1
    return found


def check(root, allowed):
    """The violations of the tree at root, one line each, given the allowed catch-alls."""
    rows = {(row[0], row[1]) for row in allowed}
    used = set()
    violations = []
    for path in source_files(root):
        if path in GUARD_FILES:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            text = strip(source.read())
        for line, name, reason, rethrows in catch_alls(text):
            if reason is None or rethrows:
                continue
            if (path, name) in rows:
                used.add((path, name))
                continue
            violations.append("%s:%d: catch (...) in %s (%s): a host boundary catches only through util::guardEntry"
                              % (path, line, name, reason))
    for row in allowed:
        if (row[0], row[1]) not in used:
            violations.append("check_guards.py: allowed %s in %s (%s): no catch-all needs it; remove the row" % row)
    return violations


def main(argv):
    return run_checker(argv, "check_guards.py", check, ALLOWED, "unguarded boundary catch-all(s)")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
