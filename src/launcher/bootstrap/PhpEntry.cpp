#include "launcher/bootstrap/PhpEntry.h"

#include <apr_errno.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "util/Apr.h"
#include "util/AprException.h"
#include "util/Dso.h"
#include "util/ExecutablePath.h"
#include "util/Log.h"
#include "util/Path.h"
#include "util/SecretMasking.h"

namespace launcher::bootstrap {

namespace {

// The engine's libraries on this platform, in lookup order (PhpEntry.h); the program follows them.
const char* const ENGINE_LIBRARIES[] = {"libphp5", "libphp5ts", "libphp7", "libphp", "libphp8.2"};

// The engine's version texts, compared by prefix in this order; the 7.3-or-newer and unknown
// rows follow in detectZendVersion.
struct EngineVersion {
    const char* prefix;
    const char* message;
    const char* code;  // empty: no agent for this engine
};
constexpr EngineVersion ENGINE_VERSIONS[] = {
    {"Zend Engine v2.2.", "bootstrap: Detected unsupported PHP version 5.2.x: ", ""},
    {"Zend Engine v2.3.", "bootstrap: Detected PHP version 5.3.x: ", "53"},
    {"Zend Engine v2.4.", "bootstrap: Detected PHP version 5.4.x: ", "54"},
    {"Zend Engine v2.5.", "bootstrap: Detected PHP version 5.5.x: ", "55"},
    {"Zend Engine v2.6.", "bootstrap: Detected PHP version 5.6.x: ", "56"},
    {"Zend Engine v3.0.", "bootstrap: Detected PHP version 7.0.x: ", "70"},
    {"Zend Engine v3.1.", "bootstrap: Detected PHP version 7.1.x: ", "71"},
    {"Zend Engine v3.2.", "bootstrap: Detected PHP version 7.2.x: ", "72"},
};
constexpr const char* ENGINE_PREFIX = "Zend Engine v";
// The major engine digit follows the prefix; a text of this length or less has none after it.
constexpr std::size_t MAJOR_DIGIT = 13;
constexpr std::size_t SHORTEST_NEWER = 14;

struct ServerName {
    const char* code;
    const char* description;
};
constexpr ServerName SERVER_NAMES[] = {
    {"53", "PHP 5.3"}, {"54", "PHP 5.4"}, {"55", "PHP 5.5"}, {"56", "PHP 5.6"},
    {"70", "PHP 7.0"}, {"71", "PHP 7.1"}, {"72", "PHP 7.2"}, {"7plus", "PHP 7.X"},
};

using GetZendVersion = const char* (*)();

// The engine's libraries, then the program's file name.
util::ArrayList<util::String> phpEngineModules() {
    util::ArrayList<util::String> modules;
    for (const char* name : ENGINE_LIBRARIES) modules.add(util::String(name));
    char* program = nullptr;
    apr_size_t length = 0;
    if (util::getExecutablePath(nullptr, &program, &length) == APR_SUCCESS) {
        util::String name = util::Path::getFileName(util::String(program, static_cast<int32_t>(length)));
        if (!name.isEmpty()) modules.add(name);
    }
    std::free(program);
    return modules;
}

// The address of symbol in the first engine object that defines it; null when none does.
void* findEngineSymbol(const char* symbol) {
    util::ArrayList<util::String> modules = phpEngineModules();
    const char* names[std::size(ENGINE_LIBRARIES) + 1];
    int32_t count = 0;
    for (uint64_t i = 0; i < modules.size(); ++i) names[count++] = modules.get(i).c_str();
    void* address = nullptr;
    return util::Dso::findSymbol(symbol, false, count, names, &address) ? address : nullptr;
}

}  // namespace

util::String detectZendVersion(PhpMessages& messages) {
    auto getZendVersion = reinterpret_cast<GetZendVersion>(findEngineSymbol("get_zend_version"));
    if (getZendVersion == nullptr) {
        messages.add(util::String("bootstrap: cannot resolve get_zend_version"));
        return util::String();
    }
    // An engine that has not started yet answers no text: an unknown engine.
    const char* answered = getZendVersion();
    const char* text = answered != nullptr ? answered : "";
    for (const EngineVersion& version : ENGINE_VERSIONS) {
        if (std::strncmp(text, version.prefix, std::strlen(version.prefix)) == 0) {
            messages.add(util::String(version.message) + text);
            return util::String(version.code);
        }
    }
    if (std::strncmp(text, ENGINE_PREFIX, std::strlen(ENGINE_PREFIX)) == 0 && std::strlen(text) > SHORTEST_NEWER &&
        text[MAJOR_DIGIT] > '2') {
        messages.add(util::String("bootstrap: Detected PHP version 7.3 or newer: ") + text);
        return util::String("7plus");
    }
    messages.add(util::String("bootstrap: unknown Zend version: ") + text);
    return util::String();
}

util::String detectThreadSafePhp(PhpMessages& messages) {
    if (findEngineSymbol("tsrm_startup") != nullptr) {
        messages.add(util::String("bootstrap: Detected ts PHP (tsrm_startup present)"));
        return util::String("_ts");
    }
    messages.add(util::String("bootstrap: Detected non-ts PHP (tsrm_startup absent)"));
    return util::String();
}

util::String phpAgentLibraryName(PhpMessages& messages) {
    if (util::initializeApr() != APR_SUCCESS) return util::String();
    util::AprInitializer runtime;
    util::String code = detectZendVersion(messages);
    if (code.isEmpty()) return code;
    util::String name("qvphpagent");
    name.append(code.startsWith("7") ? util::String("7plus") : code);
    name.append(detectThreadSafePhp(messages));
    return name;
}

bool runsAsCgi() {
    // A CGI server gives every process it starts the interface's name; a FastCGI process gets
    // its requests' variables over its socket instead.
    const char* gateway = std::getenv("GATEWAY_INTERFACE");
    if (gateway == nullptr) return false;
    for (const char* expected = "CGI/"; *expected != '\0'; ++expected, ++gateway) {
        if (std::toupper(static_cast<unsigned char>(*gateway)) != *expected) return false;
    }
    return true;
}

util::String describePhpServer(const util::String& versionCode) {
    for (const ServerName& server : SERVER_NAMES) {
        if (versionCode.equals(server.code)) return util::String(server.description);
    }
    return util::String("PHP ");
}

PHPOptionsStringConsumer::~PHPOptionsStringConsumer() = default;

void PHPOptionsStringConsumer::consume(const util::String& options, bool debug, util::Log* log) {
    if (debug && util::Log::isLoggable(log, util::Log::DEBUG)) {
        log->log(util::Log::DEBUG, "Setting QV_PHP_OPTIONS to %s", util::maskSecrets(options).c_str());
    }
    util::AprException::check(setEnvironmentValue("QV_PHP_OPTIONS", options));
}

util::String PHPOptionsStringConsumer::getServerDescription() {
    PhpMessages dropped;
    return describePhpServer(detectZendVersion(dropped));
}

}  // namespace launcher::bootstrap
