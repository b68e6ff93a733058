#include "LoopbackServer.h"
#include "UploadTestSupport.h"

#include "platform/AppConfig.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"
#include "support/GA.h"

#include <QtConcurrent>
#include <QtTest>

#include <mutex>

using namespace lumo;

namespace {

const QString userId = QStringLiteral("8D5C2A4E-1F3B-4C6D-9E0F-A1B2C3D4E5F6");

// The requests that the echo server has recorded so far.
nlohmann::json records(const QString &baseUrl)
{
    HttpRequest request;
    request.url = baseUrl + QStringLiteral("/__log");
    return test::syncRequest(HttpClient::Method::Get, std::move(request)).json.value_or(nlohmann::json::array());
}

QString field(const nlohmann::json &record, const std::string &name)
{
    for (const auto &pair : record.value("form", nlohmann::json::array()))
        if (pair[0] == name)
            return QString::fromStdString(pair[1].get<std::string>());
    return QStringLiteral("<missing>");
}

} // namespace

class GATest : public QObject
{
    Q_OBJECT

    test::LoopbackServer server {QStringLiteral("echo_server.py")};

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("no_proxy", "*"); // loopback never goes through the machine's proxy
        QVERIFY(server.start());
        UserDefaults::standard().set(QStringLiteral("User UUID"), userId);
        GA::setUserIdKey(QStringLiteral("User UUID"));
    }

    void cleanup()
    {
        GA::setTestSink({});
        AppConfig::resetOverrides();
        HttpClient::setTestHooks({});
    }

    void eventsFromAnyThreadReachTheSink()
    {
        std::mutex mutex;
        QList<GA::Event> events;
        GA::setTestSink([&](const GA::Event &e) {
            std::lock_guard lock(mutex);
            events << e;
        });
        GA::sendEvent("preferences", "auto_start", GA::onLabel);
        QtConcurrent::run([] { GA::sendEvent("upload_s3", "succeed", "File"); }).waitForFinished();
        GA::sendEvent("image_host");

        QCOMPARE(events,
                 (QList<GA::Event> {{"preferences", "auto_start", "on", userId},
                                    {"upload_s3", "succeed", "File", userId},
                                    {"image_host", "", "", userId}}));
        QVERIFY(GA::onLabel != GA::offLabel);
        QVERIFY(GA::defaultLabel != GA::onLabel && GA::defaultLabel != GA::offLabel);
    }

    // Every host name is aimed at the loopback server, so a request to
    // whichever address would show up in its records.
    void sendsOnlyWhenAnEndpointIsSet()
    {
        HttpClient::setTestHooks({{QStringLiteral("::127.0.0.1:%1").arg(server.port())}, {}});
        QVERIFY(AppConfig::value(AppConfig::AnalyticsEndpointKey).isEmpty()); // the default
        GA::sendEvent("upload", "drag", "never sent");

        AppConfig::set(AppConfig::AnalyticsEndpointKey, QStringLiteral("http://analytics.example/collect"));
        QtConcurrent::run([] { GA::sendEvent("LumoUploader", "failed", "Bad & odd label+1"); }).waitForFinished();
        GA::sendEvent("compress", "image/png", GA::offLabel);
        nlohmann::json log;
        QTRY_VERIFY((log = records(server.baseUrl())).size() >= 2);
        QCOMPARE(log.size(), size_t(2));

        QStringList labels;
        for (const auto &record : log) {
            QCOMPARE(record["method"], "POST");
            QCOMPARE(record["path"], "/collect");
            QVERIFY(record.contains("form")); // URL-encoded form fields
            QCOMPARE(field(record, "client_id"), userId);
            labels << field(record, "label");
        }
        labels.sort();
        QCOMPARE(labels, (QStringList {"Bad & odd label+1", "off"}));
        const auto &failed = field(log[0], "label") == "off" ? log[1] : log[0];
        QCOMPARE(field(failed, "category"), QStringLiteral("LumoUploader"));
        QCOMPARE(field(failed, "event"), QStringLiteral("failed"));
    }
};

QTEST_GUILESS_MAIN(GATest)
#include "tst_ga.moc"
