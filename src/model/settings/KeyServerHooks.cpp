#include "model/settings/KeyServerHooks.h"

#include <mutex>

namespace lumo {

namespace {

struct Slots
{
    std::mutex mutex;
    KeyServerHooks::GetAppKeySlot getAppKey;
    KeyServerHooks::GenerateCookieSlot generateCookie;
};

Slots &slots()
{
    static Slots *s = new Slots; // never released: requests may complete during exit
    return *s;
}

} // namespace

void KeyServerHooks::setGetAppKey(GetAppKeySlot slot)
{
    std::lock_guard lock(slots().mutex);
    slots().getAppKey = std::move(slot);
}

void KeyServerHooks::setGenerateCookie(GenerateCookieSlot slot)
{
    std::lock_guard lock(slots().mutex);
    slots().generateCookie = std::move(slot);
}

void KeyServerHooks::getAppKey(AppServer server, AppKeyHandler handler)
{
    GetAppKeySlot slot;
    {
        std::lock_guard lock(slots().mutex);
        slot = slots().getAppKey;
    }
    // The slot is called without the lock, so it may rewire the hooks.
    if (slot)
        slot(server, std::move(handler));
    else if (handler)
        handler(std::nullopt);
}

void KeyServerHooks::generateCookie(CookieHandler handler)
{
    GenerateCookieSlot slot;
    {
        std::lock_guard lock(slots().mutex);
        slot = slots().generateCookie;
    }
    if (slot)
        slot(std::move(handler));
    else if (handler)
        handler(std::nullopt);
}

} // namespace lumo
