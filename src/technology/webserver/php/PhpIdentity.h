// PHP as the rest of the tree knows it, in one place: the family of the PHP rows of the web-server
// kinds (technology/webserver/foundation/WebserverKinds.def, codes TECHNOLOGY_PHP_53 to TECHNOLOGY_PHP_56) and the
// native kit's sub-technology of the PHP agent. The kit may not include a web-server header, so
// it keeps its own number (technology::sdk::SDKAgent::SUBTECHNOLOGY_PHP) and its profile's texts;
// this header states them, and the tests check that the two agree.
#pragma once

#include <cstdint>

#include "technology/webserver/foundation/WebserverKinds.h"

namespace technology::php {

// The family of the PHP web-server kinds.
inline constexpr ws::WebserverFamily FAMILY = ws::WebserverFamily::PHP;
// The family's name and the kit profile's label.
inline constexpr const char* NAME = "PHP";
// The kit's sub-technology number and name (SDKAgent::SUBTECHNOLOGY_PHP, getSubTechnologyName).
inline constexpr int32_t KIT_SUBTECHNOLOGY = 5;
inline constexpr const char* KIT_NAME = "php";

}  // namespace technology::php
