/*
 * Escapes a text for HTML by looking each character up in a small table and copying those without
 * an entity. Entities already in the text are escaped again: "&lt;" becomes "&amp;lt;".
 */
#include "technology/webserver/foundation/HtmlText.h"

namespace technology::ws {

namespace {

struct Entity {
    char character;
    const char* text;
};
// The apostrophe last: only some callers take it.
constexpr Entity ENTITIES[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}};
// The index of the last row, 5 - 1 = 4, which is also the number of rows before it.
constexpr size_t WITHOUT_APOSTROPHE = sizeof(ENTITIES) / sizeof(ENTITIES[0]) - 1;

}  // namespace

util::String htmlText(const util::String& text, bool apostrophe) {
    const size_t entities = apostrophe ? WITHOUT_APOSTROPHE + 1 : WITHOUT_APOSTROPHE;
    util::String out;
    for (int32_t i = 0; i < text.length(); ++i) {
        const char c = text.c_str()[i];
        const char* entity = nullptr;
        for (size_t k = 0; k < entities && entity == nullptr; ++k) {
            if (ENTITIES[k].character == c) entity = ENTITIES[k].text;
        }
        if (entity != nullptr) {
            out.append(entity);
        } else {
            out.append(c);
        }
    }
    return out;
}

}  // namespace technology::ws
