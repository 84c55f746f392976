"""The guard checker on tiny trees: each case writes its source files (one text: FILE) and names
the violations it must report (as the start of each line, in order)."""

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
    util::guardEntry(SITE, util::noLog, [&] {
        try {
            table->clear();
        } catch (...) {
            free(table);
            throw;
        }
    });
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

# Entries that hand their work to a helper: the helper's catch-all is the entry's.
DELEGATING = """
int store(const char* path) {
    try { return save(path); } catch (...) { return -1; }
}
int close(Table* table) {
    try { return table->close(); } catch (...) { table->reset(); throw; }
}
extern "C" int setPath(const char* path) { return store(path); }
extern "C" int release(Table* table) { return close(table); }
int Module::reload() { return store("x"); }
"""
HOOK = "src/technology/web/Hooks.cpp"
HOOKS = """
void runExecute(Data* data) {
    try { execute(data); } catch (...) { log(); }
}
"""
INSTALL = """
void executeHook(Data* data) { runExecute(data); }
void install() { engine.execute = &executeHook; }
"""

# Thread bodies: through the guard, its own or one call below, or not at all.
THREAD_BODIES = """
void* APR_THREAD_FUNC Sender::guarded(apr_thread_t*, void* data) {
    return util::guardEntry<void*>(SITE, util::noLog, nullptr, [&] { return run(data); });
}
void* guardedRun(void* data) {
    return util::guardEntry<void*>(SITE, util::noLog, nullptr, [&] { return run(data); });
}
void* APR_THREAD_FUNC Sender::delegating(apr_thread_t*, void* data) { return guardedRun(data); }
void* APR_THREAD_FUNC Sender::bare(apr_thread_t*, void* data) {
    static_cast<Sender*>(data)->loop();
    return nullptr;
}
"""

# Thread loops, found by what a runnable's body calls: a catch-all that logs only under a
# condition or only under the debug flag, one that logs or rethrows, and a loop no thread runs.
THREAD_LOOP_OWNERS = """
class Timer {
    util::FunctionRunnable body_{[this](apr_thread_t*) { loop(); }};
    void start() { util::AprThread::startSelfOwned([this] { serve(); }, pool_, 0); }
};
"""
THREAD_LOOPS = """
void Timer::loop() {
    try {
        while (!stopped()) step();
    } catch (...) {
        if (!quiet_) log("Unexpected exception");
    }
}
void Listener::loop() {
    while (!stopped()) {
        try { step(); } catch (...) { util::Log::logAt(log_, WARNING, "Unexpected exception"); stop(); }
    }
}
void Pump::loop() {
    for (;;) {
        try { step(); } catch (...) { cleanUp(); throw; }
    }
}
void Worker::serve() {
    do {
        try { step(); } catch (...) { debugLog("lost"); }
    } while (more());
}
void Pump::drain() {
    while (more()) {
        try { step(); } catch (...) { }
    }
}
"""

# Raw thread starts and what only names std::thread.
THREADS = """
std::thread::id owner = std::this_thread::get_id();
unsigned cores() { return std::thread::hardware_concurrency(); }
void Relay::start() {
    worker_ = std::thread([this] { read(); });
    readers_.emplace_back([this] { read(); });
}
void Timer::start() { apr_thread_create(&thread_, nullptr, &util::AprThread::threadMain, this, pool_); }
void Pipe::start() { thread_.reset(util::AprThread::create(this, nullptr, pool_)); }
"""
THREADS_HEADER = """
class Relay {
    std::vector<std::thread> readers_;
    std::jthread worker_;
};
"""

# Functions the host calls, each without a guard, then what needs none: a body that calls
# nothing, a member that only returns HRESULT, an address the code keeps for itself, a guarded
# helper of the file or of another file of the room, an entry that forwards to a guarded one.
UNGUARDED = """
extern "C" void setPath(const char* path) { store(path); }
void JNICALL Java_Native_call(JNIEnv* env, jclass) { call(env); }
HRESULT Profiler::ModuleLoadStarted(ModuleID id) { return load(id); }
int32_t Request::OnBeginRequest(HttpContext* context) { return begin(context); }
int hookHandler(request_rec* record) { return handle(record); }
apr_status_t outputFilter(ap_filter_t* f, apr_bucket_brigade* b) { return pass(f, b); }
apr_status_t cleanup(void* data) { return release(data); }
void onSignal(int number) { report(number); }
void onExit() { flush(); }
op_array* compileHook(file_handle* handle, int type) { return compile(handle, type); }
void forkChild() { reset(); }
void install(apr_pool_t* pool) {
    table.ap_hook_handler(&hookHandler, nullptr, nullptr, APR_HOOK_MIDDLE);
    table.ap_register_output_filter("f", &outputFilter, nullptr, AP_FTYPE_RESOURCE);
    apr_pool_cleanup_register(pool, nullptr, &cleanup, &cleanup);
    signal(SIGUSR1, onSignal);
    atexit(&onExit);
    *engine.compileFile = &compileHook;
    platform::registerForkHooks(nullptr, nullptr, &forkChild);
    functions->get_method_id = &getMethodId;
    functions->enter = &enterShort;
    Sorter sorter(&compare);
    sorter.run();
}
int compare(const void* a, const void* b) { return order(a, b); }
HRESULT Profiler::LockServer(BOOL) { return S_OK; }
HRESULT Module::readHeader(Reader* reader) { return reader->read(); }
extern "C" int exported(int value) { return guardedWork(value); }
extern "C" int shared(int value) { return roomWork(value); }
int guardedWork(int value) {
    return util::guardEntry<int>(SITE, util::noLog, -1, [&] { return work(value); });
}
int32_t getMethodId(Handle h, const char* name) { return registry(h)->find(name); }
int32_t enterShort(Handle h, int32_t id) { return enterLong(h, id, 0); }
int32_t enterLong(Handle h, int32_t id, int32_t serial) { return guardedWork(id + serial); }
"""
GUARDED_HELPER = """
int roomWork(int value) {
    return util::guardEntry<int>(SITE, util::noLog, -1, [&] { return work(value); });
}
"""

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
        FILE + ":15: thread body Sender::threadMain (APR_THREAD_FUNC) runs outside util::guardEntry",
        FILE + ":21: catch (...) in thread loop serviceMain swallows the exception without a log line",
        FILE + ":21: catch (...) in serviceMain (address handed over)",
        FILE + ":19: thread body serviceMain (address handed over) runs outside util::guardEntry",
        FILE + ":24: pthread_create: a thread starts through",
    ]),
    ("allowed row", "void start() { pthread_create(&t, nullptr, serviceMain, nullptr); }\n"
     "void* serviceMain(void*) { try { serve(); } catch (...) { } return nullptr; }\n",
     [ROW, (FILE, "pthread_create", "a reason")], []),
    ("unused row", INTERNAL, [ROW], ["check_guards.py: allowed %s in serviceMain" % FILE]),
    ("entries delegating to a helper that catches", DELEGATING, [], [
        FILE + ':3: catch (...) in store, called by setPath (extern "C")',
        FILE + ':9: release (extern "C") runs outside util::guardEntry: the host calls it',
    ]),
    ("a hook of another file of the room", {HOOK: HOOKS, FILE: INSTALL}, [], [
        HOOK + ":3: catch (...) in runExecute, called by executeHook (address handed over)",
    ]),
    ("a helper's row", DELEGATING, [(FILE, "store", "a reason")], [
        FILE + ':9: release (extern "C") runs outside util::guardEntry',
    ]),
    ("boundaries without a guard", {FILE: UNGUARDED, HOOK: GUARDED_HELPER}, [], [
        FILE + ':2: setPath (extern "C") runs outside util::guardEntry: the host calls it',
        FILE + ":3: Java_Native_call (JNICALL) runs outside",
        FILE + ":4: Profiler::ModuleLoadStarted (HRESULT) runs outside",
        FILE + ":5: Request::OnBeginRequest (IIS notification) runs outside",
        FILE + ":6: hookHandler (address handed over) runs outside",
        FILE + ":7: outputFilter (address handed over) runs outside",
        FILE + ":8: cleanup (address handed over) runs outside",
        FILE + ":9: onSignal (address handed over) runs outside",
        FILE + ":10: onExit (address handed over) runs outside",
        FILE + ":11: compileHook (address handed over) runs outside",
        FILE + ":12: forkChild (address handed over) runs outside",
        FILE + ":34: getMethodId (address handed over) runs outside",
    ]),
    ("a boundary's row", 'extern "C" void setPath(const char* path) { store(path); }\n',
     [(FILE, "setPath", "a reason")], []),
    ("thread bodies", THREAD_BODIES, [], [
        FILE + ":9: thread body Sender::bare (APR_THREAD_FUNC) runs outside util::guardEntry",
    ]),
    ("thread loops", {FILE: THREAD_LOOPS, "src/technology/web/Timer.h": THREAD_LOOP_OWNERS}, [], [
        FILE + ":5: catch (...) in thread loop Timer::loop swallows the exception without a log line",
        FILE + ":21: catch (...) in thread loop Worker::serve swallows the exception without a log line",
    ]),
    ("raw threads", {FILE: THREADS, "src/technology/web/Relay.h": THREADS_HEADER}, [], [
        "src/technology/web/Module.cpp:5: std::thread: a thread starts through util::AprThread",
        "src/technology/web/Module.cpp:8: apr_thread_create: a thread starts through util::AprThread",
        "src/technology/web/Relay.h:3: std::thread: a thread starts through util::AprThread",
        "src/technology/web/Relay.h:4: std::jthread: a thread starts through util::AprThread",
    ]),
    ("raw threads in the platform layer", {"src/platform/Relay_linux.cpp": THREADS}, [], []),
    ("a raw thread's row", THREADS_HEADER, [(FILE, "std::jthread", "a reason"), (FILE, "std::thread", "a reason")],
     []),
]


class CheckGuards(unittest.TestCase):
    def test_cases(self):
        for name, files, allowed, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for path, text in (files if isinstance(files, dict) else {FILE: files}).items():
                    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(root, path), "w") as out:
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
