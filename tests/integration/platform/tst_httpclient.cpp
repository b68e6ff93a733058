#include "LoopbackServer.h"
#include "TestSupport.h"
#include "platform/HttpClient.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QtTest>

#include <future>
#include <mutex>

using namespace lumo;
using Method = HttpClient::Method;

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// What one request did, gathered on the worker thread.
struct Outcome
{
    HttpResult result;
    QList<HttpProgress> progress;
    int completions = 0;
    bool progressAfterCompletion = false;
    bool callbackOnMainThread = false;
};

struct Recorder
{
    std::mutex mutex;
    Outcome outcome;
    std::promise<void> done;
};

// Sends the request and blocks until its completion ran (the worker thread
// needs nothing from this one).
Outcome send(Method method, HttpRequest request, std::shared_ptr<Recorder> recorder = {})
{
    if (!recorder)
        recorder = std::make_shared<Recorder>();
    QThread *mainThread = QThread::currentThread();
    auto future = recorder->done.get_future();
    request.progress = [recorder, mainThread](const HttpProgress &p) {
        std::lock_guard lock(recorder->mutex);
        recorder->outcome.progress << p;
        recorder->outcome.progressAfterCompletion |= recorder->outcome.completions > 0;
        recorder->outcome.callbackOnMainThread |= QThread::currentThread() == mainThread;
    };
    request.completion = [recorder, mainThread](const HttpResult &r) {
        std::lock_guard lock(recorder->mutex);
        recorder->outcome.result = r;
        recorder->outcome.callbackOnMainThread |= QThread::currentThread() == mainThread;
        if (++recorder->outcome.completions == 1)
            recorder->done.set_value();
    };
    HttpClient::shared().send(method, std::move(request));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        qFatal("HTTP request did not complete");
    std::lock_guard lock(recorder->mutex);
    return recorder->outcome;
}

QByteArray allByteValues(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(i % 256);
    return bytes;
}

QString fromJson(const nlohmann::json &value)
{
    return QString::fromStdString(value.get<std::string>());
}

HttpFields pairs(const nlohmann::json &list)
{
    HttpFields fields;
    for (const auto &item : list)
        fields.append({fromJson(item[0]), fromJson(item[1])});
    return fields;
}

// The server's headers as received, in order, names as sent.
QStringList headerValues(const nlohmann::json &record, const QString &name)
{
    QStringList values;
    for (const auto &[key, value] : pairs(record["headers"])) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            values << value;
    }
    return values;
}

QByteArray b64(const nlohmann::json &value)
{
    return QByteArray::fromBase64(QByteArray::fromStdString(value.get<std::string>()));
}

} // namespace

class HttpClientTest : public QObject
{
    Q_OBJECT

    test::LoopbackServer server {QStringLiteral("echo_server.py")};

    QString url(const QString &path) const { return server.baseUrl() + path; }

    // The echo record that the server sent back for the request.
    nlohmann::json echo(Method method, HttpRequest request)
    {
        const Outcome outcome = send(method, std::move(request));
        if (outcome.result.statusCode != 200 || !outcome.result.json)
            qWarning() << "echo failed:" << outcome.result.reason;
        return outcome.result.json.value_or(nlohmann::json::object());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Loopback must never go through a proxy of the machine.
        qputenv("no_proxy", "*");
        QVERIFY(server.start());
    }

    void cleanup() { HttpClient::setTestHooks({}); }

    void rawBodyAndHeadersArriveExactly_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<qsizetype>("size");
        QTest::newRow("PUT small") << int(Method::Put) << qsizetype(256);
        QTest::newRow("PUT 20 MB") << int(Method::Put) << qsizetype(20 << 20);
        QTest::newRow("POST small") << int(Method::Post) << qsizetype(256);
        QTest::newRow("POST 3 MB") << int(Method::Post) << qsizetype(3 << 20);
        QTest::newRow("PUT empty") << int(Method::Put) << qsizetype(0);
    }

    void rawBodyAndHeadersArriveExactly()
    {
        QFETCH(int, method);
        QFETCH(qsizetype, size);
        const QByteArray body = allByteValues(size);
        HttpRequest request;
        request.url = url("/upload/a%20b.png");
        request.body = body;
        request.headers = {{"Content-Type", "image/png"},
                           {"Host", "bucket.example.test"},
                           {"Accept", "application/xml"},
                           {"x-amz-date", "Mon, 01 Jan 2024 00:00:00 Coordinated Universal Time"},
                           {"X-Empty", ""}};
        auto record = echo(Method(method), request);

        QCOMPARE(record["method"], method == int(Method::Put) ? "PUT" : "POST");
        QCOMPARE(record["path"], "/upload/a%20b.png");
        QCOMPARE(record["body_length"].get<qint64>(), qint64(size));
        QCOMPARE(QByteArray::fromStdString(record["body_sha256"].get<std::string>()),
                 QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
        if (size <= 256)
            QCOMPARE(b64(record["body_b64"]), body);
        QCOMPARE(headerValues(record, "Content-Type"), QStringList {"image/png"});
        QCOMPARE(headerValues(record, "Host"), QStringList {"bucket.example.test"});
        QCOMPARE(headerValues(record, "Accept"), QStringList {"application/xml"});
        QCOMPARE(headerValues(record, "x-amz-date"),
                 QStringList {"Mon, 01 Jan 2024 00:00:00 Coordinated Universal Time"});
        QCOMPARE(headerValues(record, "X-Empty"), QStringList {""});
        QCOMPARE(headerValues(record, "Content-Length"), QStringList {QString::number(size)});
        QVERIFY(headerValues(record, "Expect").isEmpty());
    }

    void rawBodyWithoutContentTypeGetsNone()
    {
        HttpRequest request;
        request.url = url("/raw");
        request.body = QByteArray("k=v");
        auto record = echo(Method::Post, request);
        QVERIFY(headerValues(record, "Content-Type").isEmpty());
        QCOMPARE(b64(record["body_b64"]), QByteArray("k=v"));
    }

    void callerContentLengthAndExpectAreKept()
    {
        HttpRequest request;
        request.url = url("/upload");
        request.body = QByteArray("12345");
        request.headers = {{"Content-Length", "5"}, {"Expect", "100-continue"}};
        auto record = echo(Method::Put, request);
        QCOMPARE(headerValues(record, "Content-Length"), QStringList {"5"});
        QCOMPARE(headerValues(record, "Expect"), QStringList {"100-continue"});
        QCOMPARE(b64(record["body_b64"]), QByteArray("12345"));
    }

    void queryAndFormAreEncoded_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<HttpFields>("fields");
        QTest::addColumn<HttpFields>("expectedQuery");
        const HttpFields tricky = {{"名字", "值 &=+?#/%;"}, {"a b", ""}, {"x", "1+1=2"}, {"x", "é"}};
        QTest::newRow("plain URL") << "/q" << tricky << tricky;
        HttpFields withOwn = tricky;
        withOwn.prepend({"own", "1"});
        QTest::newRow("URL with a query") << "/q?own=1" << tricky << withOwn;
        QTest::newRow("URL ending in ?") << "/q?" << tricky << tricky;
        QTest::newRow("URL with a fragment") << "/q?own=1#frag" << tricky << withOwn;
    }

    void queryAndFormAreEncoded()
    {
        QFETCH(QString, path);
        QFETCH(HttpFields, fields);
        QFETCH(HttpFields, expectedQuery);

        HttpRequest request;
        request.url = url(path);
        request.query = fields;
        request.form = fields;
        auto record = echo(Method::Post, request);
        QCOMPARE(record["path"], "/q");
        QCOMPARE(pairs(record["query_items"]), expectedQuery);
        QCOMPARE(headerValues(record, "Content-Type"), QStringList {"application/x-www-form-urlencoded"});
        QCOMPARE(pairs(record["form"]), fields);

        // The same form as the body of a PUT.
        request.query.clear();
        const auto put = echo(Method::Put, request);
        QCOMPARE(put["method"], "PUT");
        QCOMPARE(headerValues(put, "Content-Type"), QStringList {"application/x-www-form-urlencoded"});
        QCOMPARE(pairs(put["form"]), fields);
    }

    void multipartCarriesFieldsAndFiles_data()
    {
        QTest::addColumn<QString>("fieldName");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("sentFieldName");
        QTest::addColumn<QString>("sentFileName");
        QTest::newRow("plain") << "file"
                               << "image.png"
                               << "file"
                               << "image.png";
        QTest::newRow("non-ASCII") << "文件"
                                   << "图片 ü.png"
                                   << "文件"
                                   << "图片 ü.png";
        QTest::newRow("semicolon and equals") << "a;b=c"
                                              << "x; filename=y.png"
                                              << "a;b=c"
                                              << "x; filename=y.png";
        // Quotes and line breaks are escaped the way browsers do, so no part
        // header can be injected.
        QTest::newRow("quote") << "f\"x"
                               << "a\"b.png"
                               << "f%22x"
                               << "a%22b.png";
        QTest::newRow("header injection") << "f\r\nX-Injected: 1"
                                          << "a.png\"\r\nContent-Type: text/html\r\n\r\nboo"
                                          << "f%0D%0AX-Injected: 1"
                                          << "a.png%22%0D%0AContent-Type: text/html%0D%0A%0D%0Aboo";
    }

    void multipartCarriesFieldsAndFiles()
    {
        QFETCH(QString, fieldName);
        QFETCH(QString, fileName);
        QFETCH(QString, sentFieldName);
        QFETCH(QString, sentFileName);

        const QByteArray image = allByteValues(300000);
        HttpRequest request;
        request.url = url("/form");
        request.form = {{"token", "t:o/k=en+"}, {"key", "目录/a b.png"}};
        request.files = {{fieldName, fileName, image, QString("image/png")},
                         {"other", "notes.bin", QByteArray("\r\n--x\r\n"), std::nullopt}};
        auto record = echo(Method::Post, request);

        QVERIFY2(!record.contains("multipart_error"), record.dump().c_str());
        const auto &parts = record["parts"];
        QCOMPARE(parts.size(), size_t(4));
        QCOMPARE(fromJson(parts[0]["name"]), "token");
        QCOMPARE(b64(parts[0]["data_b64"]), QByteArray("t:o/k=en+"));
        QVERIFY(!parts[0].contains("filename"));
        QCOMPARE(fromJson(parts[1]["name"]), "key");
        QCOMPARE(QString::fromUtf8(b64(parts[1]["data_b64"])), "目录/a b.png");
        QCOMPARE(fromJson(parts[2]["name"]), sentFieldName);
        QCOMPARE(fromJson(parts[2]["filename"]), sentFileName);
        QCOMPARE(fromJson(parts[2]["content_type"]), "image/png");
        QCOMPARE(b64(parts[2]["data_b64"]), image);
        QCOMPARE(fromJson(parts[3]["filename"]), "notes.bin");
        QCOMPARE(fromJson(parts[3]["content_type"]), "application/octet-stream");
        QCOMPARE(b64(parts[3]["data_b64"]), QByteArray("\r\n--x\r\n"));
        QVERIFY(headerValues(record, "Expect").isEmpty());
    }

    void lineBreaksInHeadersAreRefused_data()
    {
        QTest::addColumn<HttpFields>("headers");
        QTest::addColumn<HttpFields>("cookies");
        QTest::addColumn<std::optional<QString>>("mimeType");
        QTest::newRow("header value") << HttpFields {{"X-A", "v\r\nX-Injected: 1"}} << HttpFields {}
                                      << std::optional<QString>();
        QTest::newRow("header name") << HttpFields {{"X-A\nX-B", "v"}} << HttpFields {} << std::optional<QString>();
        QTest::newRow("cookie") << HttpFields {} << HttpFields {{"a", "b\r\nX-Injected: 1"}}
                                << std::optional<QString>();
        QTest::newRow("file type") << HttpFields {} << HttpFields {}
                                   << std::optional<QString>("image/png\r\nX-Injected: 1");
    }

    void lineBreaksInHeadersAreRefused()
    {
        QFETCH(HttpFields, headers);
        QFETCH(HttpFields, cookies);
        QFETCH(std::optional<QString>, mimeType);
        HttpRequest request;
        request.url = url("/refused");
        request.headers = headers;
        request.cookies = cookies;
        if (mimeType)
            request.files = {{"file", "a.png", QByteArray("x"), mimeType}};
        const Outcome outcome = send(Method::Post, request);
        QCOMPARE(outcome.result.statusCode, std::nullopt);
        QVERIFY(!outcome.result.reason.isEmpty());
        const auto log = echo(Method::Get, {url("/__log")});
        for (const auto &record : log)
            QVERIFY(record["path"] != "/refused");
    }

    void cookiesArrive()
    {
        HttpRequest request;
        request.url = url("/c");
        request.cookies = {{"SUB", "_2A25x-y"}, {"c", "d"}};
        QCOMPARE(headerValues(echo(Method::Get, request), "Cookie"), QStringList {"SUB=_2A25x-y; c=d"});
    }

    void headHasNoBody()
    {
        HttpRequest request;
        request.url = url("/reply?size=5000&header=X-Object:present");
        const Outcome outcome = send(Method::Head, request);
        QCOMPARE(outcome.result.statusCode, 200);
        QVERIFY(outcome.result.body.isEmpty());
        QCOMPARE(outcome.result.text, QString());
        QCOMPARE(outcome.result.json, std::nullopt);
        QCOMPARE(outcome.result.header("content-length"), "5000");
        QCOMPARE(outcome.result.header("X-OBJECT"), "present");
        const auto log = echo(Method::Get, {url("/__log")});
        QCOMPARE(log.back()["method"], "HEAD");
    }

    void statusHeadersAndReason()
    {
        HttpRequest request;
        request.url = url("/reply?status=404&body=%3CError%3E&header=X-Amz-Request-Id:abc&header=Set-Cookie:a=1"
                          "&header=Set-Cookie:b=2");
        const HttpResult result = send(Method::Get, request).result;
        QCOMPARE(result.statusCode, 404);
        QCOMPARE(result.reason, "HTTP 404 Not Found");
        QCOMPARE(result.text, "<Error>");
        QCOMPARE(result.json, std::nullopt);
        QCOMPARE(result.header("x-amz-request-id"), "abc");
        HttpFields cookies;
        for (const auto &header : result.headers) {
            QCOMPARE(header.first, header.first.toLower());
            if (header.first == "set-cookie")
                cookies << header;
        }
        QCOMPARE(cookies, (HttpFields {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}));
    }

    // An answer past the bound fails with its own reason, announced or not.
    void oversizedAnswerFails_data()
    {
        QTest::addColumn<QString>("query");
        QTest::newRow("announced") << QStringLiteral("size=%1").arg(HttpClient::maxAnswerBytes + 1);
        QTest::newRow("sent unannounced")
            << QStringLiteral("size=%1&unannounced=1").arg(HttpClient::maxAnswerBytes + 1);
    }

    void oversizedAnswerFails()
    {
        QFETCH(QString, query);
        HttpRequest request;
        request.url = url(QStringLiteral("/reply?") + query);
        const HttpResult result = send(Method::Get, request).result;
        QCOMPARE(result.statusCode, std::nullopt);
        QCOMPARE(result.text, std::nullopt);
        QVERIFY(result.body.isEmpty());
        QCOMPARE(result.reason, HttpClient::answerTooLargeText);
    }

    void jsonOfAnyValue_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("parses");
        QTest::newRow("object") << QByteArray(R"({"key":"a/b.png","hash":"Fh"})") << true;
        QTest::newRow("array") << QByteArray("[1,2]") << true;
        QTest::newRow("string") << QByteArray(R"("x")") << true;
        QTest::newRow("number") << QByteArray("42") << true;
        QTest::newRow("null") << QByteArray("null") << true;
        QTest::newRow("not JSON") << QByteArray("<html>") << false;
        QTest::newRow("truncated") << QByteArray(R"({"a":)") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void jsonOfAnyValue()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, parses);
        HttpRequest request;
        request.url = url("/reply?body=" + QString::fromLatin1(body.toPercentEncoding()));
        const HttpResult result = send(Method::Get, request).result;
        QCOMPARE(result.statusCode, 200);
        QCOMPARE(result.text, QString::fromUtf8(body));
        QCOMPARE(result.json.has_value(), parses);
        if (parses)
            QCOMPARE(*result.json, nlohmann::json::parse(body.toStdString()));
    }

    void textIsUtf8AndBodyIsRaw()
    {
        HttpRequest request;
        request.url = url("/reply?size=70000");
        const HttpResult result = send(Method::Get, request).result;
        QCOMPARE(result.body, allByteValues(70000));
        request.url = url("/reply?body=" + QString::fromLatin1(QString("ünï 图").toUtf8().toPercentEncoding()));
        QCOMPARE(send(Method::Get, request).result.text, "ünï 图");
    }

    void progressComesBeforeCompletionOffTheMainThread()
    {
        const qsizetype size = 4 << 20;
        HttpRequest request;
        request.url = url("/reply?size=3000000");
        request.body = allByteValues(size);
        const Outcome outcome = send(Method::Put, request);
        QCOMPARE(outcome.result.statusCode, 200);
        QVERIFY(!outcome.callbackOnMainThread);
        QVERIFY(!outcome.progressAfterCompletion);
        QVERIFY(!outcome.progress.isEmpty());
        bool sentAll = false, receivedAll = false;
        for (const HttpProgress &p : outcome.progress) {
            QVERIFY(p.fraction() >= 0.0 && p.fraction() <= 1.0);
            QVERIFY(p.done <= p.expected || p.expected == 0);
            if (p.direction == HttpProgress::Direction::Sending && p.done == size && p.expected == size)
                sentAll = true;
            if (p.direction == HttpProgress::Direction::Receiving && p.done == 3000000)
                receivedAll = true;
        }
        QVERIFY(sentAll);
        QVERIFY(receivedAll);
    }

    void progressFraction_data()
    {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<double>("fraction");
        QTest::newRow("unknown size") << qint64(10) << qint64(0) << 0.0;
        QTest::newRow("half") << qint64(5) << qint64(10) << 0.5;
        QTest::newRow("overshoot") << qint64(12) << qint64(10) << 1.0;
    }

    void progressFraction()
    {
        QFETCH(qint64, done);
        QFETCH(qint64, expected);
        QFETCH(double, fraction);
        QCOMPARE(HttpProgress({HttpProgress::Direction::Sending, done, expected}).fraction(), fraction);
    }

    void refusedConnectionGivesReasonWithoutStatus()
    {
        const int port = test::closedLoopbackPort();
        HttpRequest request;
        request.url = QStringLiteral("http://127.0.0.1:%1/").arg(port);
        const HttpResult result = send(Method::Get, request).result;
        QCOMPARE(result.statusCode, std::nullopt);
        QCOMPARE(result.text, std::nullopt);
        QCOMPARE(result.json, std::nullopt);
        QVERIFY2(result.reason.contains("connect", Qt::CaseInsensitive), qPrintable(result.reason));
    }

    void unsupportedSchemeFails()
    {
        HttpRequest request;
        request.url = QStringLiteral("file:///etc/passwd");
        const HttpResult result = send(Method::Get, request).result;
        QCOMPARE(result.statusCode, std::nullopt);
        QVERIFY(result.body.isEmpty());
        QVERIFY(!result.reason.isEmpty());
    }

    void resetMidResponseFailsOnce()
    {
        auto recorder = std::make_shared<Recorder>();
        HttpRequest request;
        request.url = url("/reply?size=100000&reset_after=1000");
        const Outcome outcome = send(Method::Get, request, recorder);
        QCOMPARE(outcome.result.statusCode, std::nullopt);
        QCOMPARE(outcome.result.text, std::nullopt);
        QVERIFY(!outcome.result.reason.isEmpty());
        // Anything late would run on the worker before the next completion.
        send(Method::Get, {url("/after")});
        std::lock_guard lock(recorder->mutex);
        QCOMPARE(recorder->outcome.completions, 1);
        QVERIFY(!recorder->outcome.progressAfterCompletion);
    }

    void throwingCallbacksDoNotHurtOthers()
    {
        std::promise<void> thrown;
        HttpRequest bad;
        bad.url = url("/reply?size=100000");
        bad.progress = [](const HttpProgress &) { throw std::runtime_error("progress"); };
        bad.completion = [&thrown](const HttpResult &) {
            thrown.set_value();
            throw std::runtime_error("completion");
        };
        HttpClient::shared().get(bad);
        QVERIFY(thrown.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready);
        QCOMPARE(send(Method::Get, {url("/reply?body=ok")}).result.text, "ok");
    }

    void manyParallelRequestsComplete()
    {
        constexpr int count = 60;
        struct Shared
        {
            std::mutex mutex;
            QMap<int, QString> texts;
            std::promise<void> all;
        };
        auto shared = std::make_shared<Shared>();
        for (int i = 0; i < count; ++i) {
            HttpRequest request;
            request.url = url(QStringLiteral("/reply?delay=0.2&body=%1").arg(i));
            request.completion = [shared, i](const HttpResult &r) {
                std::lock_guard lock(shared->mutex);
                shared->texts[i] = r.text.value_or(r.reason);
                if (shared->texts.size() == count)
                    shared->all.set_value();
            };
            HttpClient::shared().get(std::move(request));
        }
        QVERIFY(shared->all.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready);
        for (int i = 0; i < count; ++i)
            QCOMPARE(shared->texts.value(i), QString::number(i));
    }

    void tlsWithTestHooks()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        test::LoopbackServer tls(QStringLiteral("echo_server.py"), {"--tls", dir.path()});
        QVERIFY(tls.start());
        const QStringList connectTo {QStringLiteral("example.test:443:127.0.0.1:%1").arg(tls.port())};

        HttpClient::setTestHooks({connectTo, dir.filePath("ca.pem")});
        const HttpResult trusted = send(Method::Get, {"https://example.test/secure?x=1"}).result;
        QCOMPARE(trusted.statusCode, 200);
        QVERIFY(trusted.json);
        QCOMPARE((*trusted.json)["path"], "/secure");
        QCOMPARE(headerValues(*trusted.json, "Host"), QStringList {"example.test"});

        // The same server without its CA: the peer check must fail.
        HttpClient::setTestHooks({connectTo, QString()});
        const HttpResult untrusted = send(Method::Get, {"https://example.test/secure"}).result;
        QCOMPARE(untrusted.statusCode, std::nullopt);
        QVERIFY2(untrusted.reason.contains("certificate", Qt::CaseInsensitive), qPrintable(untrusted.reason));
    }
};

QTEST_GUILESS_MAIN(HttpClientTest)
#include "tst_httpclient.moc"
