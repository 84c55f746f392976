// A name tagged with one of the kinds 0, 1 and 2.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

class KindedName {
public:
    // The wire form: an unsigned kind and a name.
    struct Record {
        uint32_t kind;
        const char* name;
    };

    KindedName() = default;
    KindedName(const String& name, int32_t kind) : name_(name), kind_(kind) {}
    KindedName(const KindedName&) = default;
    KindedName& operator=(const KindedName&) = default;

    const String& getName() const { return name_; }
    int32_t getKind() const { return kind_; }

    // True for 0, 1 and 2, which are then stored in result.
    static bool isValidKind(int64_t kind, int32_t& result);
    // Copies the record's name always, its kind only when valid; true when the kind was valid.
    static bool fromRecord(KindedName& result, const Record& record);

private:
    String name_;
    int32_t kind_ = 0;
};

}  // namespace util
