#pragma once

#include <QString>

#include <optional>

namespace lumo {

class ImageHost;

// How a bucket service addresses a bucket on its own domain: the prefix
// "<scheme>//<bucket>.<domain>[/path]". The URL prefix of an UpYun or S3 host
// follows its bucket while it is in that form.
struct BucketDomainRule
{
    // Recognises a prefix whose host is exactly a bucket under the default
    // domain. Group 1 is "<scheme>//", group 2 the bucket, group 3 the rest.
    QString urlPattern;
    // The same expression; its group 2 is what a new bucket replaces.
    QString replaceURLPattern;
    // The prefix of a bucket with no prefix yet; "%1" receives the bucket.
    QString defaultURLPrefix;

    // The rule of the host's kind, or none for kinds whose prefix never follows the bucket.
    static std::optional<BucketDomainRule> forHost(const ImageHost *host);
    static BucketDomainRule upYun();
    static BucketDomainRule s3();
    // A rule for a default domain and a scheme ("http" or "https").
    static BucketDomainRule forDomain(const QString &domain, const QString &scheme);
};

// The normalising rules of the host editors and the advanced sheet.
class ImageHostFieldRules
{
public:
    ImageHostFieldRules() = delete;

    // Trimmed, without a leading and a trailing "/": " /sub/dir/ " gives "sub/dir".
    static QString formattedKeyPrefix(const QString &keyPrefix);
    // Trimmed, without a trailing "/", and with "http://" in front unless it
    // is empty, scheme-relative or already http(s).
    static QString formattedURLPrefix(const QString &urlPrefix);
    // The advanced sheet's form: trimmed, without a trailing "/", no scheme added.
    static QString trimmedURLPrefix(const QString &urlPrefix);

    // Whether the URL is on the rule's default bucket domain (case-insensitive).
    // An expression that does not compile counts as no.
    static bool isDefaultHttpURL(const QString &url, const QString &pattern);
    // The URL with its bucket part (group 2 of the pattern) replaced; none
    // when the pattern does not compile or does not match.
    static std::optional<QString> replaceBucketInHttpURL(const QString &url, const QString &pattern,
                                                         const QString &bucket);
    // The URL prefix that goes with a new bucket: the user's own prefix
    // unchanged, "" for no bucket, else the default prefix with the bucket in it.
    static QString urlPrefixFollowingBucket(const QString &urlPrefix, const QString &bucket,
                                            const BucketDomainRule &rule);
};

} // namespace lumo
