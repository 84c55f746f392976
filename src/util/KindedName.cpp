/*
 * Builds a KindedName from a record, checking the kind as 64 bits so narrowing cannot wrap it into
 * range.
 */
#include "util/KindedName.h"

namespace util {

bool KindedName::isValidKind(int64_t kind, int32_t& result) {
    if (kind < 0 || kind > 2) return false;
    result = static_cast<int32_t>(kind);
    return true;
}

bool KindedName::fromRecord(KindedName& result, const Record& record) {
    result.name_ = String(record.name);
    return isValidKind(record.kind, result.kind_);
}

}  // namespace util
