#pragma once

#include <QString>
#include <QStringList>

// The deployment settings of the data model and the key-server client, kept
// in AppConfig with their defaults registered here, in one place. The key
// server's address and keys and the built-in application keys have no real
// value to ship: they default to empty, and their users then fail cleanly.
namespace lumo::settings {

// The key server's base URL: scheme and host, no trailing slash.
inline const QString KeyServerBaseUrlKey = QStringLiteral("KeyServerBaseURL");
// The common key of the key registration, 32 letters and digits.
inline const QString KeyServerCommonKeyKey = QStringLiteral("KeyServerCommonKey");
// The built-in application keys of Imgur and Flickr.
inline const QString ImgurAppKeysKey = QStringLiteral("ImgurBuiltInAppKeys");
inline const QString FlickrAppKeysKey = QStringLiteral("FlickrBuiltInAppKeys");
// The Qiniu upload endpoints of the main region, z1, z2 and na0, separated by
// white space; the first is also the default endpoint of a Qiniu host.
inline const QString QiniuUploadHostsKey = QStringLiteral("QiniuUploadHosts");
// The public domain of Aliyun OSS service hosts ("<bucket>.oss-<region>.<domain>").
inline const QString OSSServiceDomainKey = QStringLiteral("OSSServiceDomain");
// The UpYun REST endpoint: scheme and host, no trailing slash.
inline const QString UpYunRestEndpointKey = QStringLiteral("UpYunRESTEndpoint");
// The endpoint host of OSS's Hangzhou region ("oss-cn-hangzhou.<domain>"),
// where every bucket-location query goes, whatever region the bucket is in.
inline const QString OSSLocationEndpointKey = QStringLiteral("OSSLocationEndpoint");
// The Amazon S3 global endpoint's domain; buckets are addressed as "<bucket>.<domain>".
inline const QString S3ServiceDomainKey = QStringLiteral("S3ServiceDomain");
// Flickr: the web host of the OAuth pages, the REST API host and the upload
// host (scheme and host, no trailing slash), and the domain whose "farm<N>."
// hosts serve buddy icons.
inline const QString FlickrWebBaseUrlKey = QStringLiteral("FlickrWebBaseURL");
inline const QString FlickrApiBaseUrlKey = QStringLiteral("FlickrAPIBaseURL");
inline const QString FlickrUploadBaseUrlKey = QStringLiteral("FlickrUploadBaseURL");
inline const QString FlickrStaticDomainKey = QStringLiteral("FlickrStaticDomain");
// The product page that ends the description of Imgur and Flickr uploads.
inline const QString ProductPageUrlKey = QStringLiteral("ProductPageURL");

// The Weibo picture-upload endpoint with its fixed query, sent byte for byte.
inline const QString WeiboUploadUrlKey = QStringLiteral("WeiboUploadURL");
// The name of the one cookie that carries the account cookie.
inline const QString WeiboCookieNameKey = QStringLiteral("WeiboCookieName");
// The host name of Weibo's image servers; "%1" stands for the server number, 1 to 4.
inline const QString WeiboImageServerHostKey = QStringLiteral("WeiboImageServerHost");
// The text that may precede the upload service's answer.
inline const QString WeiboReplyPreambleKey = QStringLiteral("WeiboReplyPreamble");
// The Imgur API address: scheme and host, no trailing slash. The authorisation
// page, the token endpoint, the album list and the upload all lie under it.
inline const QString ImgurApiBaseUrlKey = QStringLiteral("ImgurAPIBaseURL");

// The domain under which UpYun serves a bucket by default ("<bucket>.<domain>").
inline const QString UpYunBucketDomainKey = QStringLiteral("UpYunBucketDomain");
// The set-up help pages of the bucket hosts that the preferences open; S3 has
// a Simplified-Chinese page too.
inline const QString QiniuHelpPageKey = QStringLiteral("QiniuHelpPage");
inline const QString UpYunHelpPageKey = QStringLiteral("UpYunHelpPage");
inline const QString AliOSSHelpPageKey = QStringLiteral("AliOSSHelpPage");
inline const QString S3HelpPageKey = QStringLiteral("S3HelpPage");
inline const QString S3HelpPageZhHansKey = QStringLiteral("S3HelpPageZhHans");

// Registers the defaults above with AppConfig; every reader below calls it, so
// no start-up order matters. Safe to call more than once and from any thread.
void registerDefaults();

// The setting's value, after registering the defaults.
QString value(const QString &key);

// The default Qiniu upload endpoints, in order.
QStringList defaultQiniuUploadHosts();

} // namespace lumo::settings
