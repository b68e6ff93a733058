#include "model/settings/ServiceSettings.h"

#include "platform/AppConfig.h"

#include <QRegularExpression>

namespace lumo::settings {

void registerDefaults()
{
    static const bool registered = [] {
        AppConfig::registerDefault(KeyServerBaseUrlKey, QString());
        AppConfig::registerDefault(KeyServerCommonKeyKey, QString());
        AppConfig::registerDefault(ImgurAppKeysKey, QString());
        AppConfig::registerDefault(FlickrAppKeysKey, QString());
        AppConfig::registerDefault(QiniuUploadHostsKey,
                                   QStringLiteral("https://upload.qiniup.com/ https://upload-z1.qiniup.com/ "
                                                  "https://upload-z2.qiniup.com/ https://upload-na0.qiniup.com/"));
        AppConfig::registerDefault(OSSServiceDomainKey, QStringLiteral("aliyuncs.com"));
        AppConfig::registerDefault(UpYunRestEndpointKey, QStringLiteral("https://v0.api.upyun.com"));
        AppConfig::registerDefault(OSSLocationEndpointKey, QStringLiteral("oss-cn-hangzhou.aliyuncs.com"));
        AppConfig::registerDefault(S3ServiceDomainKey, QStringLiteral("s3.amazonaws.com"));
        AppConfig::registerDefault(FlickrWebBaseUrlKey, QStringLiteral("https://www.flickr.com"));
        AppConfig::registerDefault(FlickrApiBaseUrlKey, QStringLiteral("https://api.flickr.com"));
        AppConfig::registerDefault(FlickrUploadBaseUrlKey, QStringLiteral("https://up.flickr.com"));
        AppConfig::registerDefault(FlickrStaticDomainKey, QStringLiteral("staticflickr.com"));
        AppConfig::registerDefault(ProductPageUrlKey, QStringLiteral("https://lumo.invalid/"));
        AppConfig::registerDefault(WeiboUploadUrlKey,
                                   QStringLiteral("https://picupload.service.weibo.com/interface/pic_upload.php"
                                                  "?&mime=image%2Fjpeg&data=base64&url=0&markpos=1&logo=&nick=0&marks=1"
                                                  "&app=miniblog"));
        AppConfig::registerDefault(WeiboCookieNameKey, QStringLiteral("weibo.com"));
        AppConfig::registerDefault(WeiboImageServerHostKey, QStringLiteral("wx%1.sinaimg.cn"));
        AppConfig::registerDefault(WeiboReplyPreambleKey,
                                   QStringLiteral("<meta http-equiv=\"Content-Type\" content=\"text/html; "
                                                  "charset=utf-8\" /><script type=\"text/javascript\">"
                                                  "document.domain=\"sina.com.cn\";</script>\n"));
        AppConfig::registerDefault(UpYunBucketDomainKey, QStringLiteral("test.upcdn.net"));
        AppConfig::registerDefault(QiniuHelpPageKey, QStringLiteral("https://developer.qiniu.com/kodo"));
        AppConfig::registerDefault(UpYunHelpPageKey, QStringLiteral("https://help.upyun.com/"));
        AppConfig::registerDefault(AliOSSHelpPageKey, QStringLiteral("https://help.aliyun.com/product/31815.html"));
        AppConfig::registerDefault(S3HelpPageKey,
                                   QStringLiteral("https://docs.aws.amazon.com/AmazonS3/latest/userguide/"));
        AppConfig::registerDefault(S3HelpPageZhHansKey,
                                   QStringLiteral("https://docs.aws.amazon.com/zh_cn/AmazonS3/latest/userguide/"));
        AppConfig::registerDefault(ImgurApiBaseUrlKey, QStringLiteral("https://api.imgur.com"));
        return true;
    }();
    Q_UNUSED(registered);
}

QString value(const QString &key)
{
    registerDefaults();
    return AppConfig::value(key);
}

QStringList defaultQiniuUploadHosts()
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return value(QiniuUploadHostsKey).split(space, Qt::SkipEmptyParts);
}

} // namespace lumo::settings
