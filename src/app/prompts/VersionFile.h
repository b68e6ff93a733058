#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace lumo {

// The version file of the update check: {"latest": {"version": "1.2.0",
// "downloadURL": "https://...", "build": "121"}}. Every member of "latest"
// must be a text and "build" a decimal integer; other members are ignored.
struct VersionFile
{
    QString version;
    qint64 build = 0;
    QString downloadURL;

    bool operator==(const VersionFile &) const = default;

    // None for bytes that are not such a file. Bytes that are not JSON at
    // all are logged as "Invalid format for version json file.".
    static std::optional<VersionFile> parse(const QByteArray &bytes);
};

} // namespace lumo
