/*
 * Takes a Java virtual machine's call into the bootstrap up to the point where it can be forwarded
 * to the real agent library. prepareJavaEntry registers the family's Bootstrap, parses the option
 * string, prepares the log, loads the library and looks up the matching export, in that order,
 * because each step uses results of earlier ones. During the load, prepareVantorilOptionString may
 * rewrite the options; it shares a JavaOptionPair with prepareJavaEntry, which reads the rewritten
 * string back from it afterwards.
 */
#include "launcher/bootstrap/JavaEntry.h"

#include <memory>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "util/ArrayList.h"
#include "util/InvalidCharacters.h"
#include "util/Log.h"
#include "util/SecretMasking.h"

namespace launcher::bootstrap {

namespace {

// The part of the Java agent's configuration the bootstrap reads: the general options and the Java
// options "enablejvmpi" and "preallocateheap". Options only the agent library knows are left to
// the agent library to report.
class JavaEntryConfiguration : public agent::Configuration {
public:
    explicit JavaEntryConfiguration(util::Log* log) : agent::Configuration(log, util::String("qvagent")) {}

    void registerOptions(OptionTable& table) override {
        registerOption(table, "enablejvmpi", nullptr, agent::Option::BOOLEAN, &enableJvmpi_);
        registerOption(table, "preallocateheap", nullptr, agent::Option::BOOLEAN, &preallocateHeap_);
        agent::Configuration::registerOptions(table);
    }
    void warnUnknownOptions(const util::Properties&) override {}

    // Splits the option string at ',' into "name=value" pairs and applies them.
    bool parseOptionString(const char* options) {
        util::ArrayList<util::String> pieces(16);
        util::String(options).split(',', true, pieces);
        std::vector<const char*> arguments;
        for (uint64_t i = 0; i < pieces.size(); ++i) {
            // Holds pointers into the strings of pieces, so pieces must stay alive and unchanged
            // until parseOptions returns. Empty pieces, as in "a=1,,b=2", are left out.
            if (!pieces[i].isEmpty()) arguments.push_back(pieces[i].c_str());
        }
        parseOptions(static_cast<int32_t>(arguments.size()), arguments.empty() ? nullptr : arguments.data(), false);
        return true;
    }

    bool isEnableJvmpi() const { return enableJvmpi_ != 0; }
    bool isPreallocateHeap() const { return preallocateHeap_ != 0; }

private:
    // Registered by address in registerOptions, so parsing writes the value here directly; 0
    // remains when the option is absent.
    uint8_t enableJvmpi_ = 0;
    uint8_t preallocateHeap_ = 0;
};

struct EntryTexts {
    const char* name;
    const char* nullOptions;
    const char* emptyOptions;
};

// The name serves both as the log prefix and as the export looked up in the agent library, so it
// must match the exported function exactly. Attach has no texts for missing or empty options, and
// callers must not log those null pointers.
EntryTexts textsOf(JavaEntryKind kind) {
    switch (kind) {
        case JavaEntryKind::JVMPI_LOAD:
            return {"JVM_OnLoad", "JVM_OnLoad: got NULL agent options", "JVM_OnLoad: got empty agent options"};
        case JavaEntryKind::JVMTI_LOAD:
            return {"Agent_OnLoad", "Agent_OnLoad: got NULL agent options", "Agent_OnLoad: got empty agent options"};
        default:
            return {"Agent_OnAttach", nullptr, nullptr};
    }
}

// Only Agent_OnLoad reports the failed step and the status number; the other entries log just
// their name and the error text.
void logFailure(Bootstrap& bootstrap, JavaEntryKind kind, const char* step, apr_status_t status) {
    util::String text = bootstrap.getDsoErrorText(status);
    util::Log& log = bootstrap.getLog();
    if (!log.isLoggable(util::Log::SEVERE)) return;
    if (kind == JavaEntryKind::JVMTI_LOAD) {
        log.log(util::Log::SEVERE, "Agent_OnLoad(%s): Error %d - %s", step, static_cast<int>(status), text.c_str());
    } else {
        log.log(util::Log::SEVERE, "%s: %s", textsOf(kind).name, text.c_str());
    }
}

}  // namespace

void prepareVantorilOptionString(PreparationContext& context) {
    static const char* const COLLECTOR_OPTIONS[] = {"server", "collector",     "serverhost", "serverport",
                                                    "port",   "collectorlist", "usehttp"};
    constexpr const char* NAME = "technology::java::prepareVantorilOptionString";
    auto* pair = static_cast<JavaOptionPair*>(context.optionHolder);
    if (pair == nullptr) return;
    const bool debug = context.debug && util::Log::isLoggable(context.log, util::Log::DEBUG);
    if (debug) {
        context.log->log(util::Log::DEBUG, "%s: options_in: %s", NAME, util::maskSecrets(pair->received).c_str());
    }
    util::ArrayList<util::String> pieces(16);
    pair->received.split(',', true, pieces);
    for (uint64_t i = 0; i < pieces.size(); ++i) {
        util::ArrayList<util::String> parts(4);
        pieces.get(i).split('=', true, parts);
        // A piece without a value, such as a bare "usehttp", is kept.
        if (parts.size() < 2) continue;
        for (const char* option : COLLECTOR_OPTIONS) {
            if (parts.get(0).equals(option)) {
                // Emptied in place instead of removed, so the index of the outer loop stays valid.
                pieces.get(i).clear();
                break;
            }
        }
    }
    // With URLs u1 and u2, "server=old,name=x" keeps "name=x" and gains "server=u1;u2". Without
    // URLs nothing replaces the collector options that were cleared above.
    if (context.endpointUrls.size() > 0) {
        pieces.add(util::String("server=") + util::String::join(context.endpointUrls, ';', false));
    }
    pair->forwarded = util::String::join(pieces, ',', true);
    if (debug) {
        context.log->log(util::Log::DEBUG, "%s: options_out: %s", NAME, util::maskSecrets(pair->forwarded).c_str());
    }
}

void* prepareJavaEntry(BootstrapFamily& family, JavaEntryKind kind, const char* options, const char* source,
                       std::vector<char>& forwarded) {
    const EntryTexts texts = textsOf(kind);
    // A Bootstrap from an earlier call means the agent was already handled, so null tells the
    // entry to return 0 without a second load.
    if (Bootstrap* existing = family.latest()) {
        existing->debugLog("%s", texts.name);
        return nullptr;
    }
    Bootstrap* bootstrap = nullptr;
    void* function = nullptr;
    util::guardEntry(entrySite(texts.name, source, __LINE__), logOf(bootstrap), [&] {
        // Ownership passes to the family at once; the raw pointer stays usable for the steps below
        // and after a failure the Bootstrap remains registered.
        std::unique_ptr<Bootstrap> created(bootstrap = new Bootstrap());
        family.add(nullptr, std::move(created));
        JavaEntryConfiguration configuration(&bootstrap->getLog());
        util::Log& log = bootstrap->getLog();
        // Attach may come without options and is not warned about; its texts are null.
        if (kind != JavaEntryKind::JVMTI_ATTACH) {
            if (options == nullptr) {
                log.log(util::Log::WARNING, "%s", texts.nullOptions);
            } else if (options[0] == 0) {
                log.log(util::Log::WARNING, "%s", texts.emptyOptions);
            }
        }
        const bool accepted = configuration.parseOptionString(options);
        bootstrap->prepareLog(configuration);
        if (!accepted) return;
        if (kind == JavaEntryKind::JVMPI_LOAD) {
            // The option "enablejvmpi" turns the refusal into a mere warning and lets the load go
            // on; without it the entry ends here with null.
            log.log(configuration.isEnableJvmpi() ? util::Log::WARNING : util::Log::SEVERE,
                    "The Java Profiling Interface is not supported anymore.");
            if (!configuration.isEnableJvmpi()) return;
        }
        if (kind != JavaEntryKind::JVMTI_ATTACH) {
            if (configuration.isEnvironmentDetection()) {
                util::String name = configuration.getAgentName();
                util::replaceInvalidCharacters(name, "_-.[]");
                configuration.setAgentName(name);
            } else {
                log.log(util::Log::INFO, "Skipping environment detection as requested");
            }
        }
        logEntry(*bootstrap, configuration, texts.name);
        JavaOptionPair pair{util::String(options)};
        bootstrap->setPreallocateHeap(configuration.isPreallocateHeap());
        // The pair lives on this stack frame and is lent to the load as the option holder of the
        // preparation callback.
        apr_status_t status = bootstrap->loadAgent(Bootstrap::TECHNOLOGY_JAVA, configuration, "qvagentcore",
                                                   util::String(), &prepareVantorilOptionString, &pair);
        if (status != APR_SUCCESS) {
            logFailure(*bootstrap, kind, "loadAgent", status);
            return;
        }
        void* address = nullptr;
        status = bootstrap->getSymbol(&address, texts.name);
        if (status != APR_SUCCESS) {
            logFailure(*bootstrap, kind, "getSymbol", status);
            return;
        }
        // A missing option string is forwarded as missing.
        forwarded.clear();
        if (options != nullptr || !pair.forwarded.isEmpty()) {
            // The extra 1 copies the terminating zero, so "a=b" takes four bytes. An empty but
            // present string yields a single zero byte, which keeps it distinct from the empty
            // vector that stands for none.
            forwarded.assign(pair.forwarded.c_str(), pair.forwarded.c_str() + pair.forwarded.length() + 1);
        }
        // Assigned last, so an early return or an exception in any step above leaves the result
        // null.
        function = address;
    });
    return function;
}

}  // namespace launcher::bootstrap
