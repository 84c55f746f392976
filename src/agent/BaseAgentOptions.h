// A named set of free-form settings (agent options or debug flags): the names and values that
// were set, a copy of them taken at the end of start-up, and the collector-side apply that brings
// the set in line with what the collector sends.
//
// Threads: the start-up thread fills the set; afterwards the thread that receives the collector's
// settings calls apply while other threads (the instrumentation handshake) copy the current values
// with util::Properties::putAll. The current-values map is synchronised, and setDebugOption, clear,
// apply and applyDefaults hold its (re-entrant) lock for their whole run, so a copy taken with
// putAll sees the set either before or after an apply, never half of it. Readers of single values
// use getStringCopy; the characters given by getString may be replaced by a concurrent apply.
// Nothing here throws except std::bad_alloc (and AprException when a pool cannot be made at
// construction).
#pragma once

#include <apr_pools.h>

#include "util/AprPool.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/String.h"

namespace agent {

class BaseAgentOptions {
public:
    // log is not owned and may be null (nothing is logged then). The maps live in child pools of a
    // pool of this object's own, made under parent (a root pool when parent is null).
    BaseAgentOptions(util::Log* log, const char* prefix, apr_pool_t* parent = nullptr);

    BaseAgentOptions(const BaseAgentOptions&) = delete;
    BaseAgentOptions& operator=(const BaseAgentOptions&) = delete;

    // Stores one value; true when the name is known to the set. flag is the caller's pass-through
    // (applyDefaults forwards its flag, setDebugOption passes false).
    virtual bool setOption(const char* name, const char* value, bool flag) = 0;
    virtual ~BaseAgentOptions();
    // Sets defaults-applied, then calls setOption(name, value, flag) for every start-up value whose
    // name has no current value and afterwards for every current value.
    virtual void applyDefaults(bool flag);

    // False (and nothing happens) when name does not begin with the prefix (case-sensitive) or is
    // null. Otherwise logs "[AgentOptions] agent debug option: name=value" at info level (values
    // of secret-looking names masked as "***"), calls setOption(name, value, false) and records
    // name and value in the current values when it accepts them; returns true either way, so a
    // misspelled flag is consumed and only logged. A null value counts as "".
    bool setDebugOption(const char* name, const char* value);

    // The start-up values become a copy of the current values.
    void clear();

    // Brings the set in line with a set received from the collector:
    // 1. every current value the input does not name is restored to its start-up value (through
    //    setDebugOption) when that differs, or dropped from the current values when it has none;
    // 2. every input entry whose name begins with the prefix and whose value differs from the
    //    current one (empty when none) goes through setDebugOption.
    // The input's own lock (when it has one) is held only while its entries are copied out.
    void apply(const util::Properties& properties);

    // The current values (synchronised map; see the class comment).
    util::Properties& getProperties() { return current_; }
    const util::Properties& getProperties() const { return current_; }
    // The copy taken by clear. Read it only from the thread that changes the set.
    const util::Properties& getStartupProperties() const { return startup_; }

    const util::String& getPrefix() const { return prefix_; }
    util::Log* getLog() const { return log_; }
    bool isDefaultsApplied() const { return defaultsApplied_; }

    // True for a secret name (util::isSecretName); such values are logged as "***".
    static bool isSecretName(const char* name);

private:
    util::AprPool pool_;
    util::Properties current_;
    util::Properties startup_;
    util::String prefix_;
    util::Log* log_;
    bool defaultsApplied_ = false;
};

}  // namespace agent
