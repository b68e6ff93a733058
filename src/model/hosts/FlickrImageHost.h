#pragma once

#include "model/hosts/ImageHost.h"
#include "model/hosts/ImageHostWithAuth.h"

namespace lumo {

// A Flickr account host (OAuth 1.0a). It starts with a built-in application
// key, which the key server's own key replaces once (`appKeyInitialized`).
class FlickrImageHost : public ImageHost, public ImageHostWithAuth
{
    struct ConstructionToken
    {
        explicit ConstructionToken() = default;
    };

public:
    ImageHostType kind() const override { return ImageHostType::Flickr; }
    // A new host with a random built-in key; with initAppKey it also asks the
    // key server for the application key. Pass false for copies.
    static std::shared_ptr<FlickrImageHost> create(bool initAppKey);
    explicit FlickrImageHost(ConstructionToken);

    bool appKeyInitialized = false;
    QString appKey;
    QString appSecret; // credential
    // Only in memory, while an authorisation runs.
    QString requestToken;
    QString requestTokenSecret;
    QString requestVerifier;
    QString accessToken; // credential
    QString accessTokenSecret; // credential
    QString userNSID;

    QImage avatar() const override { return m_avatar; }
    void setAvatar(const QImage &avatar) override { m_avatar = avatar; }
    bool isTokenValid() const override;
    void reset() override;

    // The avatar of an account without a buddy icon ("FlickrAvatarIcon").
    static QImage defaultAvatar();
    // "lumo://flickr", where the authorisation returns to the program.
    static QString LumoRedirectURL();

    void copyFrom(const ImageHost &host) override;
    ImageHostPtr clone() const override;
    bool equal(const ImageHost &host) const override;

    QString archiveClassName() const override { return QStringLiteral("FlickrImageHost"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);

private:
    void fetchAppKey();
    QImage m_avatar;
};

} // namespace lumo
