"""The guard checker on tiny trees: each case writes one source file and names the violations it
must report (as the start of each line, in order)."""

import os
import tempfile
import unittest

from check_guards import check

FILE = "src/technology/web/Module.cpp"
GUARDED = """
extern "C" int entry(int value) {
    return util::guardEntry<int>({"entry", SOURCE, __LINE__}, util::noLog, -1, [&] { return work(value); });
}
void JNICALL Java_Native_call(JNIEnv* env, jclass) {
    util::guardEntry(at(__func__, __LINE__), currentLog, [&] { call(env); });
}
"""
INTERNAL = """
// A comment with catch (...) and a string do not count: "catch (...)".
#define QV_EXPORT extern "C" __attribute__((visibility("default")))
int helper() {
    try {
        return work();
    } catch (...) {
        return -1;
    }
}
Holder::~Holder() {
    try {
        close();
    } catch (...) {
    }
}
extern "C" void release(Table* table) {
    try {
        table->clear();
    } catch (...) {
        free(table);
        throw;
    }
}
"""
ENTRIES = """
extern "C" {
void setPath(const char* path) {
    try { store(path); } catch (...) {}
}
}
QV_WEB_EXPORT int exported() { try { return 1; } catch (...) { return 0; } }
int Module::hookRequest(request_rec* record) {
    try { return handle(record); } catch (...) { }
    return DECLINED;
}
void Module::setHooks(apr_pool_t*) { table.ap_hook_handler(&Module::hookRequest, nullptr); }
HRESULT Profiler::Shutdown() { try { stop(); } catch (...) { } return S_OK; }
int32_t Request::OnBeginRequest(HttpContext* context) { try { return 0; } catch (...) { return 0; } }
void* APR_THREAD_FUNC Sender::threadMain(apr_thread_t* thread, void* data) {
    try { run(); } catch (...) { }
    return nullptr;
}
void* serviceMain(void*) {
    for (;;) {
        try { serve(); } catch (...) { }
    }
}
void start() { pthread_create(&thread, nullptr, serviceMain, nullptr); }
"""
ROW = (FILE, "serviceMain", "a reason")

CASES = [
    ("guarded entries", GUARDED, [], []),
    ("internal catch-alls and a clean-up that rethrows", INTERNAL, [], []),
    ("entries of every kind", ENTRIES, [], [
        FILE + ':4: catch (...) in setPath (extern "C")',
        FILE + ":7: catch (...) in exported (QV_WEB_EXPORT)",
        FILE + ":9: catch (...) in Module::hookRequest (address handed over)",
        FILE + ":13: catch (...) in Profiler::Shutdown (HRESULT)",
        FILE + ":14: catch (...) in Request::OnBeginRequest (IIS notification)",
        FILE + ":16: catch (...) in Sender::threadMain (APR_THREAD_FUNC)",
        FILE + ":21: catch (...) in serviceMain (address handed over)",
    ]),
    ("allowed row", "void start() { pthread_create(&t, nullptr, serviceMain, nullptr); }\n"
     "void* serviceMain(void*) { try { serve(); } catch (...) { } return nullptr; }\n", [ROW], []),
    ("unused row", INTERNAL, [ROW], ["check_guards.py: allowed %s in serviceMain" % FILE]),
]


class CheckGuards(unittest.TestCase):
    def test_cases(self):
        for name, text, allowed, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, os.path.dirname(FILE)))
                with open(os.path.join(root, FILE), "w") as out:
                    out.write(text)
                violations = check(root, allowed)
                self.assertEqual(len(violations), len(expected), violations)
                for line, start in zip(violations, expected):
                    self.assertTrue(line.startswith(start), (line, start))

    def test_the_guard_itself_is_left_out(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src/util"))
            with open(os.path.join(root, "src/util/EntryGuard.h"), "w") as out:
                out.write('extern "C" void report() noexcept { try { log(); } catch (...) { } }\n')
            self.assertEqual(check(root, []), [])


if __name__ == "__main__":
    unittest.main()
