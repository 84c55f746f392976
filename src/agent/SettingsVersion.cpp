/*
 * Holds the one process-wide settings count, which starts at 1.
 */
#include "agent/SettingsVersion.h"

namespace agent {

SettingsVersion::Counter SettingsVersion::counter_;

}  // namespace agent
