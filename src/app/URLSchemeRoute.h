#pragma once

#include <QString>

#include <optional>

namespace lumo {

// What a link of the program's scheme asks for. Hosts and the path are
// compared exactly as written in the link: QUrl lower-cases the host, so the
// host is read from the text itself ("lumo://Flickr" is not "flickr").
struct URLSchemeRoute
{
    enum class Action {
        None, // dropped: no link, no authority, missing values, unknown host
        Upload, // "/upload" with "filePath" and "callback", whatever the host
        FlickrAuthorization,
        ImgurAuthorization,
    };

    Action action = Action::None;
    // Percent-decoded, for Upload.
    QString filePath;
    QString callback;

    bool operator==(const URLSchemeRoute &) const = default;

    static URLSchemeRoute of(const QString &link);
    // The authority's host as written, or none when the link has no authority
    // ("lumo:/upload"); "lumo:///upload" has the empty host.
    static std::optional<QString> hostAsWritten(const QString &link);
};

} // namespace lumo
