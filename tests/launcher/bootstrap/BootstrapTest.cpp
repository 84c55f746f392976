// Bootstrap::loadAgent in the test process over a stand-in agent library that records its
// hand-over calls: the local library, the last-used library (only inside the storage directory and
// only while it matches its digest), the newest stored one, no library at all, a library without
// hand-over exports, unloading (never for Java), a library swapped between its check and its load,
// the Java heap reservation, the consumed wait, and the bootstrap log's name.
#include "launcher/bootstrap/Bootstrap.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/Configuration.h"
#include "launcher/bootstrap/BootstrapLoaderFixture.h"
#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "util/Bin.h"
#include "util/HandOverState.h"
#include "util/Log.h"

namespace {

using launcher::bootstrap::Bootstrap;
using testsupport::FILE_NAME;
using testsupport::hexDigest;
using testsupport::isLoaded;
using testsupport::ScratchDirectory;
using util::String;

class BootstrapTest : public testsupport::BootstrapLoaderTest {};

// The record is compared as a whole, so an additional call, a missing one or another order fails.
// The path handed over is that of the library loaded, and with wait=0 the consumed wait is 0.
TEST_F(BootstrapTest, LocalLibraryHandOverInOrder) {
    copy(QV_STUB_AGENT_CORE, installed(), false);
    ASSERT_EQ(0, load(Bootstrap::TECHNOLOGY_NATIVE, {"nobootstrap=true"}));
    EXPECT_EQ("setBootstrapped 7.2.0.1697\nsetAgentCorePath " + installed() + "\nsetWaitConsumed 0\n",
              testsupport::readWholeFile(record()));
    EXPECT_TRUE(logged("Configured to not download module - loading local module"));
    EXPECT_TRUE(logged("Successfully loaded agent binary " + installed()));
    // Local-only mode records nothing in the configuration folder.
    EXPECT_NE(0, access(lastUsedFile().c_str(), F_OK));

    void* entry = nullptr;
    EXPECT_EQ(0, bootstrap_->getSymbol(&entry, "Agent_OnLoad"));
    EXPECT_NE(nullptr, entry);
    // The entry still holds the address of Agent_OnLoad here, so the null check below shows that a
    // failed lookup clears it.
    apr_status_t missing = bootstrap_->getSymbol(&entry, "noSuchExport");
    EXPECT_NE(0, missing);
    EXPECT_EQ(nullptr, entry);
    EXPECT_NE(std::string::npos, std::string(bootstrap_->getDsoErrorText(missing).c_str()).find(" - "));
    EXPECT_TRUE(logged("Getting symbol 'noSuchExport'"));

    // Checked before and after the unload, so that the later false comes from unloadAgent and not
    // from a library that never was there.
    EXPECT_TRUE(isLoaded(installed()));
    EXPECT_EQ(0, bootstrap_->unloadAgent());
    EXPECT_FALSE(bootstrap_->isLoaded());
    EXPECT_FALSE(isLoaded(installed()));
    // After the unload even a name that was found before gives STATUS_NO_SYMBOL.
    EXPECT_EQ(Bootstrap::STATUS_NO_SYMBOL, bootstrap_->getSymbol(&entry, "Agent_OnLoad"));
    EXPECT_TRUE(logged("Unloading the agent"));
}

// The bare stub has none of the three hand-over exports. Each missing one costs a warning in the
// log, while the load itself still returns 0.
TEST_F(BootstrapTest, LibraryWithoutHandOverExportsStillLoads) {
    copy(QV_STUB_BARE, installed(), false);
    ASSERT_EQ(0, load(Bootstrap::TECHNOLOGY_NATIVE, {"nobootstrap=true"}));
    for (const char* warning : {"setBootstrapped not found", "setAgentCorePath not found", "setWaitConsumed not found"}) {
        EXPECT_TRUE(logged(warning)) << warning;
    }
}

// For Java, unloadAgent reports success but leaves the library in the process.
TEST_F(BootstrapTest, JavaLibraryStaysLoaded) {
    copy(QV_STUB_AGENT_CORE, installed(), false);
    ASSERT_EQ(0, load(Bootstrap::TECHNOLOGY_JAVA, {"nobootstrap=true"}));
    EXPECT_EQ(0, bootstrap_->unloadAgent());
    EXPECT_TRUE(logged("Not unloading of the agent"));
    // Destroying the Bootstrap must not unload the library either.
    bootstrap_.reset();
    EXPECT_TRUE(isLoaded(installed()));
}

// Each case builds its own storage and installation, loads without nobootstrap, and then checks
// the status, the log, the stub's record and the last-used file.
TEST_F(BootstrapTest, ChoosesTheLibrary) {
    struct Case {
        const char* name;
        std::string lastUsed;      // content of the last-used file; "-" for none
        bool storedVerified;       // 7.1.0.0 stored with its digest
        bool storedTampered;       // 7.5.0.0 stored, then changed
        bool installedLibrary;
        std::string loaded;        // "" when nothing is loaded (status 2)
        std::string line;          // a line the bootstrap log holds
        std::string lastUsedAfter; // the last-used file afterwards
    };
    // The last-used file holds paths relative to the storage directory, so these serve both as its
    // content and as the expected result.
    const std::string v71 = "agent/downloads/veskor/native/7.1.0.0/linux-x86-64/libqvagentcore.so";
    const std::string v75 = "agent/downloads/veskor/native/7.5.0.0/linux-x86-64/libqvagentcore.so";
    std::vector<Case> cases = {
        {"last used inside storage", v71, true, false, false, stored("7.1.0.0"),
         "Checking availability of binary of last used version of agent unit (linux-x86-64)", v71},
        {"no last used: newest stored", "-", true, true, true, stored("7.1.0.0"),
         "Agent binary not found. Looking for latest local agent binary.", v71},
        {"last used absolute outside", installed(), false, false, true, installed(),
         "Ignoring persisted agent binary path '" + installed() + "' as it lies outside the storage directory",
         installed()},
        {"last used climbing out", "../install/agent/lib64/libqvagentcore.so", false, false, true, installed(),
         "Ignoring persisted agent binary path '" + installed() + "'", "../install/agent/lib64/libqvagentcore.so"},
        {"last used link out", "agent/downloads/link.so", false, false, true, installed(),
         "as it lies outside the storage directory", "agent/downloads/link.so"},
        {"last used changed after its store", v75, false, true, false, "",
         "Last used agent binary " + stored("7.5.0.0") + " not found!", v75},
        {"last used missing", v71, false, false, false, "",
         "Cannot use persisted agent binary path '" + stored("7.1.0.0") + "' as it is not readable", v71},
        {"nothing anywhere", "-", false, false, false, "", "No valid agent binary found!", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's Bootstrap goes before its files are deleted. Removing the storage
        // also removes its logs, so logged() sees only the current case, and the record starts
        // anew.
        bootstrap_.reset();
        ASSERT_EQ(0, std::system(("rm -rf '" + storage() + "' '" + scratch_.path() + "/install' '" + record() + "'").c_str()));
        if (c.storedVerified) copy(QV_STUB_AGENT_CORE, stored("7.1.0.0"), true);
        if (c.storedTampered) {
            copy(QV_STUB_AGENT_CORE, stored("7.5.0.0"), true);
            // Only the library is rewritten. The digest beside it still belongs to the agent core
            // stub, so the two no longer match.
            ASSERT_TRUE(testsupport::writeWholeFile(stored("7.5.0.0"), testsupport::readWholeFile(QV_STUB_BARE)));
        }
        if (c.installedLibrary) copy(QV_STUB_AGENT_CORE, installed(), false);
        // The std::string makes this a comparison of text; two const char pointers would be
        // compared by address.
        if (c.name == std::string("last used link out")) {
            ASSERT_EQ(0, std::system(("mkdir -p '" + storage() + "/agent/downloads'").c_str()));
            // The link itself lies inside the storage while its target is the installed library,
            // so a check of the unresolved path alone would accept it.
            ASSERT_EQ(0, symlink(installed().c_str(), (storage() + "/agent/downloads/link.so").c_str()));
        }
        if (c.lastUsed != "-") writeLastUsed(c.lastUsed);

        apr_status_t status = load(Bootstrap::TECHNOLOGY_NATIVE, {});
        EXPECT_EQ(c.loaded.empty() ? Bootstrap::STATUS_NOT_FOUND : 0, status);
        EXPECT_TRUE(logged(c.line)) << bootstrapLog();
        if (!c.loaded.empty()) {
            EXPECT_TRUE(logged("Successfully loaded agent binary " + c.loaded)) << bootstrapLog();
            EXPECT_NE(std::string::npos, testsupport::readWholeFile(record()).find("setAgentCorePath " + c.loaded + "\n"));
        } else {
            // With nothing to load, the loading step must not even begin.
            EXPECT_FALSE(logged("Start loading local agent binary"));
        }
        // As in the table, "-" stands for a file that does not exist.
        std::string after = access(lastUsedFile().c_str(), F_OK) == 0 ? testsupport::readWholeFile(lastUsedFile()) : "-";
        EXPECT_EQ(c.lastUsedAfter, after);
        // Only a file the load has written is checked for its mode, which in this table is the
        // case without a last-used file. The other files come from writeLastUsed and keep the mode
        // that gave them.
        if (after != "-" && after != c.lastUsed) {
            struct stat info;
            ASSERT_EQ(0, stat(lastUsedFile().c_str(), &info));
            EXPECT_EQ(static_cast<mode_t>(0664), info.st_mode & 07777);
        }
        if (bootstrap_ != nullptr) bootstrap_->unloadAgent();
    }
}

// A library, or a library and its digest together, renamed over the checked library between the
// check and the load (where the seam stands) never runs: what is loaded is the file checked.
const char* swapPath = nullptr;  // the file renamed over the library by the seam
// Read by swapAfterTheCheck, which is passed only the path; both variables are set before the seam
// is installed.
bool swapDigestToo = false;

// The rename gives the path to another file, while a file already opened under it keeps its old
// content. With swapDigestToo the digest is computed from the new bytes, so checking the path a
// second time would find a matching pair.
void swapAfterTheCheck(const String& path) {
    const std::string target(path.c_str());
    ASSERT_EQ(0, std::rename(swapPath, target.c_str()));
    if (swapDigestToo) {
        ASSERT_TRUE(testsupport::writeWholeFile(target + ".md5", hexDigest(testsupport::readWholeFile(target))));
    }
}

// The checked library is the agent core stub and the swapped one the bare stub, so the exports
// that answer afterwards tell which of them was loaded.
TEST_F(BootstrapTest, ALibraryRenamedOverTheCheckedOneNeverRuns) {
    const std::string library = stored("7.1.0.0");
    const std::string swapped = scratch_.path() + "/swapped.so";
    for (bool digestToo : {false, true}) {
        SCOPED_TRACE(digestToo ? "library and digest swapped" : "library swapped");
        bootstrap_.reset();
        ASSERT_EQ(0, std::system(("rm -rf '" + storage() + "' '" + record() + "'").c_str()));
        copy(QV_STUB_AGENT_CORE, library, true);
        // The swapped file lies in the same file system, so that a rename replaces the library.
        ASSERT_TRUE(testsupport::writeWholeFile(swapped, testsupport::readWholeFile(QV_STUB_BARE)));
        swapPath = swapped.c_str();
        swapDigestToo = digestToo;
        Bootstrap::setLoadSeam(&swapAfterTheCheck);
        apr_status_t status = load(Bootstrap::TECHNOLOGY_NATIVE, {});
        // The seam is static and would reach later loads, so it is removed before the first ASSERT
        // that could leave the test.
        Bootstrap::setLoadSeam(nullptr);
        ASSERT_EQ(0, status) << bootstrapLog();
        // Shows that the seam did run; without the swap the checks below would pass and prove
        // nothing.
        ASSERT_EQ(testsupport::readWholeFile(QV_STUB_BARE), testsupport::readWholeFile(library)) << "not swapped";

        // The checked library answers: its hand-over exports ran and it has the entry.
        const std::string calls = testsupport::readWholeFile(record());
        // Position 0 means that the record begins with these calls. The value of the consumed wait
        // is left open.
        EXPECT_EQ(0u, calls.find("setBootstrapped 7.2.0.1697\nsetAgentCorePath " + library + "\nsetWaitConsumed "))
            << calls;
        void* entry = nullptr;
        EXPECT_EQ(0, bootstrap_->getSymbol(&entry, "Agent_OnLoad"));
        EXPECT_NE(0, bootstrap_->getSymbol(&entry, "stubBareValue")) << "the swapped file was loaded";
        // The path now names the swapped file, so this is false although the checked library is
        // loaded and has just answered a lookup.
        EXPECT_FALSE(isLoaded(library));
        // The bare stub would have caused this warning.
        EXPECT_FALSE(logged("setBootstrapped not found"));
        bootstrap_->unloadAgent();
    }
}

// 0x20000000 is 536870912 bytes, or 512 MiB, and a request of exactly that size is still granted.
// One byte is enough to report success without taking the memory asked for; the matching case
// expects 448MB in the log, which lies below the limit.
void* refuseAbove512MiB(uint64_t size) { return size > 0x20000000 ? nullptr : std::malloc(1); }
void* refuseAll(uint64_t) { return nullptr; }
// Counts nothing: a single call fails the running test, and the null result then refuses the
// block.
void* countCalls(uint64_t) {
    ADD_FAILURE() << "no reservation expected";
    return nullptr;
}

// Repeats the steps of load() because setPreallocateHeap has to be called between the creation of
// the Bootstrap and loadAgent. No library is installed or stored, so every case ends in
// STATUS_NOT_FOUND, and the reservation is judged by the log and the allocator.
TEST_F(BootstrapTest, JavaHeapReservation) {
    struct Case {
        const char* name;
        Bootstrap::Allocator allocator;
        std::vector<std::string> options;
        const char* line;  // null: no reservation line
    } cases[] = {
        {"largest block that fits", &refuseAbove512MiB, {"collector=127.0.0.1:1"}, "Preallocated 448MB of continuous heap"},
        {"nothing fits", &refuseAll, {"collector=127.0.0.1:1"}, "Preallocation of heap failed"},
        {"local-only mode reserves nothing", &countCalls, {"nobootstrap=true"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, std::system(("rm -rf '" + storage() + "'").c_str()));
        Bootstrap::setPreallocationAllocator(c.allocator);
        bootstrap_.reset(new Bootstrap());
        bootstrap_->setPreallocateHeap(true);
        configuration_.reset(new agent::Configuration(&bootstrap_->getLog(), String("qvagent")));
        std::vector<std::string> options = {"storage=" + storage(), "agentname=unit", "loglevelcon=off", "wait=0"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        std::vector<const char*> arguments;
        for (const std::string& o : options) arguments.push_back(o.c_str());
        configuration_->parseOptions(static_cast<int32_t>(arguments.size()), arguments.data(), false);
        EXPECT_EQ(Bootstrap::STATUS_NOT_FOUND, bootstrap_->loadAgent(Bootstrap::TECHNOLOGY_JAVA, *configuration_,
                                                                     String("qvagentcore"), String(), nullptr, nullptr));
        if (c.line != nullptr) {
            EXPECT_TRUE(logged(c.line)) << bootstrapLog();
        }
        // Takes effect only for the case without a line. "Preallocated" does not match
        // "Preallocation of heap failed"; there an attempt is caught by countCalls.
        EXPECT_FALSE(logged("Preallocated") && c.line == nullptr);
        // The allocator is static as well. No ASSERT stands between setting and clearing it, so a
        // failed check cannot carry it into another test.
        Bootstrap::setPreallocationAllocator(nullptr);
    }
}

TEST_F(BootstrapTest, BootstrapLogName) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string prefix;  // the log file's name up to the process id
    };
    const std::string pid = std::to_string(getpid());
    // The extension is dropped before "_bootstrap_" is added, so agent.log gives agent_bootstrap_
    // and the process id. In the last case the only dot the option adds is in the directory
    // logs.d; cutting at it would give logs_bootstrap_ instead of logs.d/agent_bootstrap_.
    std::vector<Case> cases = {
        {"named after the agent", {"environmentname=prod"}, storage() + "/log/qv_unit_prod_bootstrap_" + pid},
        {"configured file", {"logfile=" + scratch_.path() + "/logs/agent.log"}, scratch_.path() + "/logs/agent_bootstrap_" + pid},
        {"configured file without extension", {"logfile=" + scratch_.path() + "/logs.d/agent"},
         scratch_.path() + "/logs.d/agent_bootstrap_" + pid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The status is not looked at: no library exists here, and the log has its name all the
        // same.
        load(Bootstrap::TECHNOLOGY_NATIVE, c.options);
        std::string fileName = bootstrap_->getLog().getFileName().c_str();
        EXPECT_EQ(0u, fileName.find(c.prefix)) << fileName;
        EXPECT_TRUE(bootstrap_->getLog().getFileName().length() > 0);
    }
}

// The download tree the bootstrap makes is shared with the storage's group, whatever the umask;
// the storage directory it had to make itself is the process's own.
TEST_F(BootstrapTest, StorageDirectoriesAreSharedWithTheGroup) {
    // A umask of 022 takes the write bit from the group, so mkdir alone could not give the 02775
    // expected below. The umask belongs to the whole process and is put back before any check can
    // leave the test.
    const mode_t previous = umask(022);
    load(Bootstrap::TECHNOLOGY_NATIVE, {});
    umask(previous);
    const struct {
        std::string path;
        mode_t mode;
    } expected[] = {
        {storage(), 0755},
        {storage() + "/agent", 02775},
        {storage() + "/agent/downloads", 02775},
    };
    for (const auto& e : expected) {
        struct stat info;
        ASSERT_EQ(0, stat(e.path.c_str(), &info)) << e.path;
        EXPECT_EQ(e.mode, info.st_mode & 07777) << e.path << ": " << std::oct << (info.st_mode & 07777);
    }
}

TEST_F(BootstrapTest, ConsumedWaitOfTheHostingLibraryIsHandedOn) {
    // The process plays a library that was itself bootstrapped: its version and consumed wait go on.
    util::setBootstrapped(7, 1, 0, 1500);
    // Stands for wait already used up before this load, which the new library has to be told
    // about.
    util::setWaitConsumed(3000000);
    copy(QV_STUB_AGENT_CORE, stored("7.1.0.0"), true);
    writeLastUsed("agent/downloads/veskor/native/7.1.0.0/linux-x86-64/libqvagentcore.so");
    ASSERT_EQ(0, load(Bootstrap::TECHNOLOGY_NATIVE, {"wait=1"}));
    std::string calls = testsupport::readWholeFile(record());
    // The version set above is handed on in place of the 7.2.0.1697 that the other tests see.
    EXPECT_EQ(0u, calls.find("setBootstrapped 7.1.0.1500\n")) << calls;
    size_t at = calls.find("setWaitConsumed ");
    ASSERT_NE(std::string::npos, at);
    // 16 is the length of "setWaitConsumed " with its space, so atoll starts at the number and
    // stops at the line end. The value may exceed 3000000, as this load's own wait can be added,
    // but must not fall below it.
    EXPECT_GE(std::atoll(calls.c_str() + at + 16), 3000000LL) << calls;
}

}  // namespace
