// The opcode cache of the tests' engine, in place of the engine's compile when the setting
// opcache.enable is given non-zero. Not a header of its own: a part of ZendEngine.cpp, included
// inside its unnamed namespace after the engine's own compile.
//
// A thread keeps each file it compiled while the file's modification time stays. A request gets
// the file's code as a fresh op array and the file's functions as the very op arrays of the first
// compile, all naming the opcode arrays of that compile: their reserved pointers and opcode-array
// addresses outlive the request, as a cache in shared memory keeps them. A changed file is
// compiled again.

struct CachedScript {
    timespec modified{};
    std::unique_ptr<zend::zend_op_array> main;
    std::map<std::string, std::shared_ptr<zend::zend_op_array>> functions;
};

zend::zend_op_array* cachedCompileFile(zend::zend_file_handle* handle, int type QV_ZEND_TS_PARAM) {
    struct stat status;
    if (handle == nullptr || handle->fileName == nullptr || stat(handle->fileName, &status) != 0) return nullptr;
    static thread_local std::map<std::string, CachedScript> scripts;
    CachedScript& cached = scripts[handle->fileName];
    if (!cached.main || cached.modified.tv_sec != status.st_mtim.tv_sec ||
        cached.modified.tv_nsec != status.st_mtim.tv_nsec) {
        std::map<std::string, std::shared_ptr<zend::zend_op_array>> compiled;
        auto* const outer = userFunctions;
        userFunctions = &compiled;
        zend::zend_op_array* main = defaultCompileFile(handle, type QV_ZEND_TS_ARG);
        userFunctions = outer;
        if (main == nullptr) {
            scripts.erase(handle->fileName);
            return nullptr;
        }
        cached.main.reset(main);
        cached.main->opcodes = &cached.main->lines;
        cached.functions = std::move(compiled);
        for (auto& [name, function] : cached.functions) function->opcodes = &function->lines;
        cached.modified = status.st_mtim;
    }
    if (userFunctions != nullptr) {
        for (const auto& [name, function] : cached.functions) (*userFunctions)[name] = function;
    }
    return new zend::zend_op_array(*cached.main);
}

// Installs the cache as the engine's compile when the setting asks for it; the setting is the
// cache's own, registered as the cache would.
void startOpcodeCache() {
    const auto given = options.ini.find("opcache.enable");
    if (given == options.ini.end()) return;
    iniValues["opcache.enable"] = {0, given->second};
    if (std::strtol(given->second.c_str(), nullptr, 10) != 0) zend_compile_file = &cachedCompileFile;
}
