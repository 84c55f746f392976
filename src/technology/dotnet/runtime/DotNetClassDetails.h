// One class met during a .NET heap dump: the shared statistics (name, instances, bytes) and the
// layout of its fields, so that an object's references can be named by field.
//
// Threads: one dump thread at a time, under the heap's class-details lock; no lock of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/host/Clr.h"
#include "technology/shared/heap/ClassDetails.h"
#include "util/Pair.h"
#include "util/TypedLinkedList.h"

namespace technology::dotnet::runtime {

class DotNetClassDetails : public technology::shared::heap::ClassDetails {
public:
    // (byte offset of the field in the object, field index)
    using FieldEntry = util::Pair<uint32_t, uint32_t>;
    using FieldLayout = util::TypedLinkedList<FieldEntry>;

    DotNetClassDetails();
    ~DotNetClassDetails() override;

    DotNetClassDetails(const DotNetClassDetails&) = delete;
    DotNetClassDetails& operator=(const DotNetClassDetails&) = delete;

    // Null until the first addFieldLayout.
    FieldLayout* getFieldLayout() const { return fieldLayout_.get(); }
    // Raises the index of every entry already present by count, then appends one entry per field
    // in array order with the indexes 0 .. count-1: the layouts of a class chain added from the
    // class up to its bases give the bases' fields the low indexes. Count 0 still creates the
    // list. Throws std::bad_alloc.
    void addFieldLayout(const platform::host::clr::COR_FIELD_OFFSET* fieldOffsets, uint32_t count);

private:
    std::unique_ptr<FieldLayout> fieldLayout_;
};

}  // namespace technology::dotnet::runtime
