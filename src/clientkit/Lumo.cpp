#include "clientkit/Lumo.h"

namespace lumo {

const Lumo &Lumo::shared()
{
    static const Lumo instance;
    return instance;
}

} // namespace lumo
