/*
 * Builds the whole usage text once, in the constructor, so that getUsage only hands out a finished
 * string.
 */
#include "launcher/apputil/Parameter.h"

#include <cstdarg>

namespace apputil {

Parameter::Parameter(const char* name, const char* help, ...) : name_(name), help_(help) {
    usage_.append("   -").append(name_);
    va_list pieces;
    va_start(pieces, help);
    bool firstPiece = true;
    for (const char* piece = va_arg(pieces, const char*); piece != nullptr;
         piece = va_arg(pieces, const char*)) {
        if (!firstPiece) usage_.append(" | ");
        usage_.append(piece);
        firstPiece = false;
    }
    va_end(pieces);
    util::String indent;
    indent.fill(' ', HELP_COLUMN);
    // For the name "service" with pieces " [install" and "uninstall]" the syntax is 33 characters
    // long, so the help starts on a new line. Exactly 18 characters wrap too.
    if (usage_.length() < HELP_COLUMN) {
        util::String padding;
        padding.fill(' ', HELP_COLUMN - usage_.length());
        usage_.append(padding);
    } else {
        usage_.append('\n').append(indent);
    }
    util::String text(help_);
    text.replaceAll("\n", util::String("\n") + indent);
    usage_.append(text).append('\n');
}

Parameter::~Parameter() = default;

}  // namespace apputil
