/*
 * Reads ini files into an ordered list of settings and answers lookups, section walks and log
 * listings from it. readFromFile takes lines from readLine, collects key and value in one working
 * entry and passes it to setValue, which either appends it or replaces the stored entry of that
 * key. pending_ carries text read but not yet used from one readLine call to the next. The first
 * and next methods share the list's single cursor, so two walks cannot be nested.
 */
#include "launcher/apputil/AppConfig.h"

#include "util/AprFile.h"
#include "util/AprPool.h"
#include "util/Exceptions.h"

namespace apputil {

namespace {

bool isLineEnd(int c) { return c == 13 || c == 10 || c == 21; }

}  // namespace

AppConfig::AppConfig(util::Log* log) : multiValueKeys_(16), log_(log) {}

AppConfig::~AppConfig() = default;

// Cuts the next line out of pending_ and reads another block only when no line end is left there.
// A run of line ends is consumed as one, so blank lines mostly vanish; if CR ends one block and LF
// starts the next, an empty line comes out, which readFromFile skips.
bool AppConfig::readLine(apr_file_t* file, util::String& line) {
    for (;;) {
        const char* text = pending_.c_str();
        int32_t length = pending_.length();
        int32_t end = 0;
        while (end < length && !isLineEnd(static_cast<unsigned char>(text[end]))) ++end;
        if (end < length) {
            line = util::String(text, end);
            int32_t next = end;
            while (next < length && isLineEnd(static_cast<unsigned char>(text[next]))) ++next;
            // text points into pending_, so the line is copied and the line ends are skipped
            // before pending_ is replaced.
            pending_ = pending_.substring(next);
            refill_ = pending_.isEmpty();
            return true;
        }
        refill_ = true;
        char block[READ_BLOCK_SIZE];
        apr_size_t count = sizeof(block);
        apr_status_t status = apr_file_read(file, block, &count);
        if (status != APR_SUCCESS || count == 0) {
            // A last line without a line end is still delivered; the call after it finds pending_
            // empty and returns false.
            if (pending_.isEmpty()) return false;
            line = pending_;
            pending_.clear();
            return true;
        }
        // The whole block counts, before a line end is looked for in it: 95904 held characters and
        // a full block of 4096 make 100000 and throw. The sum is taken in 64 bits so that it
        // cannot overflow.
        if (static_cast<int64_t>(pending_.length()) + static_cast<int64_t>(count) >= MAX_LINE_SIZE) {
            throw util::OutOfRangeException("Line size exceeded maximum line size of 100000 characters");
        }
        pending_.append(util::String(block, static_cast<int32_t>(count)));
    }
}

bool AppConfig::readFromFile(const char* path, bool trimValues) {
    util::String file(path);
    if (file.equals("ignore")) return true;
    // Declared before the file, so the pool is destroyed after it.
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "AppConfig::readFromFile_pool");
    util::AprFile input;
    if (input.open(file.c_str(), APR_FOPEN_READ | APR_FOPEN_BUFFERED, APR_FPROT_OS_DEFAULT, pool) !=
        APR_SUCCESS) {
        errorText_ = util::String("Configuration file does not exist or failed to open file for reading: ") + file;
        return false;
    }
    pending_.clear();
    refill_ = true;
    int32_t section = ConfValue::APPLICATION;
    ConfValue working(nullptr, nullptr, section);
    // "Deof" switches the section however it is written: "-Deof", "-Deof=x", or "-Deof" and a value line.
    auto store = [&] {
        // The section changes before the reset, so the Deof entry itself keeps its old section and
        // the entries after it get the new one.
        if (working.getKey().equals("Deof")) section = ConfValue::AFTER_EOF;
        setValue(working, trimValues);
        working.reset(section);
    };
    try {
        util::String line;
        while (readLine(input.getFile(), line)) {
            if (line.isEmpty() || line.charAt(0) == '#') continue;
            // Tested before the general '-' case, which would otherwise store it as an option
            // named vmargs.
            if (line.equals("-vmargs")) {
                section = ConfValue::VM_ARGUMENTS;
                continue;
            }
            if (line.charAt(0) == '-') {
                // A key still waiting for its value is stored without one when another option
                // follows: "-a", "-b=1" gives a with an empty value, then b. It must go first
                // because setOption overwrites the working entry, and because storing Deof changes
                // the section used below.
                if (working.hasKey()) store();
                if (!working.setOption(line, section)) continue;
                store();
                continue;
            }
            working.setValue(line.c_str());
            // The section is set again since "-vmargs" may have come between the key and its value
            // line.
            working.setSection(section);
            store();
        }
    } catch (const util::OutOfRangeException& e) {
        errorText_.format("Failed to read configuration file %s: %s.", file.c_str(), e.what());
        pending_.clear();
        return false;
    }
    // The file may end right after a key that has no value; it is stored here.
    if (working.hasKey()) setValue(working, trimValues);
    return true;
}

bool AppConfig::setValue(const ConfValue& entry, bool trimValues) {
    // For a multi-value key the match is ignored and a further entry is appended, so find is no
    // guide to how many there are.
    ConfValue* stored = find(entry.getKey().c_str());
    if (stored == nullptr || isMultiValueKey(entry.getKey().c_str())) {
        entries_.add(entry);
        stored = &entries_.lastEntry();
    } else {
        // The comparison runs before trimming, so "x " counts as a change from a stored, trimmed
        // "x".
        if (!stored->getValue().equals(entry.getValue()) && log_ != nullptr) {
            log_->log(util::Log::FINE, "Overriding existing configuration setting %s = %s (old value: %s)",
                      entry.getKey().c_str(), entry.getValue().c_str(), stored->getValue().c_str());
        }
        *stored = entry;
    }
    if (trimValues) stored->trimValue();
    return true;
}

void AppConfig::add(const ConfValue& entry) { entries_.add(entry); }

void AppConfig::clear() { entries_.clearEntries(); }

ConfValue* AppConfig::find(const char* key) const { return entries_.find(util::String(key)); }

const ConfValue& AppConfig::get(const char* key) const { return entries_.get(util::String(key), empty_); }

ConfValue* AppConfig::first() { return entries_.firstEntry(); }

ConfValue* AppConfig::next() { return entries_.nextEntry(); }

// Moves the shared cursor, and nextInSection goes on from there; a call to first() or next() in
// between shifts the walk.
ConfValue* AppConfig::firstInSection(int32_t section) {
    ConfValue* entry = first();
    while (entry != nullptr && entry->getSection() != section) entry = next();
    return entry;
}

ConfValue* AppConfig::nextInSection(int32_t section) {
    ConfValue* entry = next();
    while (entry != nullptr && entry->getSection() != section) entry = next();
    return entry;
}

int32_t AppConfig::countSection(int32_t section) const {
    int32_t count = 0;
    // Walks the nodes directly, so counting leaves the cursor of a running walk alone.
    for (Node* node = entries_.first(); ConfValueList::isElement(node); node = node->next) {
        if (node->element.getSection() == section) ++count;
    }
    return count;
}

bool AppConfig::isMultiValueKey(const char* key) const {
    util::String text(key);
    // A bare "no:" leaves plain empty and so matches only if it was registered itself. With "opt"
    // registered, both "opt" and "no:opt" match; registering "no:opt" does not make "opt" match.
    util::String plain = text.startsWith("no:") ? text.substring(3) : util::String();
    for (uint64_t i = 0; i < multiValueKeys_.size(); ++i) {
        if (multiValueKeys_.get(i).equals(text)) return true;
        if (!plain.isEmpty() && multiValueKeys_.get(i).equals(plain)) return true;
    }
    return false;
}

void AppConfig::addMultiValueKey(const char* key) {
    util::String text(key);
    for (uint64_t i = 0; i < multiValueKeys_.size(); ++i) {
        if (multiValueKeys_.get(i).equals(text)) return;
    }
    multiValueKeys_.add(text);
}

void AppConfig::logSettings(util::Log* log, int32_t section) {
    if (!util::Log::isLoggable(log, util::Log::FINE) || entries_.isEmpty()) return;
    const char* title = ConfValue::sectionTitle(section);
    if (title != nullptr) log->logText(util::Log::FINEST, title);
    for (Node* node = entries_.first(); ConfValueList::isElement(node); node = node->next) {
        if (node->element.getSection() == section) {
            log->log(util::Log::FINEST, "    %s", node->element.toString().c_str());
        }
    }
}

void AppConfig::logAll(util::Log* log) {
    if (!util::Log::isLoggable(log, util::Log::FINEST)) return;
    // Internal settings come last; entries of other sections, such as those after Deof, are not
    // listed.
    const int32_t sections[] = {1, 2, 3, 0};
    for (int32_t section : sections) logSettings(log, section);
}

}  // namespace apputil
