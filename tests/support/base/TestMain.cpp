// Entry point of every test program: the portable runtime is started once per process.
//
// The ThreadSanitizer stage runs only the programs labelled "threads" (the marker
// "// ctest-labels: threads" in the test's source). So that no program that starts a thread
// misses it, thread creation is watched here (pthread_create is interposed and forwarded), and
// under CTest, which hands a program its labels in QV_TEST_LABELS, a program that started a
// thread without the label fails and says so. Programs that embed a JVM (label "jvm") are
// exempt: the JVM starts its own threads and cannot run under ThreadSanitizer. Under
// ThreadSanitizer the runtime's own interception is left alone.
#include <apr_general.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> threadStarted{false};
// The test that was running when the first thread started ("" outside a test).
std::string firstStarter;

class ThreadWatch : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& test) override {
        if (threadStarted.load() && !named_) {
            named_ = true;
            firstStarter = std::string(test.test_suite_name()) + "." + test.name();
        }
    }

private:
    bool named_ = false;
};

bool labelled(const char* labels, const char* label) {
    const size_t n = std::strlen(label);
    for (const char* at = std::strstr(labels, label); at != nullptr; at = std::strstr(at + 1, label)) {
        const bool starts = at == labels || at[-1] == ',';
        const bool ends = at[n] == '\0' || at[n] == ',';
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

#if !defined(__SANITIZE_THREAD__)
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (next == nullptr) return EAGAIN;
    threadStarted.store(true);
    return next(thread, attributes, start, argument);
}
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (apr_initialize() != APR_SUCCESS) return 2;
    ::testing::UnitTest::GetInstance()->listeners().Append(new ThreadWatch());  // the list owns it
    int rc = RUN_ALL_TESTS();
    const char* labels = std::getenv("QV_TEST_LABELS");
    if (labels != nullptr && threadStarted.load() && !labelled(labels, "threads") &&
        !labelled(labels, "jvm")) {
        std::fprintf(stderr,
                     "%s started a thread: declare \"// ctest-labels: threads\" in this program's source "
                     "so that the ThreadSanitizer stage runs it\n",
                     firstStarter.empty() ? "a test" : firstStarter.c_str());
        rc = 1;
    }
    apr_terminate();
    return rc;
}
