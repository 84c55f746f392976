#include "technology/webserver/foundation/HtmlText.h"

namespace technology::ws {

util::String htmlText(const util::String& text, bool apostrophe) {
    util::String out;
    for (int32_t i = 0; i < text.length(); ++i) {
        const char c = text.c_str()[i];
        switch (c) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            case '"':
                out.append("&quot;");
                break;
            case '\'':
                out.append(apostrophe ? "&#39;" : "'");
                break;
            default:
                out.append(c);
        }
    }
    return out;
}

}  // namespace technology::ws
