#include "accounts/keyserver/SecretKeyHelper.h"

#include "model/StringCipher.h"
#include "model/settings/KeyServerHooks.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "platform/HttpClient.h"
#include "support/GA.h"

#include <QDateTime>
#include <QDebug>
#include <QMutex>
#include <QRecursiveMutex>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace lumo {

namespace {

using json = nlohmann::json;

const QString RegisterPath = QStringLiteral("/Lumo/key/v1/set");
const QString CookiePath = QStringLiteral("/Lumo/wb/v1/cookie/get");
const QString ImgurAppKeyPath = QStringLiteral("/Lumo/Imgur/v1/getAppKey");
const QString FlickrAppKeyPath = QStringLiteral("/Lumo/Flickr/v1/getAppKey");
const QString QiniuHostsPath = QStringLiteral("/Lumo/Qiniu/v1/getHosts");
const QString InvalidSecretKeyState = QStringLiteral("invalid_secret_key");
constexpr int ClientKeyLength = 32;

struct State
{
    QRecursiveMutex setSecretKeyLock; // guards isSettingSecretKey alone
    bool isSettingSecretKey = false;
    QMutex keyMutex; // guards the choice of the record, not its fields
    SecretKeyPtr currentSecretKey;
};

State &state()
{
    static State *s = new State; // never released: replies may arrive during exit
    return *s;
}

bool isValidHttpUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && (url.scheme() == u"http" || url.scheme() == u"https") && !url.host().isEmpty();
}

// Sends a POST to the key server. Without a configured address nothing leaves
// the machine; the completion then gets a result without a response at once.
void post(const QString &path, std::optional<QByteArray> body, std::function<void(const HttpResult &)> completion)
{
    const QString base = settings::value(settings::KeyServerBaseUrlKey);
    if (base.isEmpty()) {
        HttpResult result;
        result.reason = QStringLiteral("The key server's address is not set.");
        completion(result);
        return;
    }
    HttpRequest request;
    request.url = base + path;
    request.body = std::move(body);
    request.completion = std::move(completion);
    HttpClient::shared().post(std::move(request));
}

QString jsonPair(const char *firstName, const QString &first, const char *secondName, const QString &second)
{
    // The exchange's exact form: ": " and ", ", values unescaped (ids, keys
    // and cipher texts hold no character that JSON escapes).
    return QStringLiteral("{\"%1\": \"%2\", \"%3\": \"%4\"}")
        .arg(QLatin1String(firstName), first, QLatin1String(secondName), second);
}

QByteArray authenticatedRequestBody(const SecretKey &key)
{
    const QString now = QString::number(QDateTime::currentSecsSinceEpoch());
    const QString verification = cipher::encrypt(now, key.clientKey()).value_or(QString());
    return jsonPair("id", key.id(), "verification", verification).toUtf8();
}

std::optional<json> parseObject(const QByteArray &bytes)
{
    json value = json::parse(bytes.cbegin(), bytes.cend(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

std::optional<QString> stringMember(const json &object, const char *name)
{
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// What the log may say about a failed answer: its outcome, never its values.
// The members of an answer may be secrets (encrypted or not), so a JSON answer
// is described by its state alone; other bodies only by status and size.
QString describeFailure(const HttpResult &result, const std::optional<QString> &state)
{
    if (!result.statusCode)
        return result.reason;
    if (state)
        return QStringLiteral("HTTP %1, state \"%2\"").arg(*result.statusCode).arg(*state);
    return QStringLiteral("HTTP %1, %2 (%3 bytes)").arg(*result.statusCode).arg(result.reason).arg(result.body.size());
}

// The common part of the three authenticated requests. read() takes the
// answer object and gives true when it found the request's own members.
void authenticatedRequest(const QString &path, std::function<bool(const json &, const SecretKey &)> read,
                          std::function<void(const HttpResult &, const std::optional<QString> &state)> failed)
{
    const SecretKeyPtr key = SecretKeyHelper::currentSecretKey();
    post(path, authenticatedRequestBody(*key),
         [read = std::move(read), failed = std::move(failed)](const HttpResult &result) {
             const SecretKeyPtr current = SecretKeyHelper::currentSecretKey();
             std::optional<QString> state;
             if (result.json && result.json->is_object()) {
                 state = stringMember(*result.json, "state");
                 if (state && read(*result.json, *current))
                     return;
             }
             if (state == InvalidSecretKeyState)
                 SecretKeyHelper::setSecretKey(true);
             failed(result, state);
         });
}

std::optional<QString> decryptedMember(const json &object, const char *name, const SecretKey &key)
{
    auto value = stringMember(object, name);
    return value ? cipher::decrypt(*value, key.serverKey()) : std::nullopt;
}

} // namespace

SecretKeyPtr SecretKeyHelper::currentSecretKey()
{
    State &s = state();
    QMutexLocker lock(&s.keyMutex);
    if (!s.currentSecretKey)
        s.currentSecretKey = PreferenceManager::shared().secretKey();
    return s.currentSecretKey;
}

void SecretKeyHelper::setCurrentSecretKeyForTesting(SecretKeyPtr key)
{
    State &s = state();
    QMutexLocker lock(&s.keyMutex);
    s.currentSecretKey = std::move(key);
}

bool SecretKeyHelper::isSettingSecretKey()
{
    State &s = state();
    QMutexLocker lock(&s.setSecretKeyLock);
    return s.isSettingSecretKey;
}

void SecretKeyHelper::setSecretKey(bool renew)
{
    const SecretKeyPtr key = currentSecretKey();
    if (key->isValid() && !renew)
        return;
    State &s = state();
    {
        QMutexLocker lock(&s.setSecretKeyLock);
        if (s.isSettingSecretKey)
            return;
        s.isSettingSecretKey = true;
    }
    if (renew)
        key->setClientKey(cipher::randomText(ClientKeyLength));
    const QString id = key->id();
    const QString clientKey = key->clientKey();
    if (id.isEmpty() || clientKey.isEmpty()) {
        QMutexLocker lock(&s.setSecretKeyLock);
        s.isSettingSecretKey = false;
        return;
    }

    std::optional<QByteArray> body;
    if (auto sealed = cipher::encrypt(jsonPair("id", id, "clientKey", clientKey), SecretKey::commonKey()))
        body = sealed->toUtf8();
    post(RegisterPath, std::move(body), [key](const HttpResult &result) {
        bool ok = false;
        if (result.statusCode == 200 && result.text) {
            // The client key of this moment: a renewal may have replaced it meanwhile.
            if (auto plain = cipher::decrypt(*result.text, key->clientKey())) {
                if (auto object = parseObject(plain->toUtf8())) {
                    auto serverKey = stringMember(*object, "serverKey");
                    if (stringMember(*object, "state") && serverKey) {
                        key->setServerKey(*serverKey);
                        ok = true;
                        qWarning().noquote() << "Set new secret key.";
                    }
                }
            }
        }
        {
            State &shared = state();
            QMutexLocker lock(&shared.setSecretKeyLock);
            shared.isSettingSecretKey = false;
        }
        GA::sendEvent(QStringLiteral("api"), QStringLiteral("secret_key"),
                      ok ? QStringLiteral("set") : QStringLiteral("set_failed"));
    });
}

void SecretKeyHelper::generateCookie(CookieHandler handler)
{
    authenticatedRequest(
        CookiePath,
        [handler](const json &object, const SecretKey &key) {
            auto cookie = decryptedMember(object, "cookie", key);
            auto expire = object.find("expire");
            if (!cookie || expire == object.end() || !expire->is_number())
                return false;
            handler(std::pair<QString, double>(*cookie, expire->get<double>()));
            qWarning().noquote() << "Set new Weibo cookie:" << key.id();
            GA::sendEvent(QStringLiteral("api"), QStringLiteral("weibo"), QStringLiteral("get_cookie"));
            return true;
        },
        [handler](const HttpResult &result, const std::optional<QString> &state) {
            const QString id = currentSecretKey()->id();
            if (state == InvalidSecretKeyState)
                qCritical().noquote() << "Invalid secret key:" << id;
            handler(std::nullopt);
            qCritical().noquote()
                << QStringLiteral("Failed to get cookie: %1: %2").arg(id, describeFailure(result, state));
            GA::sendEvent(QStringLiteral("api"), QStringLiteral("weibo"), QStringLiteral("get_cookie_failed"));
        });
}

void SecretKeyHelper::getAppKey(AppServer server, AppKeyHandler handler)
{
    const QString name = rawValue(server);
    authenticatedRequest(
        server == AppServer::imgur ? ImgurAppKeyPath : FlickrAppKeyPath,
        [handler, name](const json &object, const SecretKey &key) {
            auto id = decryptedMember(object, "id", key);
            auto secret = decryptedMember(object, "secret", key);
            if (!id || !secret)
                return false;
            handler(std::pair<QString, QString>(*id, *secret));
            qWarning().noquote() << QStringLiteral("Get new app key for %1.").arg(name);
            GA::sendEvent(QStringLiteral("api"), name, QStringLiteral("get_app_key"));
            return true;
        },
        [handler, name](const HttpResult &result, const std::optional<QString> &state) {
            if (state == InvalidSecretKeyState)
                qCritical().noquote() << "Invalid secret key.";
            handler(std::nullopt);
            qCritical().noquote() << QStringLiteral("Failed to get app key: %1").arg(describeFailure(result, state));
            GA::sendEvent(QStringLiteral("api"), name, QStringLiteral("get_app_key_failed"));
        });
}

void SecretKeyHelper::getQiniuUploadHostList(HostListHandler handler)
{
    authenticatedRequest(
        QiniuHostsPath,
        [handler](const json &object, const SecretKey &key) {
            auto text = decryptedMember(object, "host", key);
            if (!text)
                return false;
            QStringList hosts;
            for (const QString &line : text->split(QChar(u'\n')))
                if (isValidHttpUrl(line))
                    hosts.append(line);
            handler(hosts);
            qWarning().noquote() << QStringLiteral("Got qiniu host list: %1").arg(hosts.size());
            GA::sendEvent(QStringLiteral("api"), QStringLiteral("qiniu"), QStringLiteral("get_host"));
            return true;
        },
        [handler](const HttpResult &result, const std::optional<QString> &state) {
            if (state == InvalidSecretKeyState)
                qCritical().noquote() << "Invalid secret key.";
            handler(std::nullopt);
            qCritical().noquote() << QStringLiteral("Failed to get qiniu host: %1").arg(describeFailure(result, state));
            GA::sendEvent(QStringLiteral("api"), QStringLiteral("qiniu"), QStringLiteral("get_host_failed"));
        });
}

void SecretKeyHelper::installHooks()
{
    KeyServerHooks::setGetAppKey([](KeyServerHooks::AppServer server, KeyServerHooks::AppKeyHandler handler) {
        getAppKey(server, std::move(handler));
    });
    KeyServerHooks::setGenerateCookie(
        [](KeyServerHooks::CookieHandler handler) { generateCookie(std::move(handler)); });
    PreferenceManager::setKeyServerCalls({
        .setSecretKey = [](bool renew) { setSecretKey(renew); },
        .getQiniuUploadHostList =
            [](PreferenceManager::KeyServerCalls::HostListHandler handler) {
                getQiniuUploadHostList(std::move(handler));
            },
    });
}

} // namespace lumo
