// The loaded-classes registry under JVMPI, which tells neither a loaded class's loader nor which
// copy of a class was unloaded: every copy of a class name is held under its own "fake" loader
// id 0, 1, 2, ..., and the record under loader 0 counts in its tag how many further copies were
// loaded (the collision count). An unload lowers that count; the unload of the last copy removes
// every copy.
//
// Locking: callers hold the registry's lock (LoadedClasses::AutoLock) around removeClass;
// nextFakeClassLoaderId takes it itself. The unload reports go to the collector after the lock is
// released (report), because the channel's socket mutex is never taken under it.
#pragma once

#include <memory>
#include <vector>

#include "technology/shared/ClassInfo.h"
#include "technology/shared/LoadedClasses.h"

namespace technology::java {
class JavaInstrumentorClient;
}

namespace technology::java::jvmpi {

class JvmpiLoadedClasses : public technology::shared::LoadedClasses {
public:
    // What a removal leaves to report: an unknown class, or the records taken out.
    struct Removal {
        bool untracked = false;
        std::vector<std::unique_ptr<technology::shared::ClassInfo>> unloaded;
    };

    // agent is not owned. Throws as LoadedClasses.
    explicit JvmpiLoadedClasses(agent::BaseAgent* agent);

    // The loader id for a new copy of name: 0 while loader 0 holds no class of that name, else
    // the collision count of loader 0's record, raised by one.
    int32_t nextFakeClassLoaderId(const util::String& name);
    // One unload of name: a class loader 0 lacks is untracked; a collision count above 0 is
    // lowered; otherwise the copies under loaders 0, 1, ... are taken out (loaders left empty are
    // removed). The caller holds the registry's lock.
    void removeClass(const util::String& name, Removal& removal);
    using LoadedClasses::removeClass;

    // Without the registry's lock: the collector's untracked-unload notice or one unload report
    // per record taken out (client may be null: nothing is sent). The records are destroyed.
    static void report(technology::java::JavaInstrumentorClient* client, Removal& removal);
};

}  // namespace technology::java::jvmpi
