// What the bootstrap's PHP entry (get_module) decides before it loads anything: the running
// engine's version and thread safety, read from the engine's objects already loaded in the
// process, the PHP agent library named after them, and the option-string consumer that hands the
// agent its options through QV_PHP_OPTIONS.
//
// Detection runs before any log exists: its lines are collected in a message list, which the entry
// writes to the bootstrap log once it has one. Threads: the engine calls get_module on its start-up
// thread; nothing here keeps state.
#pragma once

#include "launcher/bootstrap/WebserverLoader.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace launcher::bootstrap {

using PhpMessages = util::ArrayList<util::String>;

// The engine is looked up in the objects already loaded, in this order: its library as the PHP 5
// server modules and embed builds name it (non-thread-safe "libphp5", thread-safe "libphp5ts"),
// the names later releases' libraries have ("libphp7", "libphp", Debian's "libphp8.2"), and last
// the program itself, where a CLI, CGI or FastCGI build carries the engine.

// The version code of the running engine ("53" ... "56", "70", "71", "72", "7plus"), from the text
// of its get_zend_version; empty for no engine, a 5.2 or an unknown engine. Adds one message.
util::String detectZendVersion(PhpMessages& messages);
// "_ts" when the engine exports tsrm_startup, else ""; adds one message.
util::String detectThreadSafePhp(PhpMessages& messages);
// "qvphpagent" with "7plus" for every PHP 7 engine or else the version code, and the thread-safety
// suffix ("qvphpagent56_ts"); empty without a usable engine. Runs in its own portable-runtime
// initialisation.
util::String phpAgentLibraryName(PhpMessages& messages);
// Whether the process was started by a CGI server (GATEWAY_INTERFACE names "CGI/...", in any case): a process
// per request, which share one bootstrap log.
bool runsAsCgi();
// "PHP 5.3" ... "PHP 7.2" for the codes "53" ... "72", "PHP 7.X" for "7plus", else "PHP ".
util::String describePhpServer(const util::String& versionCode);

// Hands the PHP agent its option string through the environment variable QV_PHP_OPTIONS.
class PHPOptionsStringConsumer : public OptionsStringConsumer {
public:
    ~PHPOptionsStringConsumer() override;
    // Throws util::AprException when the variable cannot be set.
    void consume(const util::String& options, bool debug, util::Log* log) override;
    // The running engine's describePhpServer (detected again, its messages dropped).
    util::String getServerDescription() override;
};

}  // namespace launcher::bootstrap
