// The URI-specific injection settings as an attribute: count, then per setting u32 match type,
// utf8 pattern text, bool ignore case, u32 behaviour type, utf8 behaviour text; reading empties
// the settings first.
//
// Threads: as every attribute, one thread at a time.
#pragma once

#include "agent/SpecificInjectionSettings.h"
#include "technology/webserver/config/Attribute.h"

namespace technology::ws::config {

class SpecificInjectionSettingsAttribute : public Attribute<agent::SpecificInjectionSettings> {
public:
    void writeTo(AbstractByteBuffer& buffer) const override;
    void readFrom(AbstractByteBuffer& buffer) override;
};

}  // namespace technology::ws::config
