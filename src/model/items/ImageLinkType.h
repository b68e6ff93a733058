#pragma once

#include "platform/KeyedArchiver.h"

#include <QString>

#include <memory>
#include <optional>

namespace lumo {

// The format in which a link is copied: the plain URL ("Normal") or a Markdown
// image around it ("Markdown"). Told apart by `type`; `title` is for display.
class ImageLinkType : public Archivable
{
public:
    ImageLinkType(QString title, QString type);

    QString title;
    QString type;

    bool equal(const ImageLinkType &other) const { return type == other.type; }

    static std::shared_ptr<ImageLinkType> imageLinkTypeNormal();
    static std::shared_ptr<ImageLinkType> imageLinkTypeMarkdown();

    // Gives a link without scheme "http://"; a scheme-relative link ("//host")
    // keeps its form unless force is set. Only trims a link that has http(s).
    static QString formatHttpLink(const QString &link, bool addHttpByForce);
    static QString replaceHttpWithHttps(const QString &link);
    static bool isHttpLink(const std::optional<QString> &link);
    static bool isMarkdownLink(const std::optional<QString> &link);
    static std::optional<QString> convertHttpToMarkdown(const std::optional<QString> &link);
    static std::optional<QString> extractHttpFromMarkdown(const std::optional<QString> &markdown);
    static std::optional<QString> convertImageLink(const std::optional<QString> &link, const ImageLinkType &type);
    // One link per line; lines that convert to nothing are left out.
    static std::optional<QString> convertImageLinks(const std::optional<QString> &links, const ImageLinkType &type);

    QString archiveClassName() const override { return QStringLiteral("ImageLinkType"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);
};

using ImageLinkTypePtr = std::shared_ptr<ImageLinkType>;

} // namespace lumo
