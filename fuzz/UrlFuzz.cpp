// The URL parser and the percent-encoding over arbitrary bytes. An untouched URL gives its text
// back; an accepted one, rebuilt from its parts, parses to the same parts; query parameters can
// be read; encoding then decoding gives every byte back; escaped and wide texts hold no unsafe
// byte.
#include <cstdint>
#include <cstring>

#include "util/String.h"
#include "util/Url.h"

using util::String;
using util::Url;

namespace {

bool same(const String& a, const String& b) {
    return a.length() == b.length() && std::memcmp(a.c_str(), b.c_str(), static_cast<size_t>(a.length())) == 0;
}

bool safe(const String& text) {
    for (int32_t i = 0; i < text.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text.c_str()[i]);
        if (c < 33 || c > 127) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const String text(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));

    Url url;
    const bool valid = url.parse(text);
    if (!same(url.toString(), text)) __builtin_trap();
    if (valid) {
        if (url.getScheme().isEmpty() || url.getAuthority().isEmpty() || url.getPath().c_str()[0] != '/') __builtin_trap();
        Url rebuilt;
        rebuilt.setScheme(url.getScheme());
        rebuilt.setAuthority(url.getAuthority());
        rebuilt.setPath(url.getPath());
        rebuilt.setQuery(url.getQuery());
        rebuilt.setFragment(url.getFragment());
        Url again;
        if (!again.parse(rebuilt.toString())) __builtin_trap();
        if (!same(again.getScheme(), url.getScheme()) || !same(again.getAuthority(), url.getAuthority()) ||
            !same(again.getPath(), url.getPath()) || !same(again.getQuery(), url.getQuery()) ||
            !same(again.getFragment(), url.getFragment())) {
            __builtin_trap();
        }
        String value;
        for (const char* name : {"", "a", "id"}) {
            if (!url.getParameter(name, value) && !value.isEmpty()) __builtin_trap();
        }
    }

    if (!same(Url::percentDecode(Url::percentEncode(text)), text)) __builtin_trap();
    (void)Url::percentDecode(text);
    if (!safe(Url::escapeUnsafeBytes(text))) __builtin_trap();

    const int32_t units = static_cast<int32_t>(size / 2);
    char16_t wide[2048];
    std::memcpy(wide, data, static_cast<size_t>(units) * 2);
    if (!safe(util::fromWide(wide, units))) __builtin_trap();
    return 0;
}
