#pragma once

#include "model/hosts/ImageHost.h"
#include "model/hosts/ImageHostWithAuth.h"

namespace lumo {

// An Imgur account host (OAuth 2). It starts with a built-in application key,
// which the key server's own key replaces once (`appKeyInitialized`).
class ImgurImageHost : public ImageHost, public ImageHostWithAuth
{
    struct ConstructionToken
    {
        explicit ConstructionToken() = default;
    };

public:
    ImageHostType kind() const override { return ImageHostType::Imgur; }
    // A new host with a random built-in key; with initAppKey it also asks the
    // key server for the application key. Pass false for copies.
    static std::shared_ptr<ImgurImageHost> create(bool initAppKey);
    explicit ImgurImageHost(ConstructionToken);

    bool appKeyInitialized = false;
    QString imgurClientId;
    QString imgurClientSecret; // credential
    QString accessToken; // credential
    QString refreshToken; // credential
    double expireTimeInterval = 0; // seconds since 1970 (UTC); 0 for none

    // The expiry itself still counts as valid; expiry 0 counts as expired.
    bool isTokenExpired() const;
    bool isTokenValid() const override { return !accessToken.isEmpty(); }
    void reset() override;
    // Always the fixed Imgur avatar; setting it has no effect.
    QImage avatar() const override;
    void setAvatar(const QImage &) override { }

    // "lumo://imgur", where the authorisation returns to the program.
    static QString LumoRedirectURL();

    void copyFrom(const ImageHost &host) override;
    ImageHostPtr clone() const override;
    bool equal(const ImageHost &host) const override;

    QString archiveClassName() const override { return QStringLiteral("ImgurImageHost"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);

private:
    void useRandomBuiltInKey();
    void fetchAppKey();
};

} // namespace lumo
