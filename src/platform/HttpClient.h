#pragma once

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
    std::optional<int> statusCode;   // absent when no response arrived
    std::optional<QString> text;     // the body as UTF-8 text, absent without a response
    std::optional<nlohmann::json> json; // any JSON value; absent when the body does not parse
    QString reason;                  // always set: the outcome in words
    QByteArray body;                 // the raw body
    HttpFields headers;              // response headers, names in lower case
    QString header(const QString &name) const; // first value of a header, case-insensitive; "" if none
};

struct HttpRequest
{
    QString url;
    HttpFields query;   // appended to the URL's query, percent-encoded
    HttpFields form;    // multipart fields when files are given, else a URL-encoded body
    HttpFields headers; // sent unchanged
    QList<HttpFile> files;
    HttpFields cookies;
    std::optional<QByteArray> body; // sent unchanged
    std::function<void(const HttpProgress &)> progress;
    std::function<void(const HttpResult &)> completion;
};

// An asynchronous HTTP client on libcurl's multi interface, served by one
// worker thread. Every call returns at once; progress reports and the one
// completion of a request run on the worker thread, progress always before
// the completion.
class HttpClient
{
public:
    enum class Method { Get, Post, Put, Head };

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
