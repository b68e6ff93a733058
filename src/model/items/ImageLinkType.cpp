#include "model/items/ImageLinkType.h"

#include "support/StringExtensions.h"

#include <QCoreApplication>

namespace lumo {

namespace {

// "![alt](link)" as the whole text, alt at most 200 non-space characters. The
// look-behind has a variable length, which needs ICU's engine.
std::optional<QString> markdownLink(const QString &text)
{
    return findByRegularExpression(text, QStringLiteral("(?<=^!\\[\\S{0,200}\\]\\().+(?=\\)$)"));
}

ImageLinkTypePtr makeShared(const char *type)
{
    return std::make_shared<ImageLinkType>(QCoreApplication::translate("ImageLinkType", type), QString::fromUtf8(type));
}

} // namespace

ImageLinkType::ImageLinkType(QString title_, QString type_)
    : title(std::move(title_))
    , type(std::move(type_))
{
}

ImageLinkTypePtr ImageLinkType::imageLinkTypeNormal()
{
    static const ImageLinkTypePtr normal = makeShared("Normal");
    return normal;
}

ImageLinkTypePtr ImageLinkType::imageLinkTypeMarkdown()
{
    static const ImageLinkTypePtr markdown = makeShared("Markdown");
    return markdown;
}

QString ImageLinkType::formatHttpLink(const QString &link, bool addHttpByForce)
{
    const QString trimmed = trim(link);
    if (trimmed.isEmpty())
        return link;
    const bool schemeRelative = trimmed.startsWith(QLatin1String("//"));
    if (!addHttpByForce && schemeRelative)
        return trimmed;
    const QString slashes = schemeRelative ? QString() : QStringLiteral("//");
    const QString lower = trimmed.toLower();
    if (lower.startsWith(QLatin1String("http:") + slashes) || lower.startsWith(QLatin1String("https:") + slashes))
        return trimmed;
    return QLatin1String("http:") + slashes + trimmed;
}

QString ImageLinkType::replaceHttpWithHttps(const QString &link)
{
    if (link.toLower().startsWith(QLatin1String("http://")))
        return QLatin1String("https://") + link.mid(7);
    return link;
}

bool ImageLinkType::isHttpLink(const std::optional<QString> &link)
{
    if (!link || link->isEmpty())
        return false;
    const QString lower = link->toLower();
    return lower.startsWith(QLatin1String("//")) || lower.startsWith(QLatin1String("http://"))
        || lower.startsWith(QLatin1String("https://"));
}

bool ImageLinkType::isMarkdownLink(const std::optional<QString> &link)
{
    return link && !link->isEmpty() && markdownLink(*link).has_value();
}

std::optional<QString> ImageLinkType::convertHttpToMarkdown(const std::optional<QString> &link)
{
    if (!isHttpLink(link))
        return std::nullopt;
    return QLatin1String("![](") + *link + QLatin1Char(')');
}

std::optional<QString> ImageLinkType::extractHttpFromMarkdown(const std::optional<QString> &markdown)
{
    if (!markdown || markdown->isEmpty())
        return std::nullopt;
    return markdownLink(*markdown);
}

std::optional<QString> ImageLinkType::convertImageLink(const std::optional<QString> &link, const ImageLinkType &type)
{
    if (type.type == QLatin1String("Normal"))
        return isHttpLink(link) ? link : extractHttpFromMarkdown(link);
    if (type.type == QLatin1String("Markdown")) {
        if (isMarkdownLink(link))
            return link;
        return convertHttpToMarkdown(link);
    }
    return std::nullopt;
}

std::optional<QString> ImageLinkType::convertImageLinks(const std::optional<QString> &links, const ImageLinkType &type)
{
    if (!links)
        return std::nullopt;
    QStringList converted;
    for (const QString &line : links->split(QLatin1Char('\n'))) {
        if (line.isEmpty())
            continue;
        if (auto one = convertImageLink(line, type))
            converted << *one;
    }
    if (converted.isEmpty())
        return std::nullopt;
    return converted.join(QLatin1Char('\n'));
}

void ImageLinkType::encode(KeyedArchiver &coder) const
{
    coder.encodeObject(QStringLiteral("Title"), title);
    coder.encodeObject(QStringLiteral("Type"), type);
}

ArchivablePtr ImageLinkType::decode(KeyedUnarchiver &coder)
{
    return std::make_shared<ImageLinkType>(coder.decodeString(QStringLiteral("Title")).value_or(QString()),
                                           coder.decodeString(QStringLiteral("Type")).value_or(QString()));
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(ImageLinkType, QStringList {}, &lumo::ImageLinkType::decode)
