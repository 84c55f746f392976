// The modes of what the agents create for other processes or accounts to find (lock segments,
// shared mapped files, the storage's directories, libraries and digests, the master's traffic
// file) do not follow the umask: each is created with its own mode under umask 000 and 077 alike.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/Configuration.h"
#include "launcher/bootstrap/AgentStorage.h"
#include "platform/NamedMutex.h"
#include "platform/Thread.h"
#include "support/base/BootstrapLayout.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/Bin.h"
#include "util/HandOverState.h"
#include "util/MappedFile.h"
#include "util/ProcessLock.h"
#include "wsmaster/SubAgentRegistry.h"
#include "wsmaster/WebserverAgentListener.h"

namespace {

using technology::ws::WebserverDebugFlags;

// The mask keeps the set-id and sticky bits, which the expected 02775 of the directory needs. A
// path that cannot be read gives 0, which matches no entry of the table, so a missing object fails
// the test.
mode_t modeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The listener asks for a reporter; the traffic file case has no events to report, so this one
// does nothing.
class NoSkippedEvents : public agent::wsmaster::SkippedEventReporter {
public:
    void report() override {}
};

// The mode is read only after `create` has returned, so what it makes must outlive the C++ objects
// that made it.
struct Created {
    const char* what;
    mode_t mode;
    // Creates the object under the scratch directory; the path whose mode is checked.
    std::function<std::string(const std::string& scratch, testsupport::LogCapture& log)> create;
};

// Appended to the scratch path; its `/storage` part has to agree with the `storage=` option in
// `storeLibrary`.
const std::string LIBRARY = "/storage/agent/downloads/veskor/native/7.2.0.1/linux-x86-64/libqvagentcore.so";

// Serves three entries of the table: the library, its digest file and the directory above them. It
// checks with EXPECT because ASSERT cannot be used in a function that returns a value.
std::string storeLibrary(const std::string& scratch, testsupport::LogCapture& log) {
    agent::Configuration configuration(log.get(), util::String("qvagent"));
    const std::string option = "storage=" + scratch + "/storage";
    const char* options[] = {option.c_str()};
    configuration.parseOptions(1, options, false);
    util::storeAgentCorePath((scratch + "/install/agent/lib64/libqvagent.so").c_str());
    launcher::bootstrap::AgentStorage storage(configuration, nullptr, log.get(), false);
    const std::string bytes = "library";
    // The digest is passed as raw bytes, not as hex text. Both strings stay in scope until the
    // call is over, so the blocks built from them remain valid.
    const std::string digest = testsupport::md5Of(bytes);
    util::Bin block(bytes.data(), static_cast<uint32_t>(bytes.size()));
    util::Bin hash(digest.data(), static_cast<uint32_t>(digest.size()));
    EXPECT_EQ(0, storage.storeAndCheck(util::String((scratch + LIBRARY).c_str()), &hash, block));
    return scratch + LIBRARY;
}

const Created kCreated[] = {
    {"lock segment", 0660,
     [](const std::string& scratch, testsupport::LogCapture&) {
         const std::string name = scratch + "/download.lck";
         util::ProcessLock lock = util::WinProcessMutex::create(util::String(name.c_str()));
         EXPECT_TRUE(lock.tryLock());
         // Only the lock is released; the segment stays in `/dev/shm`, where its mode can still be
         // read.
         lock.getMutex()->unlock();
         return "/dev/shm" + platform::NamedMutex::segmentName(name);
     }},
    {"shared mapped file", 0660,
     [](const std::string& scratch, testsupport::LogCapture& log) {
         const std::string path = scratch + "/segment";
         util::MappedFile mapped(log.get());
         EXPECT_TRUE(mapped.open(util::String(path.c_str()), 4096));
         return path;
     }},
    {"verified library", 0644, storeLibrary},
    {"its digest file", 0644,
     [](const std::string& scratch, testsupport::LogCapture& log) { return storeLibrary(scratch, log) + ".md5"; }},
    {"download directory", 02775,
     [](const std::string& scratch, testsupport::LogCapture& log) {
         storeLibrary(scratch, log);
         // The version directory, one level above the one that holds the library. In 02775 the
         // leading 2 is the set-group-id bit, which makes new entries take over the directory's
         // group.
         return scratch + "/storage/agent/downloads/veskor/native/7.2.0.1";
     }},
    {"traffic file", 0644,
     [](const std::string& scratch, testsupport::LogCapture& log) {
         NoSkippedEvents reporter;
         // The web-server debug-flag word with only debugtraffic set.
         WebserverDebugFlags::set(~uint64_t{0}, false);
         WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_TRAFFIC, true);
         agent::wsmaster::WebserverAgentListener listener(2000, 50000, log.get(), 0, &reporter,
                                                          util::String(scratch.c_str()));
         // The flags are shared by the whole process, so they are put back before the next entry
         // runs. The listener has been constructed by then, with the traffic flag set.
         WebserverDebugFlags::reset();
         // Copied into a string of its own because the listener is destroyed on return.
         return std::string(listener.getTrafficFilePath().c_str());
     }},
};

TEST(CreatedFileModes, FollowTheirOwnModesWhateverTheUmask) {
    // A umask can only take bits away: a file asked for with 0660 would become 0600 under 077, and
    // one asked for with 0666 would stay 0666 under 000. Passing under both masks takes a mode
    // that is set explicitly.
    for (mode_t mask : {mode_t(0), mode_t(077)}) {
        for (const Created& c : kCreated) {
            // Created before the umask changes, so the scratch directory itself is the same in
            // both rounds.
            testsupport::ScratchDirectory scratch("qvmodes");
            testsupport::LogCapture log;
            const mode_t previous = umask(mask);
            const std::string path = c.create(scratch.path(), log);
            // The umask belongs to the process, so it is restored before the check, whose failure
            // must not leave it changed.
            umask(previous);
            EXPECT_EQ(c.mode, modeOf(path))
                << c.what << " " << path << ", umask " << std::oct << mask << ": " << modeOf(path) << "\n"
                << log.text();
            // Only the lock segment lies outside the scratch directory. Searching backwards from
            // position 0 tests for the prefix.
            if (path.rfind("/dev/shm/", 0) == 0) unlink(path.c_str());
        }
    }
}

}  // namespace
