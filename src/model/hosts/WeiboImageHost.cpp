#include "model/hosts/WeiboImageHost.h"

#include "model/settings/CredentialStorage.h"
#include "model/settings/KeyServerHooks.h"

#include <QCoreApplication>
#include <QDateTime>

namespace lumo {

namespace {

const QString CookieValueKey = QStringLiteral("cookieValue");
const QString CookieDeadlineKey = QStringLiteral("cookieDeadlineTimeInterval");

double nowInSeconds()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

} // namespace

WeiboImageHost::WeiboImageHost()
{
    title = QCoreApplication::translate("ImageHost", "Default", "Image Host Title");
    setLogoOfKind();
}

const std::shared_ptr<WeiboImageHost> &WeiboImageHost::sharedInstance()
{
    static const auto *instance = new std::shared_ptr<WeiboImageHost>(std::make_shared<WeiboImageHost>());
    return *instance;
}

bool WeiboImageHost::isCookieValid() const
{
    return cookieDeadlineTimeInterval > nowInSeconds() && !cookieValue.isEmpty();
}

void WeiboImageHost::resetCookie()
{
    cookieValue.clear();
    cookieDeadlineTimeInterval = 0;
}

void WeiboImageHost::generateCookie(std::function<void(std::optional<QString>)> handler)
{
    resetCookie();
    auto self = std::static_pointer_cast<WeiboImageHost>(weak_from_this().lock());
    if (!self) {
        if (handler)
            handler(std::nullopt);
        return;
    }
    KeyServerHooks::generateCookie(
        [self, handler = std::move(handler)](std::optional<std::pair<QString, double>> answer) {
            if (answer) {
                self->cookieValue = answer->first;
                self->cookieDeadlineTimeInterval = answer->second;
            }
            if (handler)
                handler(answer ? std::optional<QString>(self->cookieValue) : std::nullopt);
        });
}

void WeiboImageHost::copyFrom(const ImageHost &host)
{
    ImageHost::copyFrom(host);
    if (auto weibo = dynamic_cast<const WeiboImageHost *>(&host)) {
        cookieValue = weibo->cookieValue;
        cookieDeadlineTimeInterval = weibo->cookieDeadlineTimeInterval;
    }
}

ImageHostPtr WeiboImageHost::clone() const
{
    auto copy = std::make_shared<WeiboImageHost>();
    copy->copyFrom(*this);
    return copy;
}

bool WeiboImageHost::equal(const ImageHost &host) const
{
    return ImageHost::equal(host) && dynamic_cast<const WeiboImageHost *>(&host);
}

void WeiboImageHost::encode(KeyedArchiver &coder) const
{
    ImageHost::encode(coder);
    credentials::encodeField(id, CookieValueKey, cookieValue);
    coder.encodeDouble(CookieDeadlineKey, cookieDeadlineTimeInterval);
}

void WeiboImageHost::decodeFields(KeyedUnarchiver &coder)
{
    resetCookie();
    ImageHost::decodeFields(coder);
    cookieValue = credentials::decodeField(coder, id, CookieValueKey);
    cookieDeadlineTimeInterval = coder.decodeDouble(CookieDeadlineKey).value_or(0);
}

ArchivablePtr WeiboImageHost::decode(KeyedUnarchiver &coder)
{
    auto host = std::make_shared<WeiboImageHost>();
    host->decodeFields(coder);
    return host;
}

ArchivablePtr WeiboBuiltInImageHost::decode(KeyedUnarchiver &coder)
{
    std::shared_ptr<WeiboBuiltInImageHost> host(new WeiboBuiltInImageHost);
    host->decodeFields(coder);
    return host;
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(WeiboImageHost, QStringList {QStringLiteral("ImageHost")}, &lumo::WeiboImageHost::decode)
LUMO_REGISTER_ARCHIVABLE(WeiboBuiltInImageHost,
                         (QStringList {QStringLiteral("WeiboImageHost"), QStringLiteral("ImageHost")}),
                         &lumo::WeiboBuiltInImageHost::decode)
