// The rewritten method bodies of the instrumented modules, by module and method token. The
// module exchange is handed one; it holds no bodies yet.
//
// Threads: any; holds nothing that needs a lock yet.
#pragma once

namespace util {
class Log;
}

namespace technology::dotnet {

class TransformedMethodMap {
public:
    // log is the agent's and not owned (may be null).
    explicit TransformedMethodMap(util::Log* log);
    virtual ~TransformedMethodMap();

    TransformedMethodMap(const TransformedMethodMap&) = delete;
    TransformedMethodMap& operator=(const TransformedMethodMap&) = delete;

    util::Log* getLog() const { return log_; }

private:
    util::Log* log_;  // not owned
};

}  // namespace technology::dotnet
