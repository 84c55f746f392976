/*
 * Turns the mainframe agent's options into checked settings and reports them in the log.
 * registerOptions ties each option name to a field, parseOptions lets the base class fill those
 * fields and then derives sizes in bytes, times in microseconds and pipe open modes, and
 * printOptions shows the result, so the three belong in that order. The sizes as given are kept
 * beside the limited ones, because the printout needs them to warn about a value that was changed.
 * printOptions also changes state: with a remote agent configured it clears the listener port.
 */
#include "technology/zagent/base/ZConfiguration.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdint>

#include "util/Log.h"

namespace zagent::base {

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

// value * factor, held within the 64-bit range.
int64_t scaled(int64_t value, int64_t factor) {
    // factor must be positive. Dividing the limit, rather than multiplying first, avoids signed
    // overflow, which is undefined in C++. With factor 1024 a value above 9007199254740991 answers
    // INT64_MAX, which parseOptions then cuts down like any other size that is too large.
    if (value > INT64_MAX / factor) return INT64_MAX;
    if (value < INT64_MIN / factor) return INT64_MIN;
    return value * factor;
}

}  // namespace

ZConfiguration::ZConfiguration(util::Log* log, const util::String& name, const util::String& programPath)
    : agent::Configuration(log, name), programPath_(programPath) {
    // Set in the body because agentName_ is inherited, and an initialiser list cannot name a base
    // class's member.
    agentName_ = "qvzagent";
}

ZConfiguration::~ZConfiguration() {}

void ZConfiguration::registerOptions(OptionTable& table) {
    // The general agent options go into the same table, so a name added below must not clash with
    // one of theirs.
    agent::Configuration::registerOptions(table);
    // The field's address is passed along with the option type, so the two must agree: here
    // INTEGER goes with int64_t, BOOLEAN with uint8_t, TEXT with util::String and ENDPOINT with
    // agent::EndPoint.
    registerOption(table, "transactiontimeout", nullptr, agent::Option::INTEGER, &transactionTimeout_);
    registerOption(table, "osrlistenerport", nullptr, agent::Option::INTEGER, &osrListenerPort_);
    registerOption(table, "configpipename", nullptr, agent::Option::TEXT, &configPipeName_);
    registerOption(table, "configpipefd", nullptr, agent::Option::INTEGER, &configPipeDescriptor_);
    registerOption(table, "configpipeflags", nullptr, agent::Option::TEXT, &configPipeFlags_);
    registerOption(table, "datapipename", nullptr, agent::Option::TEXT, &dataPipeName_);
    registerOption(table, "datapipefd", nullptr, agent::Option::INTEGER, &dataPipeDescriptor_);
    registerOption(table, "datapipeflags", nullptr, agent::Option::TEXT, &dataPipeFlags_);
    registerOption(table, "usememobject", nullptr, agent::Option::BOOLEAN, &useMemoryObject_);
    registerOption(table, "usetransactionbuffers", nullptr, agent::Option::BOOLEAN, &useTransactionBuffers_);
    registerOption(table, "agentqueuesize", nullptr, agent::Option::INTEGER, &agentQueueSize_);
    // The buffer size, the boundary and, further down, the heartbeat interval are stored as given,
    // in KiB and seconds. The getters answer other fields, which parseOptions computes from these.
    registerOption(table, "plnbuffersize", nullptr, agent::Option::INTEGER, &pellinBufferSizeOption_);
    registerOption(table, "plncompressboundary", nullptr, agent::Option::INTEGER, &pellinCompressionBoundaryOption_);
    registerOption(table, "plnlatencytimeout", nullptr, agent::Option::INTEGER, &pellinLatencyTimeout_);
    registerOption(table, "plnreconnimmediate", nullptr, agent::Option::BOOLEAN, &reconnectImmediately_);
    registerOption(table, "testmode", nullptr, agent::Option::BOOLEAN, &testMode_);
    registerOption(table, "enableziip", nullptr, agent::Option::BOOLEAN, &ziipEnabled_);
    registerOption(table, "playbackmode", nullptr, agent::Option::BOOLEAN, &playbackMode_);
    registerOption(table, "plnsimmode", nullptr, agent::Option::BOOLEAN, &pellinSimulationMode_);
    registerOption(table, "testsimulator", nullptr, agent::Option::INTEGER, &testSimulator_);
    registerOption(table, "commandport", nullptr, agent::Option::INTEGER, &commandPort_);
    // Only the command line names a remote agent: QV_SERVER names the collector.
    registerOption(table, "tolvaragent", nullptr, agent::Option::ENDPOINT, &remoteAgent_);
    registerOption(table, "osrheartbeatinterval", nullptr, agent::Option::INTEGER, &osrHeartbeatIntervalOption_);
    registerOption(table, "zagentqueuedmessagefactory", nullptr, agent::Option::BOOLEAN, &queuedMessageFactory_);
    registerOption(table, "zagentqueuedpooledmessagefactory", nullptr, agent::Option::BOOLEAN, &queuedPooledMessageFactory_);
    registerOption(table, "zagentnumberofworkerthreads", nullptr, agent::Option::INTEGER, &workerThreadCount_);
    registerOption(table, "zagentplaybackloops", nullptr, agent::Option::INTEGER, &playbackLoops_);
    registerOption(table, "testdb2agg", nullptr, agent::Option::BOOLEAN, &testDb2Aggregation_);
    registerOption(table, "testdliagg", nullptr, agent::Option::BOOLEAN, &testDliAggregation_);
    registerOption(table, "autoimsdisable", nullptr, agent::Option::BOOLEAN, &automaticImsDisable_);
}

// Looks for each letter anywhere in the text, so order does not matter and letters add up. "w"
// gives 0x2|0x4|0x10 = 0x16, "r+b" gives 0x1|0x2|0x20 = 0x23, and "a+" gives 0xF. A text with none
// of the four letters, the empty one included, gives 0.
int32_t ZConfiguration::parsePipeFlags(const util::String& flags) {
    int32_t mode = 0;
    const bool plus = flags.indexOf('+') >= 0;
    if (flags.indexOf('a') >= 0) mode = OPEN_WRITE | OPEN_CREATE | OPEN_APPEND | (plus ? OPEN_READ : 0);
    if (flags.indexOf('r') >= 0) mode |= OPEN_READ | (plus ? OPEN_WRITE : 0);
    if (flags.indexOf('w') >= 0) mode |= OPEN_WRITE | OPEN_CREATE | OPEN_TRUNCATE | (plus ? OPEN_READ : 0);
    if (flags.indexOf('b') >= 0) mode |= OPEN_BINARY;
    return mode;
}

void ZConfiguration::parseOptions(int32_t count, const char* const* arguments, bool override) {
    // Has to run first: everything below works on the fields that the base parsing fills.
    agent::Configuration::parseOptions(count, arguments, override);
    // 0 passes without a message, as it stands for no listener. 80 is reported and becomes 0,
    // while 1024 and 65535 are both kept.
    if (osrListenerPort_ != 0 && (osrListenerPort_ < 1024 || osrListenerPort_ > 65535)) {
        util::Log::logAt(log_, util::Log::SEVERE, "Invalid value for the proxy listening port specified: %" PRId64,
                         osrListenerPort_);
        osrListenerPort_ = 0;
    }
    configPipeOpenMode_ = parsePipeFlags(configPipeFlags_);
    dataPipeOpenMode_ = parsePipeFlags(dataPipeFlags_);
    pellinBufferSize_ = scaled(pellinBufferSizeOption_, 1024);
    pellinCompressionBoundary_ = scaled(pellinCompressionBoundaryOption_, 1024);
    // The copies are taken before the limits are applied. Taken later, they would already be in
    // range and printOptions would have nothing to warn about.
    givenBufferSize_ = pellinBufferSize_;
    givenCompressionBoundary_ = pellinCompressionBoundary_;
    // An option of 32 gives 32768 bytes and stays, 4 gives 4096 and is raised to 8192, and 300
    // gives 307200 and is cut to 262144.
    if (pellinBufferSize_ > MAX_BUFFER_SIZE_LIMIT) {
        pellinBufferSize_ = MAX_BUFFER_SIZE;
    } else if (pellinBufferSize_ < MIN_BUFFER_SIZE) {
        pellinBufferSize_ = MIN_BUFFER_SIZE;
    }
    // Runs after the buffer size is limited, since it compares with the final size. With options 4
    // and 32 the buffer is 8192 bytes and the boundary 32768, so the boundary becomes 4096. A
    // boundary equal to the buffer size is kept, as with the defaults of 32 and 32.
    if (pellinBufferSize_ < pellinCompressionBoundary_ || pellinCompressionBoundary_ < 0) {
        pellinCompressionBoundary_ = pellinBufferSize_ / 2;
    }
    // 60 seconds become 60000000 microseconds.
    osrHeartbeatInterval_ = scaled(osrHeartbeatIntervalOption_, 1000000);
}

// Uses log_ without a null check, so callers must first have found the INFO level loggable. The
// value is formatted on its own and then passed as a "%s" argument, so a percent sign in a name or
// path is not taken as a format.
void ZConfiguration::printValue(const char* label, const char* format, ...) {
    va_list args;
    va_start(args, format);
    util::String value;
    value.vformat(format, args);
    va_end(args);
    log_->logAligned(util::Log::INFO, util::Log::LABEL_COLUMN, label, "%s", value.c_str());
}

void ZConfiguration::printOptions() {
    agent::Configuration::printOptions();
    const bool printing = util::Log::isLoggable(log_, util::Log::INFO);
    if (printing) printValue("Agent name", "%s", agentName_.c_str());
    // Tested apart from the log level, because the port must be cleared at the end of this block
    // even when nothing is printed.
    if (hasRemoteAgent()) {
        if (printing) {
            printValue("quorVanel Tolvar Agent", "%s:%i", remoteAgent_.host.c_str(),
                       static_cast<int>(remoteAgent_.port));
            printValue("configPipeName", "%s", configPipeName_.c_str());
            printValue("configPipeFD", "%" PRId64, configPipeDescriptor_);
            printValue("configPipeFlags", "%s", configPipeFlags_.c_str());
            printValue("dataPipeFD", "%" PRId64, dataPipeDescriptor_);
            printValue("dataPipeFlags", "%s", dataPipeFlags_.c_str());
            printValue("Use Memory Object", "%s", flag(isUseMemoryObject()));
            if (!isZiipEnabled()) printValue("Use Transaction Buffers", "%s", flag(isUseTransactionBuffers()));
            // The parsed interval is in microseconds and is divided back: 60000000 prints as 60.
            printValue("Osr HeartBeat Interval", "%" PRId64 " secopnds", osrHeartbeatInterval_ / 1000000);
            printValue("isEnabledZIIP", "%s", flag(isZiipEnabled()));
            // Checks the size as given, since the limited one is in range by now. The 256 and 8 in
            // the two messages are MAX_BUFFER_SIZE and MIN_BUFFER_SIZE in KiB, written out by
            // hand, so a change to either constant needs the text changed too.
            if (givenBufferSize_ > MAX_BUFFER_SIZE) {
                util::Log::logAt(log_, util::Log::WARNING,
                                 "Invalid value for the Pellin Agent buffer size. Setting to max value of %iK", 256);
            } else if (givenBufferSize_ < MIN_BUFFER_SIZE) {
                util::Log::logAt(log_, util::Log::WARNING,
                                 "Invalid value for the Pellin Agent buffer size. Setting to min value of %iK", 8);
            }
            printValue("Pellin Agent Buffer Size", "%" PRId64 "K", pellinBufferSize_ / 1024);
            if (givenCompressionBoundary_ > givenBufferSize_ || givenCompressionBoundary_ < 0) {
                util::Log::logAt(log_, util::Log::WARNING,
                                 "Invalid value for the Pellin Agent compression boundary.. Setting to half of the "
                                 "buffer size[%i]=%i",
                                 static_cast<int>(pellinBufferSize_ / 1024),
                                 static_cast<int>(pellinCompressionBoundary_ / 1024));
            }
            printValue("Pellin Agent Buffer Compression Boundary", "%" PRId64 "K", pellinCompressionBoundary_ / 1024);
        }
        // A process that connects to a remote agent listens for no mainframe-side agent, whatever
        // the log level.
        osrListenerPort_ = 0;
    }
    // Must stay below the clearing of the port. An earlier return would leave a quiet process with
    // its listener port still set.
    if (!printing) return;
    // Skipped when a remote agent is configured, as the port was set to 0 just above.
    if (osrListenerPort_ > 0) {
        printValue("OsrListener port", "%" PRId64, osrListenerPort_);
        printValue("Pellin Agent Latency Timeout", "%" PRId64 " seconds", pellinLatencyTimeout_);
    }
    printValue("Transaction timeout", "%" PRId64 " seconds", transactionTimeout_);
    if (isTestMode()) printValue("testMode", "true");
    if (isPlaybackMode()) printValue("playbackMode", "true");
    if (isPellinSimulationMode()) printValue("plnSimMode", "true");
    if (testSimulator_ != 0) printValue("testSimulator", "%" PRId64, testSimulator_);
    if (commandPort_ != 0) printValue("commandPort", "%" PRId64, commandPort_);
    if (isQueuedMessageFactory()) printValue("zAgentQueuedMessageFactory", "true");
    if (isQueuedPooledMessageFactory()) printValue("zAgentQueuedPooledMessageFactory", "true");
    if (workerThreadCount_ != 0) printValue("zAgentNumberOfWorkerThreads", "%" PRId64, workerThreadCount_);
    if (playbackLoops_ != 0) printValue("zAgentPlaybackLoops", "%" PRId64, playbackLoops_);
}

// The pointer leads into this object, so it must not outlive the configuration. Other names give
// null, which the caller has to check before writing.
int64_t* ZConfiguration::runtimeField(const char* name) {
    const util::String key(name);
    if (key == "transactiontimeout") return &transactionTimeout_;
    if (key == "plnlatencytimeout") return &pellinLatencyTimeout_;
    if (key == "osrheartbeatintervalsec") return &osrHeartbeatInterval_;
    return nullptr;
}

}  // namespace zagent::base
