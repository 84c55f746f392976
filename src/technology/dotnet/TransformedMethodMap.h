// Rewritten method bodies by module and method token.
#pragma once

namespace util {
class Log;
}

namespace technology::dotnet {

class TransformedMethodMap {
public:
    explicit TransformedMethodMap(util::Log* log) : log_(log) {}

    util::Log* getLog() const { return log_; }

private:
    util::Log* log_;  // not owned
};

}  // namespace technology::dotnet
