#pragma once

#include "model/hosts/Album.h"

#include <QImage>
#include <QString>

namespace lumo {

// What the preferences show and reset of an account host (Imgur, Flickr).
// Test a host for it with dynamic_cast.
class ImageHostWithAuth
{
public:
    virtual ~ImageHostWithAuth() = default;

    QString username;
    AlbumList albumList;
    QString selectedAlbumId; // the album that uploads go into; empty for none

    virtual QImage avatar() const = 0;
    virtual void setAvatar(const QImage &avatar) = 0;
    virtual bool isTokenValid() const = 0;
    // Forgets the user's authorisation; the application key stays.
    virtual void reset() = 0;
};

} // namespace lumo
