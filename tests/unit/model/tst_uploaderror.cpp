#include "model/UploadError.h"
#include "platform/AppConfig.h"

#include <QtTest>

using namespace lumo;

using ErrorMaker = const ErrorValue &(*)();
Q_DECLARE_METATYPE(ErrorMaker)

class UploadErrorTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void constants_data()
    {
        QTest::addColumn<ErrorMaker>("make");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<qint64>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("hostConfiguration");
        QTest::newRow("default") << ErrorMaker(&UploadError::defaultUploadError) << "" << qint64(0) << "Unknown error."
                                 << false;
        QTest::newRow("qiniu token") << ErrorMaker(&UploadError::qiniuInvalidToken) << ".Qiniu" << qint64(401)
                                     << "Invalid token." << true;
        QTest::newRow("qiniu bucket") << ErrorMaker(&UploadError::qiniuBucketNotExist) << ".Qiniu" << qint64(631)
                                      << "Bucket doesn't exist." << true;
        QTest::newRow("upyun auth") << ErrorMaker(&UploadError::upYunAuthorizationFailed) << ".UpYun"
                                    << qint64(40100005) << "Authorization failed." << true;
        QTest::newRow("upyun bucket") << ErrorMaker(&UploadError::upYunBucketNotExist) << ".UpYun" << qint64(40100012)
                                      << "Bucket doesn't exist." << true;
        QTest::newRow("upyun operator") << ErrorMaker(&UploadError::upYunOperatorNotExist) << ".UpYun"
                                        << qint64(40100006) << "Operator doesn't exist." << true;
        QTest::newRow("upyun permission") << ErrorMaker(&UploadError::upYunOperatorNeedsPermission) << ".UpYun"
                                          << qint64(40100017) << "Operator needs permission." << true;
        QTest::newRow("oss permission") << ErrorMaker(&UploadError::aliOSSNoPermission) << ".AliOSS" << qint64(403)
                                        << "No Permission." << true;
        QTest::newRow("oss key") << ErrorMaker(&UploadError::aliOSSInvalidAccessKey) << ".AliOSS" << qint64(403)
                                 << "Invalid access key." << true;
        QTest::newRow("oss bucket") << ErrorMaker(&UploadError::aliOSSBucketNotExist) << ".AliOSS" << qint64(404)
                                    << "Bucket doesn't exist." << true;
        QTest::newRow("imgur token") << ErrorMaker(&UploadError::imgurInvalidToken) << ".Imgur" << qint64(403)
                                     << "Invalid token." << true;
        QTest::newRow("flickr token") << ErrorMaker(&UploadError::flickrInvalidToken) << ".Flickr" << qint64(98)
                                      << "Invalid token." << true;
        QTest::newRow("s3 permission") << ErrorMaker(&UploadError::s3NoPermission) << ".S3" << qint64(403)
                                       << "No Permission." << true;
        QTest::newRow("s3 key") << ErrorMaker(&UploadError::s3InvalidAccessKey) << ".S3" << qint64(403)
                                << "Invalid access key." << true;
        QTest::newRow("weibo unavailable")
            << ErrorMaker(&UploadError::weiboUnavailable) << ".Weibo" << qint64(1)
            << "The default image host is not available. Choose another host in the Image Host preferences." << true;
    }
    void constants()
    {
        QFETCH(ErrorMaker, make);
        QFETCH(QString, suffix);
        QFETCH(qint64, code);
        QFETCH(QString, message);
        QFETCH(bool, hostConfiguration);
        const ErrorValue &error = make();
        QCOMPARE(error.domain, AppConfig::bundleIdentifier() + suffix);
        QCOMPARE(error.code, code);
        QCOMPARE(error.localizedDescription(), message);
        QCOMPARE(error.userInfo.size(), 1);
        QCOMPARE(&make(), &error); // made once, then shared
        QCOMPARE(UploadError::isHostConfigurationError(error), hostConfiguration);
        QCOMPARE(UploadError::clientUploadError(error),
                 std::optional(hostConfiguration ? UploadError::ClientError::InvalidImageHost
                                                 : UploadError::ClientError::FailedToUpload));
    }

    void messagesTellApartErrorsOfOneDomainAndCode()
    {
        QVERIFY(!(UploadError::aliOSSNoPermission() == UploadError::aliOSSInvalidAccessKey()));
        QVERIFY(!(UploadError::s3NoPermission() == UploadError::s3InvalidAccessKey()));
        const ErrorValue foreign = makeUploadError(aliOSSErrorDomain(), 403, "Something else.");
        QCOMPARE(UploadError::clientUploadError(foreign), std::optional(UploadError::ClientError::FailedToUpload));
        // A value made afresh with the same parts is the same error.
        const ErrorValue same = makeUploadError(s3ErrorDomain(), 403, "Invalid access key.");
        QCOMPARE(UploadError::clientUploadError(same), std::optional(UploadError::ClientError::InvalidImageHost));
        QVERIFY(!UploadError::clientUploadError(std::nullopt));
    }
};

QTEST_GUILESS_MAIN(UploadErrorTest)
#include "tst_uploaderror.moc"
