/*
 * Fills a table of function and variable pointers by looking each name up in libraries already
 * loaded in the process. One macro list yields a row per table member, and a loop over the rows
 * writes the address found through the row's slot pointer. A name that cannot be found throws
 * ResolveError, which the binding loop turns into a message and false. Binding must have succeeded
 * before a caller relies on a table member, since an unbound one is null.
 */
#include "technology/webserver/apache/ServerFunctions.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "util/Dso.h"

namespace technology::apache {

namespace {

// The names the server's processes know their libraries by; the main program (Debian's apache2)
// after the server's own library names.
const char* const SERVER_LIBRARIES[] = {"libhttpd", "Apache", "httpd", "apache2"};
const char* const RUNTIME_LIBRARIES[] = {"libapr", "libapr-1", "libapr-1.so.0"};
const char* const UTILITY_LIBRARIES[] = {"libaprutil", "libaprutil-1", "libaprutil-1.so.0"};

struct Entry {
    const char* name;
    const char* fallback;
    LibraryList list;
    int32_t words;
    void** slot;
    bool variable;
};

// An entry of a variable: its data pointer converts to const volatile void*, a function pointer
// does not.
bool isVariable(const volatile void*) { return true; }
// The ellipsis ranks last among overloads, so it is taken only where the pointer conversion does
// not exist. The argument's type alone decides; its value, null before binding, plays no part.
bool isVariable(...) { return false; }

template <typename T>
void** slotOf(T& member) {
    return reinterpret_cast<void**>(const_cast<void*>(static_cast<const void*>(&member)));
}

}  // namespace

ResolveError::ResolveError(const char* symbol) : message_("Could not resolve symbol ") {
    message_.append(symbol != nullptr ? symbol : "(null)");
}

const char* const* libraryNames(LibraryList list, int32_t& count) {
    switch (list) {
        case LibraryList::SERVER:
            count = static_cast<int32_t>(std::size(SERVER_LIBRARIES));
            return SERVER_LIBRARIES;
        case LibraryList::RUNTIME:
            count = static_cast<int32_t>(std::size(RUNTIME_LIBRARIES));
            return RUNTIME_LIBRARIES;
        case LibraryList::RUNTIME_UTILITIES:
            break;
    }
    count = static_cast<int32_t>(std::size(UTILITY_LIBRARIES));
    return UTILITY_LIBRARIES;
}

ServerFunctionTable& serverFunctions() {
    static ServerFunctionTable table;
    return table;
}

void* findLoadedServerSymbol(const char* symbol, LibraryList list) {
    int32_t count = 0;
    const char* const* names = libraryNames(list, count);
    void* address = nullptr;
    return util::Dso::findSymbol(symbol, false, count, names, &address) ? address : nullptr;
}

void* resolveServerFunction(const char* name, int32_t words, LibraryList list, SymbolLookup lookup, bool variable) {
    // apr_bucket_type_eos, for instance, is listed under the utilities but asked of the main
    // program first. When that has no copy, the normal lookup below follows.
    if (variable && list != LibraryList::SERVER) {
        if (void* copy = lookup(name, LibraryList::SERVER)) return copy;
    }
#if defined(__i386__)
    char decorated[128];
    if (words >= 0) {
        // Two argument words turn ap_pass_brigade into _ap_pass_brigade@8. There is no second try
        // with the plain name; only a negative count leads to that.
        std::snprintf(decorated, sizeof(decorated), "_%s@%d", name, 4 * words);
        void* address = lookup(decorated, list);
        if (address == nullptr) throw ResolveError(name);
        return address;
    }
#else
    (void)words;
#endif
    void* address = lookup(name, list);
    if (address == nullptr) throw ResolveError(name);
    return address;
}

bool resolveServerFunctions(ServerFunctionTable& table, SymbolLookup lookup) {
#define QV_APACHE_ENTRY(member, type, list, words) \
    {#member, nullptr, LibraryList::list, words, slotOf(table.member), isVariable(table.member)},
    Entry entries[] = {QV_APACHE_SERVER_FUNCTIONS(QV_APACHE_ENTRY)};
#undef QV_APACHE_ENTRY
    for (Entry& entry : entries) {
        if (std::strcmp(entry.name, "ap_get_server_version") == 0) entry.fallback = "ap_get_server_description";
        if (std::strcmp(entry.name, "ap_get_scoreboard_worker_from_indexes") == 0) {
            entry.fallback = "ap_get_scoreboard_worker";
        }
    }
    try {
        for (const Entry& entry : entries) {
            // Skipping bound slots lets a repeated call go on after a failure and leaves preset
            // entries alone.
            if (*entry.slot != nullptr) continue;
            if (entry.fallback == nullptr) {
                *entry.slot = resolveServerFunction(entry.name, entry.words, entry.list, lookup, entry.variable);
                continue;
            }
            // A miss here is not final. If the fallback is missing too, its exception leaves the
            // inner handler for the outer one, and the message then names the fallback symbol.
            try {
                *entry.slot = resolveServerFunction(entry.name, entry.words, entry.list, lookup);
            } catch (const ResolveError&) {
                *entry.slot = resolveServerFunction(entry.fallback, entry.words, entry.list, lookup);
            }
        }
    } catch (const ResolveError& e) {
        std::fprintf(stderr, "Could not resolve all symbols: %s\n", e.what());
        std::fflush(stderr);
        return false;
    }
    return true;
}

bool resolveServerFunctions() { return resolveServerFunctions(serverFunctions(), &findLoadedServerSymbol); }

}  // namespace technology::apache
