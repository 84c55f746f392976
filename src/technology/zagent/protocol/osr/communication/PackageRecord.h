// What the package reader knows of the message it is reading.
#pragma once

#include <cstdint>

#include "technology/zagent/protocol/osr/communication/MessageHeader.h"

namespace zagent::protocol::osr::communication {

// The package record the reader fills while it reads one package.
struct PackageRecord {
    uint16_t wireSize = 0;  // of the message being read, set by the factory
    uint16_t asid = 0;
    uint8_t pathId[MessageHeader::PATH_ID_SIZE] = {};
};

}  // namespace zagent::protocol::osr::communication
