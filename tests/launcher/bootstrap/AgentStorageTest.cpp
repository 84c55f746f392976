// The agent storage: the path layout, the newest-version scan over a fixture tree (versions
// compared as numbers, digests verified), verified stores (a library with a wrong digest is
// deleted, never kept), the modes of what the store creates, and the decision on a stored file's
// owner and mode for any running account.
#include "launcher/bootstrap/AgentStorage.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "agent/Configuration.h"
#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "util/Bin.h"
#include "util/HandOverState.h"

namespace {

using launcher::bootstrap::AgentStorage;
using launcher::bootstrap::Platform;
using testsupport::ScratchDirectory;
using util::String;
using util::Version;

util::Bin digestOf(const std::string& bytes) {
    const std::string digest = testsupport::md5Of(bytes);
    return util::Bin(digest.data(), static_cast<uint32_t>(digest.size()));
}

mode_t modeOf(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

class AgentStorageTest : public ::testing::Test {
protected:
    AgentStorageTest() : configuration_(log_.get(), String("qvagent")) {
        const std::string storageOption = "storage=" + storage();
        const char* options[] = {storageOption.c_str()};
        configuration_.parseOptions(1, options, false);
        // The bootstrap library's own path decides the install directory.
        util::storeAgentCorePath((scratch_.path() + "/install/agent/lib64/libqvagent.so").c_str());
        storage_.reset(new AgentStorage(configuration_, nullptr, log_.get(), true));
    }

    std::string storage() const { return scratch_.path() + "/storage"; }
    std::string downloads() const { return storage() + "/agent/downloads"; }
    // A stored library with its verified digest, as a store leaves it.
    void store(const std::string& relative, const std::string& bytes) {
        util::Bin block(bytes.data(), static_cast<uint32_t>(bytes.size()));
        util::Bin hash = digestOf(bytes);
        ASSERT_EQ(0, storage_->storeAndCheck(String((downloads() + "/" + relative).c_str()), &hash, block)) << relative;
    }
    void plant(const std::string& path, const std::string& bytes) {
        ASSERT_EQ(0, std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()));
        ASSERT_TRUE(testsupport::writeWholeFile(path, bytes));
    }

    ScratchDirectory scratch_{"qvstorage"};
    testsupport::LogCapture log_;
    agent::Configuration configuration_;
    std::unique_ptr<AgentStorage> storage_;
};

TEST_F(AgentStorageTest, PathLayout) {
    struct Case {
        const char* name;
        const char* version;
        bool vantoril;
        Platform platform;
        std::string expected;
    } cases[] = {
        {"classic", "6.5.0.9", false, Platform::current(), "/agent/downloads/native/6.5.0.9/linux-x86-64/libqvagentcore.so"},
        {"current", "7.0.0.0", false, Platform::current(), "/agent/downloads/veskor/native/7.0.0.0/linux-x86-64/libqvagentcore.so"},
        {"newer product", "1.2.3.4", true, Platform::current(), "/agent/downloads/vantoril/agent/1.2.3.4/linux-x86-64/libqvagentcore.so"},
        {"other platform", "7.2.0.1", false, Platform{1, 1, 32}, "/agent/downloads/veskor/native/7.2.0.1/windows-x86-32/libqvagentcore.so"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(storage() + c.expected, storage_->getVersionedLibraryPath(Version(c.version), c.vantoril,
                                                                            String("libqvagentcore.so"), c.platform)
                                              .c_str())
            << c.name;
    }
    EXPECT_EQ(storage(), storage_->getStorageDirectory().c_str());
    EXPECT_EQ(scratch_.path() + "/install", storage_->getInstallDirectory().c_str());
    EXPECT_TRUE(log_.contains("Using " + storage() + " as Agent storage"));
    EXPECT_TRUE(AgentStorage::isVantorilPath(String("/s/agent/downloads/vantoril/agent/1.0.0.0/x/lib.so")));
    EXPECT_FALSE(AgentStorage::isVantorilPath(String("/s/agent/downloads/veskor/native/1.0.0.0/x/lib.so")));
}

TEST_F(AgentStorageTest, LocalLibraryPath) {
    const String file("libqvagentcore.so");
    EXPECT_TRUE(storage_->getLibraryPath(file, Platform::current()).isEmpty());
    const std::string installed = scratch_.path() + "/install/agent/lib64/libqvagentcore.so";
    plant(installed, "installed");
    EXPECT_EQ(installed, storage_->getLibraryPath(file, Platform::current()).c_str());
    EXPECT_TRUE(storage_->getLibraryPath(file, Platform{2, 1, 32}).isEmpty());  // agent/lib for 32 bits
    // The platform folder of the current directory comes first.
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
    plant(scratch_.path() + "/cwd/linux-x86-64/libqvagentcore.so", "local");
    ASSERT_EQ(0, chdir((scratch_.path() + "/cwd").c_str()));
    EXPECT_STREQ("linux-x86-64/libqvagentcore.so", storage_->getLibraryPath(file, Platform::current()).c_str());
    ASSERT_EQ(0, chdir(previous));
}

TEST_F(AgentStorageTest, NewestVersionScan) {
    struct Case {
        const char* name;
        std::vector<std::string> stored;   // verified stores below the download directory
        std::vector<std::string> planted;  // files written without a verified digest
        bool installed;
        std::string expected;  // relative to the download directory, or "install"; "" for none
    } cases[] = {
        {"numbers, not text", {"veskor/native/7.0.0.5", "veskor/native/7.0.0.10", "veskor/native/7.0.0.9"}, {}, false,
         "veskor/native/7.0.0.10"},
        {"three-part and other names ignored", {"veskor/native/7.0.0.5"}, {"veskor/native/7.9.0", "veskor/native/x.y.z.w"}, false,
         "veskor/native/7.0.0.5"},
        {"folder without the platform's library skipped", {"veskor/native/7.0.0.5"}, {}, false, "veskor/native/7.0.0.5"},
        {"current folder before classic", {"veskor/native/7.0.0.5", "native/6.5.0.9"}, {}, false, "veskor/native/7.0.0.5"},
        {"classic folder", {"native/6.5.0.9", "native/6.0.0.1"}, {}, false, "native/6.5.0.9"},
        {"classic folder counts below 7 only", {"native/7.1.0.0"}, {}, false, ""},
        {"newer product never scanned", {"vantoril/agent/9.0.0.0"}, {}, true, "install"},
        {"unverified download skipped", {"veskor/native/7.0.0.1"}, {"veskor/native/7.5.0.0"}, false, "veskor/native/7.0.0.1"},
        {"nothing stored: the installed library", {}, {}, true, "install"},
    };
    const std::string file = "libqvagentcore.so";
    const std::string platform = "/linux-x86-64/" + file;
    for (const Case& c : cases) {
        ASSERT_EQ(0, std::system(("rm -rf '" + storage() + "' '" + scratch_.path() + "/install'").c_str()));
        for (const std::string& folder : c.stored) store(folder + platform, folder);
        for (const std::string& folder : c.planted) plant(downloads() + "/" + folder + platform, "planted");
        // A version folder for another platform only.
        plant(downloads() + "/veskor/native/7.8.0.0/windows-x86-64/" + file, "other");
        if (c.installed) plant(scratch_.path() + "/install/agent/lib64/" + file, "installed");
        std::string expected = c.expected.empty()    ? ""
                               : c.expected == "install" ? scratch_.path() + "/install/agent/lib64/" + file
                                                         : downloads() + "/" + c.expected + platform;
        EXPECT_EQ(expected, storage_->findLatestLocalAgentBinary(String(file.c_str())).c_str()) << c.name;
    }
}

TEST_F(AgentStorageTest, StoresOnlyVerifiedLibraries) {
    const std::string bytes = "library bytes";
    util::Bin block(bytes.data(), static_cast<uint32_t>(bytes.size()));
    util::Bin right = digestOf(bytes);
    util::Bin wrong = digestOf("other bytes");
    util::Bin shortHash(right.getData(), 15);
    const std::string path = downloads() + "/veskor/native/7.2.0.1/linux-x86-64/libqvagentcore.so";
    const std::string temporary = path + "." + std::to_string(getpid());
    struct Case {
        const char* name;
        const util::Bin* hash;
        apr_status_t status;
    } refused[] = {{"wrong digest", &wrong, 70024}, {"no digest", nullptr, 70024}, {"15-byte digest", &shortHash, 70024}};
    for (const Case& c : refused) {
        EXPECT_EQ(c.status, storage_->storeAndCheck(String(path.c_str()), c.hash, block)) << c.name;
        EXPECT_NE(0, access(path.c_str(), F_OK)) << c.name;
        EXPECT_NE(0, access(temporary.c_str(), F_OK)) << c.name << ": temporary file left";
        EXPECT_NE(0, storage_->verifyStoredLibrary(String(path.c_str()))) << c.name;
    }
    EXPECT_TRUE(log_.contains("checkHash(): downloaded Agent has different hash"));

    ASSERT_EQ(0, storage_->storeAndCheck(String(path.c_str()), &right, block));
    EXPECT_EQ(bytes, testsupport::readWholeFile(path));
    EXPECT_EQ(0, storage_->verifyStoredLibrary(String(path.c_str())));
    EXPECT_EQ(0, storage_->checkAgentBinary(String(path.c_str()), &right));
    EXPECT_EQ(70024, storage_->checkAgentBinary(String(path.c_str()), &wrong));
    EXPECT_EQ(0, storage_->checkAgentBinary(String(path.c_str()), nullptr));
    EXPECT_NE(0, access(temporary.c_str(), F_OK));
    // Modes: the group may share the storage, nobody else may write into it; a verified library
    // and its digest are read by every account and written by none but their owner.
    EXPECT_EQ(static_cast<mode_t>(0644), modeOf(path));
    EXPECT_EQ(static_cast<mode_t>(0644), modeOf(AgentStorage::getDigestPath(String(path.c_str())).c_str()));
    EXPECT_EQ(static_cast<mode_t>(02775), modeOf(downloads() + "/veskor/native/7.2.0.1/linux-x86-64"));
    EXPECT_EQ(static_cast<mode_t>(02775), modeOf(downloads() + "/veskor"));

    // A stored library changed afterwards is no longer used.
    ASSERT_TRUE(testsupport::writeWholeFile(path, "changed"));
    EXPECT_EQ(70024, storage_->verifyStoredLibrary(String(path.c_str())));
    EXPECT_TRUE(storage_->findLatestLocalAgentBinary(String("libqvagentcore.so")).isEmpty());
    // A store replaces it.
    ASSERT_EQ(0, storage_->storeAndCheck(String(path.c_str()), &right, block));
    EXPECT_EQ(path, storage_->findLatestLocalAgentBinary(String("libqvagentcore.so")).c_str());
}

// A library stored by one account is verified and loaded by another account of the storage's
// group (a child turned into user nobody with the file's group), which can change neither the
// library nor its digest in place.
TEST_F(AgentStorageTest, AnotherAccountOfTheGroupLoadsAStoredLibraryButCannotChangeIt) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can switch the child to another account";
    const std::string path = downloads() + "/veskor/native/7.2.0.1/linux-x86-64/libqvagentcore.so";
    store("veskor/native/7.2.0.1/linux-x86-64/libqvagentcore.so", testsupport::readWholeFile(QV_STUB_BARE));
    ASSERT_EQ(0, chmod(scratch_.path().c_str(), 0755));
    struct stat info;
    ASSERT_EQ(0, stat(path.c_str(), &info));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(info.st_gid) != 0 || setuid(65534) != 0) _exit(10);
        if (storage_->verifyStoredLibrary(String(path.c_str())) != 0) _exit(11);
        if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) _exit(12);
        if (access(path.c_str(), W_OK) == 0 || access((path + ".md5").c_str(), W_OK) == 0) _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10 switch, 11 verify, 12 load, 13 writable";
}

// The tests run as root, which may write any file: what another account of the group could do is
// shown by the modes it would need (group or other write permission).
TEST_F(AgentStorageTest, RefusesLibrariesThatOtherAccountsCanChange) {
    const std::string file = "libqvagentcore.so";
    const std::string platform = "/linux-x86-64/" + file;
    const std::string older = downloads() + "/veskor/native/7.1.0.0" + platform;
    struct Case {
        const char* name;
        bool planted;         // newer written with a matching digest of its own, not stored
        const char* changed;  // "library" or "digest": that file of a stored newer made writable
        mode_t mode;
    } cases[] = {
        {"planted with its digest, group-writable", true, "library", 0664},
        {"planted with its digest, other-writable", true, "library", 0646},
        {"stored library made group-writable and changed in place", false, "library", 0664},
        {"stored digest file made other-writable", false, "digest", 0666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, std::system(("rm -rf '" + storage() + "'").c_str()));
        // A version of its own for each case: the log folds a line repeated at once.
        const std::string version = "7.9.0." + std::to_string(&c - cases);
        const std::string newer = downloads() + "/veskor/native/" + version + platform;
        store("veskor/native/7.1.0.0" + platform, "properly downloaded");
        const std::string target = std::string(c.changed) == "digest" ? newer + ".md5" : newer;
        if (c.planted) {
            plant(newer, "planted");
            plant(newer + ".md5", testsupport::toHex(testsupport::md5Of("planted")));
            ASSERT_EQ(0, chmod(newer.c_str(), c.mode));
            ASSERT_EQ(0, chmod((newer + ".md5").c_str(), c.mode));
        } else {
            store("veskor/native/" + version + platform, "stored");
            ASSERT_EQ(0, chmod(target.c_str(), c.mode));
            // Changed in place: library and digest rewritten to agree.
            ASSERT_TRUE(testsupport::writeWholeFile(newer, "changed"));
            ASSERT_TRUE(testsupport::writeWholeFile(newer + ".md5", testsupport::toHex(testsupport::md5Of("changed"))));
            ASSERT_EQ(0, chmod(target.c_str(), c.mode));
        }
        const std::string line = "Stored agent binary " + newer + " can be changed by other accounts (" +
                                 (target == newer ? "library" : "digest file") + " writable) - not using it";
        const int before = log_.countLines(line);
        EXPECT_EQ(AgentStorage::STATUS_HASH_MISMATCH, storage_->verifyStoredLibrary(String(newer.c_str())));
        EXPECT_EQ(before + 1, log_.countLines(line));
        // The newest library that nobody else can change is taken, for any account that reads it.
        EXPECT_EQ(older, storage_->findLatestLocalAgentBinary(String(file.c_str())).c_str());
        EXPECT_EQ(static_cast<mode_t>(0644), modeOf(older));
        // Named by a collector with its digest, the writable one is fetched again.
        util::Bin hash = digestOf(testsupport::readWholeFile(newer));
        EXPECT_EQ(AgentStorage::STATUS_HASH_MISMATCH, storage_->checkAgentBinary(String(newer.c_str()), &hash));
    }
}

// The decision on a stored file's owner and mode, for any running account: writable by group or
// others is refused first, then a file of neither the running account nor root.
TEST(AgentStorageProtectionTest, JudgesOwnerAndModeForTheRunningAccount) {
    using Protection = AgentStorage::Protection;
    const unsigned me = 1000;
    const unsigned other = 1001;
    struct Case {
        const char* name;
        unsigned owner;
        unsigned mode;
        unsigned running;
        Protection expected;
    } const cases[] = {
        {"own, verified mode", me, 0644, me, Protection::SOUND},
        {"own, read by owner only", me, 0400, me, Protection::SOUND},
        {"own, executable", me, 0755, me, Protection::SOUND},
        {"root's, verified mode", 0, 0644, me, Protection::SOUND},
        {"root's, run as root", 0, 0644, 0, Protection::SOUND},
        {"another account's", other, 0644, me, Protection::FOREIGN},
        {"another account's, read only", other, 0444, me, Protection::FOREIGN},
        {"another account's, run as root", other, 0644, 0, Protection::FOREIGN},
        {"own, group-writable", me, 0664, me, Protection::WRITABLE},
        {"own, other-writable", me, 0646, me, Protection::WRITABLE},
        {"root's, group-writable", 0, 0664, me, Protection::WRITABLE},
        {"another account's, group-writable", other, 0664, me, Protection::WRITABLE},
        {"own, setgid and group-writable", me, 02664, me, Protection::WRITABLE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, AgentStorage::judgeProtection(c.owner, c.mode, c.running)) << c.name;
    }
}

// A link at a stored library's place is not followed, even to a verified library of the storage,
// and a pipe there holds nothing up: both are passed over for the newest library that is a file.
TEST_F(AgentStorageTest, OnlyAFileAtAStoredLibrarysPlaceIsTaken) {
    const std::string platform = "/linux-x86-64/libqvagentcore.so";
    const std::string older = downloads() + "/veskor/native/7.1.0.0" + platform;
    for (const char* kind : {"link", "pipe"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(0, std::system(("rm -rf '" + storage() + "'").c_str()));
        store("veskor/native/7.1.0.0" + platform, "properly downloaded");
        const std::string newer = downloads() + "/veskor/native/7.9.0.0" + platform;
        plant(newer + ".md5", testsupport::readWholeFile(older + ".md5"));
        if (std::string(kind) == "link") {
            ASSERT_EQ(0, symlink(older.c_str(), newer.c_str()));
        } else {
            ASSERT_EQ(0, mkfifo(newer.c_str(), 0644));
        }
        EXPECT_NE(0, storage_->verifyStoredLibrary(String(newer.c_str())));
        EXPECT_EQ(older, storage_->findLatestLocalAgentBinary(String("libqvagentcore.so")).c_str());
    }
}

TEST_F(AgentStorageTest, HashOfUnreadableFile) {
    util::Bin hash = digestOf("x");
    const String missing((storage() + "/missing").c_str());
    EXPECT_NE(0, storage_->checkHash(missing, hash));
    EXPECT_TRUE(log_.contains("checkHash(): unable to hash downloaded Agent: "));
    EXPECT_NE(0, storage_->isReadable(missing));
}

}  // namespace
