/*
 * Turns PHP engine values into text or typed captured arguments. appendValueText dispatches on the
 * type and recurses through the array, object and property helpers, which all append to one string
 * and measure format.maxLength against its whole size. formatCapturedValue passes numbers and
 * booleans on as binary values and keeps built texts in storage the caller supplies. Recursion is
 * detected through the applyCount in the engine's own hash tables, so each increment must be
 * undone before returning. The remaining functions classify exceptions, error types and executed
 * units.
 */
#include "technology/webserver/php/ValueFormatter.h"

#include "technology/webserver/php/CapturedValues.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace technology::php {

namespace {

#if QV_ZEND_ZTS
// The comma is part of the macro, so in builds without thread safety the extra argument vanishes
// completely from each handler call.
#define QV_FORMAT_TS_ARG , format.tsrm_ls
#else
#define QV_FORMAT_TS_ARG
#endif

const zend::zval* elementOf(const zend::Bucket* bucket) {
    if (bucket->data == nullptr) return nullptr;
    return *static_cast<zend::zval* const*>(bucket->data);
}

void appendNumber(std::string& text, long number) {
    // 24 bytes are enough: the longest 64-bit value takes 20 characters with its sign, plus the
    // closing zero.
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%ld", number);
    text.append(digits, static_cast<size_t>(length));
}

// Resource 5 with the type name "stream" becomes "resource(5) of type (stream)", with a leading
// '&' when the value is a reference. Without a lookup function or a name the type reads "Unknown".
void appendResourceText(const zend::zval& value, std::string& text, const ValueFormat& format) {
    if (value.isRef != 0) text += '&';
    text += "resource(";
    appendNumber(text, value.value.lval);
    text += ") of type (";
    const char* name = format.resourceTypeName == nullptr
                           ? nullptr
                           : format.resourceTypeName(static_cast<int>(value.value.lval) QV_FORMAT_TS_ARG);
    text += name != nullptr ? name : "Unknown";
    text += ')';
}

// Stops at the string's first zero byte.
size_t stringLength(const zend::zval& value, size_t limit) {
    if (value.value.str.val == nullptr || value.value.str.len <= 0) return 0;
    const size_t length = static_cast<size_t>(value.value.str.len);
    // The scan is bounded by the smaller of stored length and limit, so it never reads beyond the
    // string even when no zero byte is found.
    return strnlen(value.value.str.val, length < limit ? length : limit);
}

void cutTo(std::string& text, size_t limit) {
    if (text.size() > limit) text.resize(limit);
}

// The key text of one property: a public, protected ("\0*\0name") or private
// ("\0class\0name") string key, or an integer key.
void appendPropertyKey(const zend::Bucket& bucket, std::string& text, const ValueFormat& format) {
    if (bucket.keyLength == 0) {
        text += '[';
        appendNumber(text, static_cast<long>(bucket.h));
        text += ']';
        return;
    }
    const char* key = zend::bucketKey(&bucket, *format.layout);
    const size_t length = key == nullptr ? 0 : bucket.keyLength - 1;
    // Only a key that starts with a zero byte carries a class part. For "\0*\0name" the length is
    // 7 and the second zero is at index 2, so the name is the last 4 bytes and the class is "*",
    // giving ["name":protected]=>. The length > 1 test keeps length - 1 from reaching zero or
    // wrapping.
    const char* classEnd =
        length > 1 && key[0] == '\0' ? static_cast<const char*>(std::memchr(key + 1, '\0', length - 1)) : nullptr;
    text += "[\"";
    if (classEnd == nullptr) {
        text.append(key == nullptr ? "" : key, length);
        text += "\"]=>";
        return;
    }
    const char* name = classEnd + 1;
    text.append(name, static_cast<size_t>(key + length - name));
    text += '"';
    const std::string className(key + 1, static_cast<size_t>(classEnd - key - 1));
    if (className == "*") {
        text += ":protected]=>";
    } else {
        text += ":\"";
        text += className;
        text += "\":private]=>";
    }
}

void appendPropertyText(const zend::Bucket& bucket, std::string& text, int depth, const ValueFormat& format) {
    appendPropertyKey(bucket, text, format);
    // text holds everything written so far, not just this property, so a key that passes the limit
    // leaves no room for its value.
    if (text.size() > format.maxLength) {
        cutTo(text, format.maxLength);
        return;
    }
    const zend::zval* value = elementOf(&bucket);
    if (value != nullptr) appendValueText(*value, text, depth, format);
    text += ' ';
    cutTo(text, format.maxLength);
}

agent::CapturedArgument keptText(std::string text, std::deque<std::string>& texts) {
    // The argument points into the stored string. push_back on a deque does not move existing
    // elements, so earlier arguments stay valid as long as the deque keeps its strings.
    texts.push_back(std::move(text));
    return textArgument(texts.back().data(), texts.back().size());
}

// Copied into a buffer borrowed from the call's captured values (at most the buffer's size).
agent::CapturedArgument keptText(const std::string& text, CapturedValues& values) {
    const size_t length = std::min(text.size(), values.maxLength());
    char* buffer = values.borrowBuffer();
    std::memcpy(buffer, text.data(), length);
    // The zero goes after the copied bytes, so a borrowed buffer must have room for maxLength() +
    // 1 bytes.
    buffer[length] = '\0';
    return textArgument(buffer, length);
}

}  // namespace

// Stores the address, not a copy: the bytes must outlive the argument. The length travels
// separately, so no closing zero is needed.
agent::CapturedArgument textArgument(const char* bytes, size_t length) {
    agent::CapturedArgument argument;
    argument.type = agent::CapturedArgument::TYPE_TEXT;
    argument.value = static_cast<int64_t>(reinterpret_cast<intptr_t>(bytes));
    argument.length = static_cast<int32_t>(length);
    argument.tag = CAPTURED_TEXT_ENCODING;
    return argument;
}

// Makes room for "..." and the closing character. With a limit of 100, a text of 97 is cut to 96
// and ends at exactly 100, while one of 96 is left alone. Limits below 4 leave the text as it is.
void cutText(std::string& text, size_t limit, char closing) {
    if (limit < 4 || text.size() <= limit - 4) return;
    text.resize(limit - 4);
    text += "...";
    text += closing;
}

// Writes the elements without their keys. With depth 1, an array holding 1 and an inner array
// gives "[1, [...]]", since each level passes on depth - 1.
void appendArrayText(const zend::zval& array, std::string& text, int depth, const ValueFormat& format) {
    auto* table = static_cast<zend::HashTable*>(array.value.ht);
    if (table == nullptr) {
        text += "[]";
        return;
    }
    // applyCount marks the table as being visited: a count above 1 means that this array contains
    // itself. The mark lives in the engine's table, so a path that returned without the decrement
    // would make later visits report recursion.
    if (++table->applyCount > 1) {
        text += "*RECURSION*";
    } else if (depth <= 0) {
        text += "[...]";
    } else {
        text += '[';
        for (const zend::Bucket* bucket = table->listHead; bucket != nullptr; bucket = bucket->listNext) {
            const zend::zval* element = elementOf(bucket);
            if (element != nullptr) appendValueText(*element, text, depth - 1, format);
            if (bucket->listNext != nullptr) text += ", ";
            // The text is cut without a closing bracket; formatCaptured adds one through cutText.
            if (text.size() > format.maxLength) {
                --table->applyCount;
                cutTo(text, format.maxLength);
                return;
            }
        }
        text += ']';
    }
    --table->applyCount;
}

void appendObjectText(const zend::zval& object, std::string& text, int depth, const ValueFormat& format) {
    auto* handlers = static_cast<const zend::zend_object_handlers*>(object.value.obj.handlers);
    zend::HashTable* table = nullptr;
    int temporary = 0;
    // getDebugInfo is preferred and may report through temporary that the table was made for this
    // call. A table from getProperties is only borrowed, as temporary then stays 0.
    if (handlers != nullptr && handlers->getDebugInfo != nullptr) {
        table = handlers->getDebugInfo(const_cast<zend::zval*>(&object), &temporary QV_FORMAT_TS_ARG);
    } else if (handlers != nullptr && handlers->getProperties != nullptr) {
        table = handlers->getProperties(const_cast<zend::zval*>(&object) QV_FORMAT_TS_ARG);
    }
    // Undoes the visit mark and destroys a temporary table. Both exits after the increment must
    // run it, and it must come after the last use of table. A temporary table is released only if
    // both engine functions are available.
    const auto releaseTable = [&] {
        if (table == nullptr) return;
        --table->applyCount;
        if (temporary != 0 && format.hashDestroy != nullptr && format.engineFree != nullptr) {
            format.hashDestroy(table);
            format.engineFree(table);
        }
    };
    // The increment happens for every non-null table, also when recursion is found, so
    // releaseTable can always decrement.
    if (table != nullptr && ++table->applyCount >= 2) {
        releaseTable();
        text += "*RECURSION*";
        return;
    }
    if (object.isRef != 0) text += '&';
    const char* className = nullptr;
    unsigned int classNameLength = 0;
    if (handlers != nullptr && handlers->getClassName != nullptr &&
        handlers->getClassName(&object, &className, &classNameLength, 0 QV_FORMAT_TS_ARG) == zend::SUCCESS &&
        className != nullptr) {
        text += "object(";
        text.append(className, classNameLength);
        text += ")#";
        // The handler hands over an engine-allocated name, which is freed once it has been
        // appended.
        if (format.engineFree != nullptr) format.engineFree(const_cast<char*>(className));
    } else {
        text += "object(unknown class)#";
    }
    // The handle and property count follow the class, as in "object(Foo)#3 (2)". At depth 0 the
    // text ends there; a deeper one goes on with the properties in braces. Without a table the
    // count is 0.
    appendNumber(text, static_cast<long>(object.value.obj.handle));
    text += " (";
    appendNumber(text, table == nullptr ? 0 : static_cast<long>(table->elementCount));
    text += ')';
    if (text.size() > format.maxLength) {
        cutTo(text, format.maxLength);
    } else if (table != nullptr && depth > 0) {
        text += " {";
        bool cut = false;
        for (const zend::Bucket* bucket = table->listHead; bucket != nullptr && !cut; bucket = bucket->listNext) {
            appendPropertyText(*bucket, text, depth - 1, format);
            cut = text.size() > format.maxLength;
        }
        if (cut) {
            cutTo(text, format.maxLength);
        } else {
            text += '}';
        }
    }
    releaseTable();
}

void appendValueText(const zend::zval& value, std::string& text, int depth, const ValueFormat& format) {
    switch (value.type) {
        case zend::IS_NULL:
            text += "NULL";
            break;
        case zend::IS_LONG:
            appendNumber(text, value.value.lval);
            break;
        case zend::IS_DOUBLE: {
            char digits[32];
            // %g keeps six significant digits, so 3.14159265 becomes "3.14159", and even long
            // exponents fit into 32 bytes.
            const int length = std::snprintf(digits, sizeof digits, "%g", value.value.dval);
            text.append(digits, static_cast<size_t>(length));
            break;
        }
        case zend::IS_BOOL:
            text += value.value.lval != 0 ? "true" : "false";
            break;
        case zend::IS_ARRAY:
            appendArrayText(value, text, depth, format);
            break;
        case zend::IS_OBJECT:
            appendObjectText(value, text, depth, format);
            break;
        case zend::IS_STRING:
            // The string is not limited to maxLength here; callers that need a bound cut the
            // result afterwards.
            text.append(value.value.str.val == nullptr ? "" : value.value.str.val, stringLength(value, SIZE_MAX));
            break;
        case zend::IS_RESOURCE:
            appendResourceText(value, text, format);
            break;
        case zend::IS_CONSTANT:
            text += "<CONSTANT>";
            break;
        case zend::IS_CONSTANT_ARRAY:
            text += "<CONSTANT_ARRAY>";
            break;
        default:
            text += "<UNRECOGNIZED>";
            break;
    }
}

namespace {

// Keeper selects the keptText overload: a deque of strings or the borrowed buffers of
// CapturedValues. Only arrays, objects and resources use it.
template <typename Keeper>
agent::CapturedArgument formatCaptured(const zend::zval& value, const ValueFormat& format, Keeper& texts) {
    agent::CapturedArgument argument;
    std::string text;
    switch (value.type) {
        case zend::IS_NULL:
            return textArgument("NULL", 4);
        case zend::IS_LONG:
            argument.type = agent::CapturedArgument::TYPE_INT64;
            argument.value = static_cast<int64_t>(value.value.lval);
            return argument;
        case zend::IS_DOUBLE:
            argument.type = agent::CapturedArgument::TYPE_DOUBLE;
            // Copies the bits instead of converting the number: 1.0 is stored as
            // 0x3FF0000000000000, and TYPE_DOUBLE tells the reader how to take it.
            std::memcpy(&argument.value, &value.value.dval, sizeof value.value.dval);
            return argument;
        case zend::IS_BOOL:
            argument.type = agent::CapturedArgument::TYPE_BOOLEAN;
            argument.value = value.value.lval != 0 ? 1 : 0;
            return argument;
        case zend::IS_ARRAY:
            appendArrayText(value, text, format.depth, format);
            cutText(text, format.maxLength, ']');
            return keptText(std::move(text), texts);
        case zend::IS_OBJECT:
            appendObjectText(value, text, format.depth, format);
            cutText(text, format.maxLength, '}');
            return keptText(std::move(text), texts);
        case zend::IS_STRING:
            // The argument points straight into the engine's string, so it is valid only while
            // that string lives. A long string simply ends at maxLength, without "...".
            return textArgument(value.value.str.val == nullptr ? "" : value.value.str.val,
                                stringLength(value, format.maxLength));
        case zend::IS_RESOURCE:
            appendResourceText(value, text, format);
            cutText(text, format.maxLength, ')');
            return keptText(std::move(text), texts);
        case zend::IS_CONSTANT:
            // Literals last for the whole program and need no keeper, but the length must match
            // the literal's characters.
            return textArgument("<CONSTANT>", 10);
        case zend::IS_CONSTANT_ARRAY:
            return textArgument("<CONSTANT_ARRAY>", 16);
        default:
            return textArgument("<UNRECOGNIZED>", 14);
    }
}

}  // namespace

agent::CapturedArgument formatCapturedValue(const zend::zval& value, const ValueFormat& format,
                                            std::deque<std::string>& texts) {
    return formatCaptured(value, format, texts);
}

agent::CapturedArgument formatCapturedValue(const zend::zval& value, const ValueFormat& format,
                                            CapturedValues& values) {
    return formatCaptured(value, format, values);
}

void arrayElementTexts(const zend::zval& array, util::ArrayList<util::String>& texts, const ValueFormat& format) {
    const auto* table = array.type == zend::IS_ARRAY ? static_cast<const zend::HashTable*>(array.value.ht) : nullptr;
    if (table == nullptr) return;
    for (const zend::Bucket* bucket = table->listHead; bucket != nullptr; bucket = bucket->listNext) {
        const zend::zval* element = elementOf(bucket);
        // Nested arrays are left out entirely, so texts can hold fewer entries than the array, and
        // positions need not correspond.
        if (element == nullptr || element->type == zend::IS_ARRAY) continue;
        std::string text;
        appendValueText(*element, text, format.depth, format);
        texts.add(util::String(text.data(), static_cast<int32_t>(text.size())));
    }
}

// Finds the engine's base exception class by its lower-case name in classTable, then follows the
// object's class upwards. For InvalidArgumentException the third step, after LogicException,
// reaches Exception and gives true.
bool isExceptionObject(const zend::zval& value, const zend::HashTable* classTable, const ValueFormat& format) {
    if (value.type != zend::IS_OBJECT || classTable == nullptr) return false;
    const auto* handlers = static_cast<const zend::zend_object_handlers*>(value.value.obj.handlers);
    if (handlers == nullptr || handlers->getClassEntry == nullptr) return false;
    const zend::zend_class_entry* exception = nullptr;
    for (const zend::Bucket* bucket = classTable->listHead; bucket != nullptr && exception == nullptr;
         bucket = bucket->listNext) {
        // sizeof counts the closing zero, as keyLength does, so only keys of length 10 are
        // compared.
        const char* key = bucket->keyLength == sizeof "exception" ? zend::bucketKey(bucket, *format.layout) : nullptr;
        if (key != nullptr && std::memcmp(key, "exception", sizeof "exception" - 1) == 0 && bucket->data != nullptr) {
            exception = *static_cast<zend::zend_class_entry* const*>(bucket->data);
        }
    }
    if (exception == nullptr) return false;
    // A class's parents end; a cycle would be the engine's fault, so the walk is bounded.
    int depth = 0;
    for (const zend::zend_class_entry* ofClass = handlers->getClassEntry(&value QV_FORMAT_TS_ARG);
         ofClass != nullptr && depth < 1024; ofClass = ofClass->parent, ++depth) {
        if (ofClass == exception) return true;
    }
    return false;
}

// Values are matched exactly, so a combination of bits such as 3 gives "Unknown error".
const char* errorTypeName(int errorType) {
    switch (errorType) {
        case 1:
        case 16:
        case 64:
        case 256:
            return "Fatal error";
        case 2:
        case 32:
        case 128:
        case 512:
            return "Warning";
        case 4:
            return "Parse error";
        case 8:
        case 1024:
            return "Notice";
        case 2048:
            return "Strict Standards";
        case 4096:
            return "Catchable fatal error";
        case 8192:
        case 16384:
            return "Deprecated";
        default:
            return "Unknown error";
    }
}

// A function name wins over extendedValue. includeKind is left untouched when there is no calling
// frame or a function name is given, so the caller must initialise it. The result may point into
// functionName or fileName and lives no longer than they do.
const char* executedUnitName(bool hasCallingFrame, const char* functionName, const char* fileName,
                             uint32_t extendedValue, int& includeKind) {
    if (!hasCallingFrame) return "<unknown3>";
    if (functionName != nullptr) return functionName;
    switch (extendedValue) {
        case 1:
            includeKind = 0;
            return "eval";
        case 2:
            includeKind = 1;
            return "<unknown3>";
        case 4:
            includeKind = 2;
            return "<unknown3>";
        case 8:
            includeKind = 3;
            return "<unknown3>";
        case 16:
            includeKind = 4;
            return "<unknown3>";
        default:
            break;
    }
    includeKind = 0;
    if (fileName == nullptr) return "<unknown3>";
    // Only backslashes separate: "C:\app\index.php" gives "index.php", while a path with forward
    // slashes is returned whole.
    const char* slash = std::strrchr(fileName, '\\');
    return slash != nullptr ? slash + 1 : fileName;
}

}  // namespace technology::php
