// The driver program qvzenddriver: loads the engine library it is given (libphp5.so or
// libphp5ts.so) globally, as a PHP binary has its engine, and runs the engine's driver entry with
// the remaining arguments.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qvzenddriver <engine library> [driver options]\n");
        return 2;
    }
    void* engine = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
    if (engine == nullptr) {
        std::fprintf(stderr, "qvzenddriver: %s\n", dlerror());
        return 2;
    }
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(dlsym(engine, "qv_zend_driver_main"));
    if (entry == nullptr) {
        std::fprintf(stderr, "qvzenddriver: %s has no driver entry\n", argv[1]);
        return 2;
    }
    return entry(argc - 1, argv + 1);
}
