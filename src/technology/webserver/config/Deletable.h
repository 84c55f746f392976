// An empty polymorphic base.
#pragma once

namespace technology::ws::config {

class Deletable {
public:
    virtual ~Deletable() = default;
};

}  // namespace technology::ws::config
