#include "technology/zagent/handler/threading/events/CommandEvents.h"

#include "util/Log.h"

namespace handler::threading::events {

void LogCommandEvent::execute() { util::Log::logAt(log_, level_, "%s", text_.c_str()); }

}  // namespace handler::threading::events
