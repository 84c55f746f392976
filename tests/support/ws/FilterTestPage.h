// The HTML page of the response filter tests and where each test injector puts its tag. For
// tests only.
#pragma once

#include <string>

namespace testsupport {

// The injected text of the tests.
inline const std::string& filterTestTag() {
    static const std::string tag = "<script src=\"/qvagent.js\" data-test=\"1\"></script>";
    return tag;
}

// About 16 KB: a doctype, a head with many meta elements, a comment, a title and an external
// script (the automatic injector's place, about 4 KB in), then a body in which "<h1>" and the
// paragraph pattern (first spelt with a line break) occur twice, far apart.
inline const std::string& filterTestPage() {
    static const std::string page = [] {
        std::string p = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n";
        for (int i = 0; i < 80; ++i) p += "<meta name=\"key" + std::to_string(i) + "\" content=\"value\">\n";
        p += "<!-- a comment with <b>tags</b> -- inside -->\n<title>Orders</title>\n";
        p += "<script src=\"app.js\"></script>\n<link rel=\"stylesheet\" href=\"a.css\">\n</head>\n<body>\n";
        p += "<h1>Orders</h1>\n";
        for (int i = 0; i < 120; ++i) p += "<tr><td>row " + std::to_string(i) + "</td><td>value</td></tr>\n";
        p += "<p\n   class=\"intro\">first</p>\n";
        for (int i = 0; i < 120; ++i) p += "<tr><td>more " + std::to_string(i) + "</td><td>value</td></tr>\n";
        p += "<h1>Again</h1><p class=\"intro\">second</p>\n</body>\n</html>\n";
        return p;
    }();
    return page;
}

inline const char* filterTestBeforePattern() { return "<p class=\"intro\">"; }
inline const char* filterTestAfterPattern() { return "<h1>"; }

// The page as each injector should leave it.
inline std::string filterTestExpectedAuto() {
    std::string page = filterTestPage();
    return page.insert(page.find("<script src=\"app.js\">"), filterTestTag());
}
inline std::string filterTestExpectedBefore() {
    std::string page = filterTestPage();
    return page.insert(page.find("<p\n   class=\"intro\">"), filterTestTag());
}
inline std::string filterTestExpectedAfter() {
    std::string page = filterTestPage();
    return page.insert(page.find("<h1>") + 4, filterTestTag());
}

}  // namespace testsupport
