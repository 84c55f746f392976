/*
 * Holds the log pointer it is given and never releases it.
 */
#include "technology/dotnet/TransformedMethodMap.h"

namespace technology::dotnet {

TransformedMethodMap::TransformedMethodMap(util::Log* log) : log_(log) {}

TransformedMethodMap::~TransformedMethodMap() = default;

}  // namespace technology::dotnet
