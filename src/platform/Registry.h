// A registry of keys and typed values kept in files: one tree under a state directory, one
// directory per key and one file per value. Key and value names compare without regard to ASCII
// letter case and keep the case they were created with. Directories are 0755, files 0644.
//
// The state directory is QV_REGISTRY_DIR (Registry::fromEnvironment) or the one given; without one
// every operation fails. A directory that cannot be created or written makes every change fail,
// which is how a test makes the registry fail. Not synchronised: callers in one process serialise
// their changes to one key; readers see whole values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class RegistryHive { CLASSES_ROOT, LOCAL_MACHINE, CURRENT_USER };

// A value as stored: a string or a 32-bit number.
struct RegistryValue {
    enum Type { STRING, NUMBER };
    Type type = STRING;
    std::string text;
    uint32_t number = 0;
};

class Registry {
public:
    // The registry under QV_REGISTRY_DIR (none when unset or empty).
    static Registry fromEnvironment();
    // The registry under root; an empty root is no registry.
    explicit Registry(std::string root);

    // Key paths are names joined by "\\". createKey creates the key and its missing parents (an
    // existing key is opened: true).
    bool createKey(RegistryHive hive, const std::string& path) const;
    // Deletes a key that has no subkeys, with its values; false when it is missing or has subkeys.
    bool deleteKey(RegistryHive hive, const std::string& path) const;
    bool keyExists(RegistryHive hive, const std::string& path) const;

    // Sets a value of an existing key; the empty name is the key's default value.
    bool setString(RegistryHive hive, const std::string& path, const std::string& name, const std::string& text) const;
    bool setNumber(RegistryHive hive, const std::string& path, const std::string& name, uint32_t number) const;
    std::optional<RegistryValue> getValue(RegistryHive hive, const std::string& path, const std::string& name) const;

    // Names of the direct subkeys and of the values, in enumeration order (ordered by name without
    // regard to case).
    std::vector<std::string> subKeys(RegistryHive hive, const std::string& path) const;
    std::vector<std::string> valueNames(RegistryHive hive, const std::string& path) const;

    const std::string& root() const { return root_; }

private:
    std::optional<std::string> keyDirectory(RegistryHive hive, const std::string& path, bool create) const;
    bool setValue(RegistryHive hive, const std::string& path, const std::string& name, const std::string& record) const;

    std::string root_;
};

}  // namespace platform
