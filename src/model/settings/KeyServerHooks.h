#pragma once

#include "model/Constants.h"

#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace lumo {

// The host records ask the key server for application keys and the
// Weibo cookie, but the key-server client lives in a higher layer (accounts)
// that the model must not include. The application wires these slots to the
// client at start-up; until then every request fails cleanly: its handler is
// called at once with no value.
class KeyServerHooks
{
public:
    using AppServer = lumo::AppServer;

    // (key identifier, secret), or none when the answer held no key.
    using AppKeyHandler = std::function<void(std::optional<std::pair<QString, QString>>)>;
    // (cookie text, expiry in seconds since 1970), or none.
    using CookieHandler = std::function<void(std::optional<std::pair<QString, double>>)>;

    using GetAppKeySlot = std::function<void(AppServer, AppKeyHandler)>;
    using GenerateCookieSlot = std::function<void(CookieHandler)>;

    // An empty function unwires the slot.
    static void setGetAppKey(GetAppKeySlot slot);
    static void setGenerateCookie(GenerateCookieSlot slot);

    // Return at once; the handler runs exactly once, on the thread on which
    // the key-server client completes (at once, on the caller's thread, when
    // no client is wired).
    static void getAppKey(AppServer server, AppKeyHandler handler);
    static void generateCookie(CookieHandler handler);
};

} // namespace lumo
