/*
 * Gathers the field layouts of a class and its bases into one list with running indexes.
 */
#include "technology/dotnet/runtime/DotNetClassDetails.h"

namespace technology::dotnet::runtime {

DotNetClassDetails::DotNetClassDetails() = default;

DotNetClassDetails::~DotNetClassDetails() = default;

void DotNetClassDetails::addFieldLayout(const platform::host::clr::COR_FIELD_OFFSET* fieldOffsets, uint32_t count) {
    if (fieldLayout_ == nullptr) {
        fieldLayout_ = std::make_unique<FieldLayout>();
    } else {
        // Two fields at 0 and 1 move to 3 and 4 when a base adds three.
        for (FieldLayout::Iterator it = fieldLayout_->iterator(); it.hasNext();) it.next().second += count;
    }
    for (uint32_t i = 0; i < count; ++i) fieldLayout_->add(FieldEntry(fieldOffsets[i].ulOffset, i));
}

}  // namespace technology::dotnet::runtime
