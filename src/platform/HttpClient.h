#pragma once

#include "platform/HttpMethod.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace lumo {

// Name → value tables, kept in the order given.
using HttpFields = QList<QPair<QString, QString>>;

struct HttpFile
{
    QString fieldName;
    QString fileName;
    QByteArray data; // shared, never copied by the client
    std::optional<QString> mimeType;
};

struct HttpProgress
{
    enum class Direction { Sending, Receiving };
    Direction direction = Direction::Sending;
    qint64 done = 0;
    qint64 expected = 0; // 0 when unknown
    // 0 to 1; 0 while the expected size is unknown.
    double fraction() const;
};

struct HttpResult
{
    std::optional<int> statusCode; // absent when no response arrived
    std::optional<QString> text; // the body as UTF-8 text, absent without a response
    std::optional<nlohmann::json> json; // any JSON value; absent when the body does not parse
    QString reason; // always set: the outcome in words
    QByteArray body; // the raw body
    HttpFields headers; // response headers, names in lower case
    QString header(const QString &name) const; // first value of a header, case-insensitive; "" if none
};

struct HttpRequest
{
    QString url;
    HttpFields query; // appended to the URL's query, percent-encoded
    HttpFields form; // multipart fields when files are given, else a URL-encoded body
    HttpFields headers; // sent unchanged
    QList<HttpFile> files;
    HttpFields cookies;
    std::optional<QByteArray> body; // sent unchanged; takes the place of form and files
    std::function<void(const HttpProgress &)> progress;
    std::function<void(const HttpResult &)> completion;
};

// An asynchronous HTTP client on libcurl's multi interface, served by one
// worker thread. Every call returns at once; progress reports and the one
// completion of a request run on the worker thread, progress always before
// the completion.
//
// Callbacks must be quick: while one runs, no other transfer moves. Hand
// longer work to another thread. An exception thrown by a callback is caught
// and logged without details; the other transfers go on.
//
// Behaviour callers can rely on: redirects are not followed; proxies come
// from the environment; only http and https URLs are fetched; a connection
// attempt gives up after 30 s and a transfer that moves less than 1 byte/s
// for 60 s is aborted. Headers given replace curl's own of the same name, and
// "Expect: 100-continue" is sent only when the caller sets it. A raw body goes
// without a Content-Type unless the caller sets one; files without a MIME type
// go as application/octet-stream. Quotes and line breaks in multipart field
// and file names are sent percent-escaped (%22, %0D, %0A) as browsers do; a
// header, cookie or file type holding a line break fails the request without
// sending it. A HEAD sends no body. A transfer that fails before the whole
// response arrived gives a result without status, text or body. So does an
// answer whose body would pass maxAnswerBytes: service answers are small, and
// an unbounded one would be held (and copied to text) whole in memory.
class HttpClient
{
public:
    using Method = HttpMethod;

    static constexpr qint64 maxAnswerBytes = 8 * 1024 * 1024;
    static inline const QString answerTooLargeText = QStringLiteral("The answer is larger than 8 MB; it was not read.");

    static HttpClient &shared();

    void send(Method method, HttpRequest request);
    void get(HttpRequest request) { send(Method::Get, std::move(request)); }
    void post(HttpRequest request) { send(Method::Post, std::move(request)); }
    void put(HttpRequest request) { send(Method::Put, std::move(request)); }
    void head(HttpRequest request) { send(Method::Head, std::move(request)); }

    // Test hooks, off by default and set only by test processes:
    // entries in curl's CONNECT_TO form "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"
    // (an empty HOST or PORT matches any), and a CA bundle to trust instead of
    // the system's.
    struct TestHooks
    {
        QStringList connectTo;
        QString caInfo;
    };
    static void setTestHooks(const TestHooks &hooks);

    ~HttpClient();

private:
    HttpClient();
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace lumo
