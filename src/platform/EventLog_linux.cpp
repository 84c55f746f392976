/*
 * Keeps the event log as one line of text per record, and each registered source as a small
 * key=value file of its own. Writing checks the input, escapes the strings and joins the fields
 * with tabs, so that a line break inside a string cannot end a record early. Reading goes the
 * other way: first into lines, then at tabs, with unescaping last. Both directions check the
 * source name, because it goes into a path or a field unescaped. Nothing is kept in memory between
 * calls, and the public functions replace an output argument only on success.
 */
#include "platform/EventLog.h"

#include <time.h>
#include <unistd.h>

#include "platform/ServiceControl.h"
#include "platform/StateFiles.h"
#include "platform/TextFields.h"

namespace platform {

namespace eventlog {

namespace {

constexpr size_t MAX_LOG_SIZE = 16 * 1024 * 1024;

std::string logPath() { return service::getStateDirectory() + "/eventlog"; }

std::string sourcePath(const std::string& source) {
    return service::getStateDirectory() + "/eventsources/" + source + ".source";
}

// The backslash is doubled so that unescape can tell an escape made here from text that already
// held one: a tab becomes a backslash and t, while a backslash followed by t becomes two
// backslashes and t.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// A backslash at the end or before an unknown letter fails the whole text. out may then hold the
// part decoded so far.
bool unescape(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: return false;
        }
    }
    return true;
}

// The result lies in 0 to INT64_MAX. A larger number fails here instead of turning negative in the
// cast, and value is then left alone.
bool parseInt(const std::string& text, int64_t& value) {
    uint64_t number = 0;
    if (!text::parseUnsigned(text, number) || number > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(number);
    return true;
}

// Splitting at tabs before unescaping works because escape leaves no raw tab in a string. The
// fields 1700, app, 1, 0, 7, hi give time 1700, source app, type 1, category 0, event id 7 and the
// single string hi. A rejected line leaves record as it was.
bool parseRecord(const std::string& line, Record& record) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
        if (fields.size() > 5 + MAX_STRINGS) return false;
    }
    // A record may have no strings, but needs the five fixed fields. An empty line splits into one
    // empty field and fails here.
    if (fields.size() < 5) return false;
    int64_t numbers[4];
    const size_t numberFields[4] = {0, 2, 3, 4};
    for (int i = 0; i < 4; ++i) {
        if (!parseInt(fields[numberFields[i]], numbers[i]) || numbers[i] > INT32_MAX * int64_t{2}) return false;
    }
    Record r;
    r.time = numbers[0];
    if (!service::isValidName(fields[1])) return false;
    r.source = fields[1];
    r.type = static_cast<int32_t>(numbers[1]);
    r.category = static_cast<int32_t>(numbers[2]);
    r.eventId = static_cast<int32_t>(numbers[3]);
    for (size_t i = 5; i < fields.size(); ++i) {
        std::string text;
        if (!unescape(fields[i], text)) return false;
        r.strings.push_back(text);
    }
    record = r;
    return true;
}

}  // namespace

bool writeSourceEntry(const std::string& source, const SourceEntry& entry) {
    // The name must be checked before sourcePath makes a file name of it.
    if (!service::isValidName(source) ||
        !service::isValidText(entry.messageFile, service::MAX_COMMAND_LINE_LENGTH) ||
        !service::isValidText(entry.categoryMessageFile, service::MAX_COMMAND_LINE_LENGTH)) {
        return false;
    }
    if (!files::makeDirectories(service::getStateDirectory() + "/eventsources")) return false;
    std::string text = "EventMessageFile=" + entry.messageFile +
                       "\nTypesSupported=" + std::to_string(entry.typesSupported) +
                       "\nCategoryMessageFile=" + entry.categoryMessageFile +
                       "\nCategoryCount=" + std::to_string(entry.categoryCount) + "\n";
    return files::writeAtomically(sourcePath(source), text);
}

bool readSourceEntry(const std::string& source, SourceEntry& entry) {
    if (!service::isValidName(source)) return false;
    std::vector<std::pair<std::string, std::string>> fields;
    if (!files::readFields(sourcePath(source), fields)) return false;
    SourceEntry e;
    // Unknown keys are ignored, and a number that does not parse or exceeds INT32_MAX leaves the
    // field as it was, 0 at first.
    for (const auto& [key, value] : fields) {
        int64_t number = 0;
        if (key == "EventMessageFile") e.messageFile = value;
        else if (key == "CategoryMessageFile") e.categoryMessageFile = value;
        else if (key == "TypesSupported" && parseInt(value, number) && number <= INT32_MAX) e.typesSupported = static_cast<int32_t>(number);
        else if (key == "CategoryCount" && parseInt(value, number) && number <= INT32_MAX) e.categoryCount = static_cast<int32_t>(number);
    }
    entry = e;
    return true;
}

bool removeSourceEntry(const std::string& source) {
    // Also false when the source has no file, as unlink then fails.
    return service::isValidName(source) && ::unlink(sourcePath(source).c_str()) == 0;
}

bool report(const std::string& source, int32_t type, int32_t category, int32_t eventId,
            const std::vector<std::string>& strings) {
    if (!service::isValidName(source) || type < 0 || category < 0 || eventId < 0) return false;
    if (!files::makeDirectories(service::getStateDirectory())) return false;
    std::string line = std::to_string(static_cast<int64_t>(::time(nullptr))) + "\t" + source + "\t" +
                       std::to_string(type) + "\t" + std::to_string(category) + "\t" +
                       std::to_string(eventId);
    for (size_t i = 0; i < strings.size() && i < MAX_STRINGS; ++i) {
        // Cut before escaping: a cut afterwards could split an escape and leave a lone backslash,
        // for which parseRecord would reject the record. The escaped string can therefore be up to
        // twice MAX_STRING_LENGTH long.
        line += "\t" + escape(strings[i].substr(0, MAX_STRING_LENGTH));
    }
    line += "\n";
    return files::appendText(logPath(), line);
}

bool readAll(std::vector<Record>& records) {
    std::string text;
    if (!files::readBounded(logPath(), MAX_LOG_SIZE, text)) return false;
    std::vector<Record> result;
    size_t start = 0;
    // A rejected line costs only itself, as start moves past its line break either way.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a record being written
        Record record;
        if (parseRecord(text.substr(start, end - start), record)) result.push_back(record);
        start = end + 1;
    }
    records.swap(result);
    return true;
}

}  // namespace eventlog

}  // namespace platform
