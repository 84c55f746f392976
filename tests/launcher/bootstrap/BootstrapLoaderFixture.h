// The fixture of the tests that run Bootstrap::loadAgent in the test process over the stand-in
// agent libraries: a scratch storage and install directory, the stand-in's record of its
// hand-over calls, loads with the tests' options, and the bootstrap log.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/Configuration.h"
#include "launcher/bootstrap/Bootstrap.h"
#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "util/HandOverState.h"
#include "util/Log.h"

namespace testsupport {

// The installed copy and the stored ones share this name and differ only in their directory.
inline const char* const FILE_NAME = "libqvagentcore.so";

// The digest file beside a stored library: 32 hexadecimal digits.
inline std::string hexDigest(const std::string& bytes) { return toHex(md5Of(bytes)); }

// RTLD_NOLOAD makes dlopen answer only for a library the process already holds, so asking loads
// nothing. A successful answer still takes a reference, which dlclose gives back; otherwise a
// later unload would leave the library in place.
inline bool isLoaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

class BootstrapLoaderTest : public ::testing::Test {
protected:
    // scratch_ is initialized before this body runs, so its path can be used here. The stored core
    // path names a library in the same directory where installed() expects the core.
    BootstrapLoaderTest() {
        setenv("QV_STUB_RECORD", record().c_str(), 1);
        util::storeAgentCorePath((scratch_.path() + "/install/agent/lib64/libqvagent.so").c_str());
    }
    ~BootstrapLoaderTest() override { unsetenv("QV_STUB_RECORD"); }

    std::string storage() const { return scratch_.path() + "/storage"; }
    std::string installed() const { return scratch_.path() + "/install/agent/lib64/" + FILE_NAME; }
    std::string stored(const char* version) const {
        return storage() + "/agent/downloads/veskor/native/" + version + "/linux-x86-64/" + FILE_NAME;
    }
    std::string record() const { return scratch_.path() + "/record.txt"; }
    // The suffix is the agent name, here the "unit" that load() passes as agentname.
    std::string lastUsedFile() const { return storage() + "/agent/conf/agent_sdk_qvagentcore_linux-x86-64.unit"; }

    // The target must contain a slash, since the part before the last one becomes the directory. A
    // failed ASSERT leaves only this helper, and the calling test runs on.
    void copy(const std::string& library, const std::string& to, bool withDigest) {
        ASSERT_EQ(0, std::system(("mkdir -p '" + to.substr(0, to.rfind('/')) + "'").c_str()));
        std::string bytes = readWholeFile(library);
        ASSERT_FALSE(bytes.empty());
        ASSERT_TRUE(writeWholeFile(to, bytes));
        if (withDigest) {
            ASSERT_TRUE(writeWholeFile(to + ".md5", hexDigest(bytes)));
        }
    }
    void writeLastUsed(const std::string& text) {
        ASSERT_EQ(0, std::system(("mkdir -p '" + storage() + "/agent/conf'").c_str()));
        ASSERT_TRUE(writeWholeFile(lastUsedFile(), text));
    }

    // Loads with the options given after the common ones; the log text goes to log_.
    apr_status_t load(int32_t technology, const std::vector<std::string>& extra) {
        // The Bootstrap comes first because the configuration is built on the address of its log.
        bootstrap_.reset(new launcher::bootstrap::Bootstrap());
        configuration_.reset(new agent::Configuration(&bootstrap_->getLog(), util::String("qvagent")));
        std::vector<std::string> options = {"storage=" + storage(), "agentname=unit", "loglevelcon=off",
                                            "debugflags=debugBootstrapNative=true", "wait=0"};
        options.insert(options.end(), extra.begin(), extra.end());
        // These pointers reach into the strings of options, so options must not change from here
        // until parseOptions returns.
        std::vector<const char*> arguments;
        for (const std::string& o : options) arguments.push_back(o.c_str());
        configuration_->parseOptions(static_cast<int32_t>(arguments.size()), arguments.data(), false);
        return bootstrap_->loadAgent(technology, *configuration_, util::String("qvagentcore"), util::String(), nullptr,
                                     nullptr);
    }
    // Joins every file in the storage's log folder with "_bootstrap" in its name, so several loads
    // over one storage are read together. Without the folder the text is empty and logged() is
    // false for a real fragment.
    std::string bootstrapLog() const {
        std::string text;
        DIR* directory = opendir((storage() + "/log").c_str());
        if (directory == nullptr) return text;
        while (struct dirent* entry = readdir(directory)) {
            std::string name(entry->d_name);
            if (name.find("_bootstrap") != std::string::npos) text += readWholeFile(storage() + "/log/" + name);
        }
        closedir(directory);
        return text;
    }
    bool logged(const std::string& fragment) const { return bootstrapLog().find(fragment) != std::string::npos; }

    ScratchDirectory scratch_{"qvbootstraploader"};
    // Declared before configuration_ and so destroyed after it at the end of a test: the log
    // outlives the configuration that was given its address.
    std::unique_ptr<launcher::bootstrap::Bootstrap> bootstrap_;
    std::unique_ptr<agent::Configuration> configuration_;
};

}  // namespace testsupport
