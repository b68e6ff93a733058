#pragma once

namespace lumo {

// The client framework's shared object: the version of the shared-pasteboard
// protocol that it speaks.
class Lumo
{
public:
    static const Lumo &shared();
    int version() const { return 1; }
};

} // namespace lumo
