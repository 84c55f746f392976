/*
 * Empties a tag's captured values, keeping its CPU-time reading, and creates tag data, null when
 * memory runs out.
 */
#include "technology/sdk/SDKTagData.h"

#include <new>

#include "technology/sdk/SDKAgent.h"

namespace technology {
namespace sdk {

void SDKTagData::reset() { capturedValues_.clear(); }

agent::TagData* SDKAgent::create() { return new (std::nothrow) SDKTagData(); }

}  // namespace sdk
}  // namespace technology
