#pragma once

#include "model/Constants.h"
#include "model/settings/SecretKey.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace lumo {

// The client of the key server. The program registers a client key of
// its own making (encrypted under the common key) and gets a server key back
// (encrypted under the client key); later requests carry the identity's id
// and the current time encrypted under the client key, and their answers'
// values are encrypted under the server key.
//
// Every operation returns at once; each handler runs exactly once, on the HTTP
// client's thread (at once on the caller's thread when the key server's
// address is not set). Failures reach the log as one line that names the
// request, never a key, a cookie or an answer's secret.
class SecretKeyHelper
{
public:
    SecretKeyHelper() = delete;

    using AppServer = lumo::AppServer;

    using CookieHandler = std::function<void(std::optional<std::pair<QString, double>>)>;
    using AppKeyHandler = std::function<void(std::optional<std::pair<QString, QString>>)>;
    using HostListHandler = std::function<void(std::optional<QStringList>)>;

    // Registers the identity unless it is complete and renew is false, or a
    // registration is already on its way (the call is then dropped). renew
    // replaces the client key first.
    static void setSecretKey(bool renew);
    // (cookie, expiry in seconds since 1970).
    static void generateCookie(CookieHandler handler);
    // (key identifier, secret) of the service.
    static void getAppKey(AppServer server, AppKeyHandler handler);
    // The answer's lines that are http or https URLs, in order (maybe none).
    static void getQiniuUploadHostList(HostListHandler handler);

    // Wires the model's key-server hooks (host records, the data migration) to
    // this client. The application calls it once at start.
    static void installHooks();

    // The identity in use: the settings store's at the first use, for the whole run.
    static SecretKeyPtr currentSecretKey();
    // Tests: a registration is on its way.
    static bool isSettingSecretKey();
    // Tests: use this identity from now on.
    static void setCurrentSecretKeyForTesting(SecretKeyPtr key);
};

} // namespace lumo
