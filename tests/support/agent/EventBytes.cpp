/*
 * Two ways to get at event records: writtenRecord drives a provider through a pooled buffer and
 * copies the finished bytes out, and decodeRecordFile runs the Python decoder over a file of
 * records and collects its output. withoutFraming then trims a decoded line so that it can be
 * compared without its framing values.
 */
#include "support/agent/EventBytes.h"

#include <cstdio>
#include <stdexcept>

#include "agent/communication/BufferManager.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventProvider.h"
#include "support/base/BuildPaths.h"

namespace testsupport {

Bytes writtenRecord(agent::communication::BufferManager& manager, agent::communication::event::EventProvider& provider,
                    const agent::communication::event::EventArguments& arguments) {
    if (!provider.prepare(arguments.subAgentId, arguments)) return {};
    agent::communication::EventBuffer* buffer = manager.acquire(provider.getEventType());
    if (buffer == nullptr) throw std::runtime_error("pool exhausted");
    Bytes out;
    try {
        // The type word comes first and the payload behind it; the length is stamped last because
        // it is known only once the provider has written everything.
        buffer->putInt(provider.getEventType());
        if (!provider.write(*buffer, arguments)) throw std::runtime_error("provider refused its arguments");
        if (!buffer->stampLength()) throw std::runtime_error("record too long");
        // A record can spread over several linked chunks, so each adds its length() bytes in chain
        // order.
        for (const agent::communication::EventChunk* c = buffer; c != nullptr; c = c->next()) {
            out.insert(out.end(), c->data(), c->data() + c->length());
        }
    } catch (...) {
        // A failure must give the buffer back too, or the pool would shrink for later callers.
        manager.release(buffer);
        throw;
    }
    manager.release(buffer);
    return out;
}

std::vector<std::string> decodeRecordFile(const std::string& file, int& status) {
    const std::string command =
        std::string("python3 '") + QV_SOURCE_DIR + "/tools/collector/decode_events.py' --decode-file '" + file + "'";
    std::vector<std::string> lines;
    status = -1;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    std::string line;
    char chunk[4096];
    // fgets stores at most 4095 characters, so a longer output line arrives in pieces that are
    // joined until the newline comes.
    while (fgets(chunk, sizeof chunk, pipe) != nullptr) {
        line += chunk;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            lines.push_back(line);
            line.clear();
        }
    }
    status = pclose(pipe);
    return lines;
}

std::string withoutFraming(std::string line) {
    for (const char* key : {"\"length\":", "\"offset\":"}) {
        const size_t at = line.find(key);
        if (at == std::string::npos) continue;
        // Cuts from the key through the next comma: {"length":20,"offset":0,"type":5} ends as
        // {"type":5}.
        const size_t comma = line.find(',', at);
        if (comma != std::string::npos) line.erase(at, comma + 1 - at);
    }
    return line;
}

}  // namespace testsupport
