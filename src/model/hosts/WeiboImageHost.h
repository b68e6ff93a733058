#pragma once

#include "model/hosts/ImageHost.h"

#include <functional>
#include <optional>

namespace lumo {

// The built-in default host: Weibo's picture service under an account cookie
// that the key server hands out. One shared instance lives for the whole run.
class WeiboImageHost : public ImageHost
{
public:
    ImageHostType kind() const override { return ImageHostType::Default; }
    WeiboImageHost();

    QString cookieValue; // a credential: kept in the credential store, never in the archive
    double cookieDeadlineTimeInterval = 0; // seconds since 1970 (UTC); 0 for none

    // The one Weibo host of the process, made on first use and never released.
    static const std::shared_ptr<WeiboImageHost> &sharedInstance();

    // A cookie is valid while it is set and its deadline lies in the future.
    bool isCookieValid() const;
    void resetCookie();
    // Resets the cookie, then asks the key server for a new one. The handler
    // gets the new cookie, or none (the record then stays reset), on the key
    // server client's thread. The record keeps itself alive until the answer;
    // it does not store itself. A host that is not owned by a std::shared_ptr
    // cannot wait for an answer: its handler gets none at once.
    void generateCookie(std::function<void(std::optional<QString>)> handler);

    void copyFrom(const ImageHost &host) override;
    ImageHostPtr clone() const override;
    bool equal(const ImageHost &host) const override;

    QString archiveClassName() const override { return QStringLiteral("WeiboImageHost"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);

protected:
    void decodeFields(KeyedUnarchiver &coder);
};

// The default host as stored host lists name it. Only decoding makes one; the
// settings store puts the shared Weibo host in its place whenever it reads the list.
class WeiboBuiltInImageHost : public WeiboImageHost
{
public:
    QString archiveClassName() const override { return QStringLiteral("WeiboBuiltInImageHost"); }
    static ArchivablePtr decode(KeyedUnarchiver &coder);

private:
    WeiboBuiltInImageHost() = default;
};

} // namespace lumo
