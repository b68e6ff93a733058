#include "app/URLSchemeRoute.h"

#include "model/Constants.h"
#include "support/StringExtensions.h"
#include "support/Utilities.h"

#include <QUrl>

namespace lumo {

std::optional<QString> URLSchemeRoute::hostAsWritten(const QString &link)
{
    const qsizetype colon = link.indexOf(QLatin1Char(':'));
    if (colon <= 0 || link.mid(colon + 1, 2) != QLatin1String("//"))
        return std::nullopt;
    const qsizetype start = colon + 3;
    qsizetype end = start;
    while (end < link.size() && !QStringView(u"/?#").contains(link.at(end)))
        ++end;
    QString authority = link.mid(start, end - start);
    if (const qsizetype at = authority.lastIndexOf(QLatin1Char('@')); at >= 0)
        authority = authority.mid(at + 1);
    // A port follows the last colon, unless that colon is inside an IPv6 literal.
    const qsizetype portColon = authority.lastIndexOf(QLatin1Char(':'));
    if (portColon >= 0 && portColon > authority.lastIndexOf(QLatin1Char(']')))
        authority.truncate(portColon);
    return authority;
}

URLSchemeRoute URLSchemeRoute::of(const QString &link)
{
    if (link.isEmpty())
        return {};
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid())
        return {};
    const std::optional<QString> host = hostAsWritten(link);
    if (!host)
        return {};

    if (url.path(QUrl::FullyDecoded) == QLatin1String("/upload")) {
        const QHash<QString, QString> query = Utilities::parseDictFrom(url.query(QUrl::FullyEncoded));
        const auto filePath = query.constFind(QStringLiteral("filePath"));
        const auto callback = query.constFind(QStringLiteral("callback"));
        if (filePath == query.cend() || callback == query.cend())
            return {};
        return {Action::Upload, decode(*filePath), decode(*callback)};
    }
    if (*host == flickrCallbackHost)
        return {Action::FlickrAuthorization, {}, {}};
    if (*host == imgurCallbackHost)
        return {Action::ImgurAuthorization, {}, {}};
    return {};
}

} // namespace lumo
