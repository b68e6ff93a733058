#include "preferences/imagehost/ImageHostFieldRules.h"

#include "model/hosts/S3ImageHost.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/items/ImageLinkType.h"
#include "model/settings/ServiceSettings.h"
#include "platform/Regex.h"
#include "support/StringExtensions.h"

#include <QRegularExpression>

namespace lumo {

namespace {

QString withoutPrefix(const QString &text, const QString &prefix)
{
    return text.startsWith(prefix) ? text.mid(prefix.size()) : text;
}

QString withoutSuffix(const QString &text, const QString &suffix)
{
    return text.endsWith(suffix) ? text.left(text.size() - suffix.size()) : text;
}

} // namespace

BucketDomainRule BucketDomainRule::forDomain(const QString &domain, const QString &scheme)
{
    // The host part must be exactly "<bucket>.<domain>", optionally with a
    // port, followed by nothing or a path, query or fragment: a domain of the
    // user's own that merely contains the default domain (in its name or its
    // path) is not the default domain. The bucket itself may contain dots.
    const QString pattern = QStringLiteral("^((?:https?:)?//)([^/?#@:]+)(\\.%1(?::[0-9]+)?(?:[/?#].*)?)$")
                                .arg(QRegularExpression::escape(domain));
    return {pattern, pattern, scheme + QStringLiteral("://%1.") + domain};
}

BucketDomainRule BucketDomainRule::upYun()
{
    return forDomain(settings::value(settings::UpYunBucketDomainKey), QStringLiteral("http"));
}

BucketDomainRule BucketDomainRule::s3()
{
    return forDomain(settings::value(settings::S3ServiceDomainKey), QStringLiteral("https"));
}

std::optional<BucketDomainRule> BucketDomainRule::forHost(const ImageHost *host)
{
    if (dynamic_cast<const UpYunImageHost *>(host))
        return upYun();
    if (dynamic_cast<const S3ImageHost *>(host))
        return s3();
    return std::nullopt;
}

QString ImageHostFieldRules::formattedKeyPrefix(const QString &keyPrefix)
{
    return withoutSuffix(withoutPrefix(trim(keyPrefix), QStringLiteral("/")), QStringLiteral("/"));
}

QString ImageHostFieldRules::trimmedURLPrefix(const QString &urlPrefix)
{
    return withoutSuffix(trim(urlPrefix), QStringLiteral("/"));
}

QString ImageHostFieldRules::formattedURLPrefix(const QString &urlPrefix)
{
    return ImageLinkType::formatHttpLink(trimmedURLPrefix(urlPrefix), false);
}

bool ImageHostFieldRules::isDefaultHttpURL(const QString &url, const QString &pattern)
{
    const Regex regex(pattern, true);
    return regex.isValid() && regex.firstMatch(url).has_value();
}

std::optional<QString> ImageHostFieldRules::replaceBucketInHttpURL(const QString &url, const QString &pattern,
                                                                   const QString &bucket)
{
    const Regex regex(pattern, true);
    if (!regex.isValid())
        return std::nullopt;
    const auto match = regex.firstMatch(url);
    if (!match || match->groups.size() < 4)
        return std::nullopt;
    return match->groups.at(1) + bucket + match->groups.at(3);
}

QString ImageHostFieldRules::urlPrefixFollowingBucket(const QString &urlPrefix, const QString &bucket,
                                                      const BucketDomainRule &rule)
{
    if (rule.urlPattern.isEmpty() || rule.replaceURLPattern.isEmpty() || rule.defaultURLPrefix.isEmpty())
        return urlPrefix;
    if (!urlPrefix.isEmpty() && !isDefaultHttpURL(urlPrefix, rule.urlPattern))
        return urlPrefix;
    if (bucket.isEmpty())
        return QString();
    const QString replaced
        = replaceBucketInHttpURL(urlPrefix, rule.replaceURLPattern, bucket).value_or(rule.defaultURLPrefix.arg(bucket));
    return formattedURLPrefix(replaced);
}

} // namespace lumo
