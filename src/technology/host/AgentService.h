// The launcher's record of an agent service; declared in the public header with its exports.
#pragma once

#include <qvhostagent.h>
