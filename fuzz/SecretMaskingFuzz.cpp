// The masking of captured texts and SQL statements over arbitrary bytes. The SQL scan gives the
// same text with or without its placeholders, and finds the same placeholders alone; a named
// placeholder is one of the text's own. The check finds whatever the masking changes, and
// masking in place keeps every byte's position, turning bytes into '*' only.
#include <cstdint>
#include <cstring>
#include <string>

#include "util/SecretMasking.h"
#include "util/String.h"

namespace {

std::string text(const util::String& s) { return std::string(s.c_str(), static_cast<size_t>(s.length())); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::string input(bytes, size);

    util::SqlSecretPlaceholders places;
    const std::string sql = text(util::maskSqlSecrets(bytes, size, &places));
    if (sql != text(util::maskSqlSecrets(bytes, size))) __builtin_trap();
    const util::SqlSecretPlaceholders alone = util::findSqlSecretPlaceholders(bytes, size);
    if (alone.positions != places.positions || alone.names != places.names) __builtin_trap();
    for (const std::string& name : places.names) {
        if (name.size() < 2 || (name[0] != ':' && name[0] != '@') || input.find(name) == std::string::npos) {
            __builtin_trap();
        }
    }

    const std::string query = text(util::maskQuerySecrets(bytes, size));
    if (query != input && !util::containsQuerySecrets(bytes, size)) __builtin_trap();
    std::string inPlace = input;
    util::maskQuerySecretsInPlace(&inPlace[0], inPlace.size());
    if (inPlace.size() != input.size()) __builtin_trap();
    for (size_t i = 0; i < input.size(); ++i) {
        if (inPlace[i] != input[i] && inPlace[i] != '*') __builtin_trap();
    }

    // The first line as a name, the rest as its value.
    const size_t line = input.find('\n');
    if (line != std::string::npos) {
        const std::string name = input.substr(0, line);
        const std::string value = input.substr(line + 1);
        (void)util::isSecretName(name.c_str());
        (void)util::maskQuerySecrets(name.c_str(), value.c_str());
        (void)util::maskDebugHeaderValue(name.c_str(), value.c_str());
    }
    return 0;
}
