// A stored library or digest file of a third account, given to it with chown: only root can, so
// elsewhere the case is skipped and reported so (one CTest entry per case). The decision itself,
// for every account, is AgentStorageTest's table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/bootstrap/BootstrapLoaderFixture.h"

namespace {

using launcher::bootstrap::Bootstrap;
using testsupport::isLoaded;

class StoredLibraryOwnerTest : public testsupport::BootstrapLoaderTest {};

// A stored library or digest file of another account (mode 0644, so only its owner may change
// it, but at any time) is refused with its line and never loaded, whether the newest-version scan
// finds it or the last-used file names it; the verified library of this account is taken instead.
TEST_F(StoredLibraryOwnerTest, AStoredLibraryOfAnotherAccountIsNeverLoaded) {
    // A third account: neither this one nor root.
    const uid_t other = geteuid() == 65534 ? 65533 : 65534;
    const std::string v71 = "agent/downloads/veskor/native/7.1.0.0/linux-x86-64/libqvagentcore.so";
    const std::string v75 = "agent/downloads/veskor/native/7.5.0.0/linux-x86-64/libqvagentcore.so";
    struct Case {
        const char* name;
        bool libraryOwned;   // the 7.5.0.0 library belongs to the other account
        bool digestOwned;    // its digest file does
        bool namedLastUsed;  // the last-used file names it
        const char* file;    // the file named in the line
    } cases[] = {
        {"library of another account, newest", true, false, false, "library"},
        {"digest file of another account, newest", false, true, false, "digest file"},
        {"both of another account, last used", true, true, true, "library"},
    };
    const std::string library = stored("7.5.0.0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bootstrap_.reset();
        ASSERT_EQ(0, std::system(("rm -rf '" + storage() + "' '" + record() + "'").c_str()));
        copy(QV_STUB_AGENT_CORE, stored("7.1.0.0"), true);
        copy(QV_STUB_AGENT_CORE, library, true);
        for (const std::string& file : {library, library + ".md5"}) ASSERT_EQ(0, chmod(file.c_str(), 0644)) << file;
        if ((c.libraryOwned && chown(library.c_str(), other, other) != 0) ||
            (c.digestOwned && chown((library + ".md5").c_str(), other, other) != 0)) {
            GTEST_SKIP() << "files cannot be given to another account here (not root): " << std::strerror(errno);
        }
        if (c.namedLastUsed) writeLastUsed(v75);

        ASSERT_EQ(0, load(Bootstrap::TECHNOLOGY_NATIVE, {}));
        EXPECT_TRUE(logged("Stored agent binary " + library + " belongs to another account (" + c.file +
                           " not owned by this account or root) - not using it"))
            << bootstrapLog();
        EXPECT_FALSE(isLoaded(library));
        EXPECT_EQ(std::string::npos, testsupport::readWholeFile(record()).find(library));
        EXPECT_TRUE(logged("Successfully loaded agent binary " + stored("7.1.0.0"))) << bootstrapLog();
        EXPECT_EQ(v71, testsupport::readWholeFile(lastUsedFile()));
        bootstrap_->unloadAgent();
    }
}

}  // namespace
