/*
 * Turns a sensor property into decimal or hexadecimal text and clears it for reuse; type decides
 * which of value, strings and ints is read, so it must be set to match the field that was filled.
 */
#include "agent/CustomSensorProperty.h"

namespace agent {

CustomSensorProperty::CustomSensorProperty() : type(TYPE_NONE), value(0), strings(1), ints(0) {}

util::String CustomSensorProperty::joinInts(bool hexadecimal) const {
    util::String text;
    util::String piece;
    for (uint64_t i = 0; i < ints.size(); ++i) {
        if (i > 0) text.append(';');
        if (hexadecimal) {
            // The cast to unsigned shows the two's complement bits: the ints 1 and -1 give
            // "00000001;ffffffff".
            piece.format("%08x", static_cast<unsigned>(ints.get(i)));
        } else {
            piece.format("%d", static_cast<int>(ints.get(i)));
        }
        text.append(piece);
    }
    return text;
}

util::String CustomSensorProperty::toString() const {
    util::String text;
    switch (type) {
        case TYPE_BOOL:
            return util::String(value != 0 ? "true" : "false");
        case TYPE_INT:
            return text.format("%d", static_cast<int>(value));
        case TYPE_STRING:
            return strings.get(0);
        case TYPE_STRING_LIST:
            return util::String::join(strings, ';', false);
        case TYPE_INT_LIST:
            return joinInts(false);
        default:
            return util::String("<undef>");
    }
}

util::String CustomSensorProperty::toHexString() const {
    util::String text;
    switch (type) {
        case TYPE_INT:
            return text.format("%08x", static_cast<unsigned>(value));
        case TYPE_INT_LIST:
            return joinInts(true);
        default:
            // Bools, strings, string lists and unknown types have no hexadecimal form and read the
            // same in both renderings.
            return toString();
    }
}

void CustomSensorProperty::reset() {
    type = TYPE_NONE;
    value = 0;
    strings.clear();
    ints.clear();
}

}  // namespace agent
