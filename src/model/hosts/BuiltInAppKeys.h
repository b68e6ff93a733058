#pragma once

#include <QList>
#include <QString>

#include <utility>

namespace lumo {

// The application keys that Imgur and Flickr hosts start with, before the key
// server hands out one of its own. They are settings, not code
// (settings::ImgurAppKeysKey, settings::FlickrAppKeysKey): a table of
// "identifier:secret" entries separated by white space or commas, empty unless
// the deployment supplies one (a host then starts with an empty key).
namespace builtInAppKeys {

using AppKey = std::pair<QString, QString>; // (identifier, secret)

// The entries of the table in their order; malformed entries are left out.
QList<AppKey> table(const QString &setting);
// One entry, each equally likely; an empty pair for an empty table.
AppKey randomEntry(const QString &setting);
// The first entry; an empty pair for an empty table.
AppKey firstEntry(const QString &setting);

} // namespace builtInAppKeys
} // namespace lumo
