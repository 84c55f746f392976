// The profiler's registry entries under HKEY_CLASSES_ROOT, shared by the agent core and the
// bootstrap library.
#include "technology/runtimes/dotnet/COMServer.h"

#include <cstring>

#include "platform/Module.h"
#include "platform/RealPath.h"

namespace technology::dotnet {

using namespace platform::host::clr;
using platform::RegistryHive;

namespace {

std::string classKey() { return std::string("CLSID\\") + PROFILER_CLSID_TEXT; }

}  // namespace

GUID toGuid(const QvGuid& guid) {
    GUID converted{};
    // The two identifier types are distinct, so the bytes are copied rather than read through a
    // cast pointer. The check compares sizes only; the field order must match as well.
    static_assert(sizeof(converted) == sizeof(guid), "identifiers have one layout");
    std::memcpy(&converted, &guid, sizeof(converted));
    return converted;
}

HRESULT registerServer(const platform::Registry& registry, const std::string& libraryPath) {
    // The result is ignored on purpose: before a first registration there are no keys to delete,
    // and that must not stop the new ones from being created.
    unregisterServer(registry);
    const std::string path = libraryPath.substr(0, MAX_SERVER_PATH);
    const std::string progId = PROFILER_PROGID;
    const struct {
        std::string key;
        std::string defaultValue;
    } keys[] = {
        {progId, PROFILER_DESCRIPTION},          {progId + "\\CLSID", PROFILER_CLSID_TEXT},
        {classKey(), PROFILER_DESCRIPTION},      {classKey() + "\\ProgID", PROFILER_PROGID},
        {classKey() + "\\InprocServer32", path},
    };
    int created = 0;
    for (const auto& key : keys) {
        // A key that cannot be created is skipped and not counted, so the remaining ones are still
        // attempted and the total falls below five.
        if (!registry.createKey(RegistryHive::CLASSES_ROOT, key.key)) continue;
        registry.setString(RegistryHive::CLASSES_ROOT, key.key, "", key.defaultValue);
        ++created;
    }
    // The 5 is the number of entries in keys; adding an entry means changing it here, and the list
    // and count in unregisterServer too.
    return created == 5 ? S_OK : E_UNEXPECTED;
}

HRESULT registerLibraryContaining(const void* address) {
    std::string loaded;
    if (!platform::findModuleContaining(address, loaded)) return E_UNEXPECTED;
    std::string path;
    // When the path cannot be resolved, the path found for the loaded module is registered as it
    // stands.
    if (!platform::resolveRealPath(loaded, path)) path = loaded;
    return registerServer(platform::Registry::fromEnvironment(), path);
}

HRESULT unregisterServer(const platform::Registry& registry) {
    const std::string progId = PROFILER_PROGID;
    // Subkeys stand before their parents, so a parent has already lost the subkeys registerServer
    // made when its own turn comes.
    const std::string keys[] = {progId + "\\CLSID", progId, classKey() + "\\InprocServer32", classKey() + "\\ProgID",
                                classKey()};
    int deleted = 0;
    for (const std::string& key : keys) {
        if (registry.deleteKey(RegistryHive::CLASSES_ROOT, key)) ++deleted;
    }
    return deleted == 5 ? S_OK : E_UNEXPECTED;
}

}  // namespace technology::dotnet
