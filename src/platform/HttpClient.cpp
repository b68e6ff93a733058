#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <QDebug>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace lumo {

double HttpProgress::fraction() const
{
    if (expected <= 0)
        return 0.0;
    return std::clamp(double(done) / double(expected), 0.0, 1.0);
}

QString HttpResult::header(const QString &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

namespace {

// A dead peer must not hold an upload forever: give up on connecting after
// 30 s, and on a transfer that moves less than 1 byte/s for 60 s.
constexpr long connectTimeoutSeconds = 30;
constexpr long lowSpeedLimitBytes = 1;
constexpr long lowSpeedTimeSeconds = 60;

std::mutex hooksMutex;
HttpClient::TestHooks testHooks;

HttpClient::TestHooks currentTestHooks()
{
    std::lock_guard lock(hooksMutex);
    return testHooks;
}

bool hasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')) || text.contains(QChar(0));
}

bool hasHeader(const HttpFields &headers, const char *name)
{
    const QString wanted = QString::fromLatin1(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto &header) {
        return header.first.trimmed().compare(wanted, Qt::CaseInsensitive) == 0;
    });
}

QByteArray percentEncoded(const HttpFields &fields)
{
    QByteArray out;
    for (const auto &[name, value] : fields) {
        if (!out.isEmpty())
            out += '&';
        out += name.toUtf8().toPercentEncoding();
        out += '=';
        out += value.toUtf8().toPercentEncoding();
    }
    return out;
}

// Appends the query parameters to the URL's own query, before any fragment.
QByteArray urlWithQuery(const QString &url, const HttpFields &query)
{
    QByteArray result = url.toUtf8();
    if (query.isEmpty())
        return result;
    QByteArray fragment;
    if (const qsizetype hash = result.indexOf('#'); hash >= 0) {
        fragment = result.mid(hash);
        result.truncate(hash);
    }
    if (!result.contains('?'))
        result += '?';
    else if (!result.endsWith('?') && !result.endsWith('&'))
        result += '&';
    return result + percentEncoded(query) + fragment;
}

// A view of caller bytes that curl reads from without copying them.
struct BodyReader
{
    QByteArray data;
    qsizetype offset = 0;

    static size_t read(char *buffer, size_t size, size_t count, void *self)
    {
        auto *reader = static_cast<BodyReader *>(self);
        const size_t left = size_t(reader->data.size() - reader->offset);
        const size_t n = std::min(left, size * count);
        std::memcpy(buffer, reader->data.constData() + reader->offset, n);
        reader->offset += qsizetype(n);
        return n;
    }

    static int seek(void *self, curl_off_t offset, int origin)
    {
        auto *reader = static_cast<BodyReader *>(self);
        curl_off_t base = 0;
        if (origin == SEEK_CUR)
            base = reader->offset;
        else if (origin == SEEK_END)
            base = reader->data.size();
        const curl_off_t target = base + offset;
        if (target < 0 || target > reader->data.size())
            return CURL_SEEKFUNC_FAIL;
        reader->offset = qsizetype(target);
        return CURL_SEEKFUNC_OK;
    }
};

} // namespace

struct Transfer
{
    HttpClient::Method method = HttpClient::Method::Get;
    HttpRequest request;
    CURL *easy = nullptr;
    curl_slist *headerList = nullptr;
    curl_slist *connectTo = nullptr;
    curl_mime *mime = nullptr;
    QByteArray url;
    QByteArray cookie;
    QByteArray payload; // the body bytes sent (shared with the caller's)
    BodyReader upload; // PUT bodies
    std::deque<BodyReader> fileParts; // stable addresses for curl's part callbacks
    char errorText[CURL_ERROR_SIZE] = {};

    QByteArray responseBody;
    bool answerTooLarge = false;
    HttpFields responseHeaders;
    QString statusLine;
    qint64 lastSent = -1;
    qint64 lastReceived = -1;

    ~Transfer()
    {
        if (easy)
            curl_easy_cleanup(easy);
        curl_mime_free(mime);
        curl_slist_free_all(headerList);
        curl_slist_free_all(connectTo);
    }

    static size_t onBody(char *data, size_t size, size_t count, void *self)
    {
        auto *t = static_cast<Transfer *>(self);
        const size_t length = size * count;
        if (qint64(length) > HttpClient::maxAnswerBytes - t->responseBody.size()) {
            t->answerTooLarge = true;
            return CURL_WRITEFUNC_ERROR; // ends the transfer
        }
        t->responseBody.append(data, qsizetype(length));
        return length;
    }

    static size_t onHeader(char *data, size_t size, size_t count, void *self)
    {
        auto *t = static_cast<Transfer *>(self);
        const size_t length = size * count;
        const QString line = QString::fromLatin1(data, qsizetype(length)).trimmed();
        if (line.startsWith(QLatin1String("HTTP/"))) {
            // A new status line starts a new response (after 100 Continue or a
            // proxy's CONNECT answer): only the final one is reported.
            t->statusLine = line;
            t->responseHeaders.clear();
        } else if (!line.isEmpty()) {
            const char first = length > 0 ? data[0] : 0;
            if ((first == ' ' || first == '\t') && !t->responseHeaders.isEmpty()) {
                // An obsolete folded line continues the previous value.
                t->responseHeaders.last().second += QLatin1Char(' ') + line;
            } else if (const qsizetype colon = line.indexOf(QLatin1Char(':')); colon > 0) {
                t->responseHeaders.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
            }
        }
        return length;
    }

    static int onProgress(void *self, curl_off_t downTotal, curl_off_t downNow, curl_off_t upTotal, curl_off_t upNow)
    {
        auto *t = static_cast<Transfer *>(self);
        if (!t->request.progress)
            return 0;
        // curl calls this often, also while nothing moves; report changes only.
        if (upNow != t->lastSent && upNow > 0) {
            t->lastSent = upNow;
            t->report({HttpProgress::Direction::Sending, qint64(upNow), qint64(upTotal)});
        }
        if (downNow != t->lastReceived && downNow > 0) {
            t->lastReceived = downNow;
            t->report({HttpProgress::Direction::Receiving, qint64(downNow), qint64(downTotal)});
        }
        return 0;
    }

    void report(const HttpProgress &progress)
    {
        try {
            request.progress(progress);
        } catch (...) {
            qWarning("HTTP progress callback threw an exception; the transfer goes on");
        }
    }

    // Sets the easy handle up; returns an error text when the request cannot be sent.
    QString prepare()
    {
        for (const auto &[name, value] : request.headers) {
            if (hasLineBreak(name) || hasLineBreak(value) || name.contains(QLatin1Char(':')))
                return QStringLiteral(
                    "Invalid request header: a line break or colon in a name, or a line break in a value");
        }
        for (const auto &[name, value] : request.cookies) {
            if (hasLineBreak(name) || hasLineBreak(value))
                return QStringLiteral("Invalid cookie: a name or value holds a line break");
        }
        for (const HttpFile &file : request.files) {
            if (file.mimeType && hasLineBreak(*file.mimeType))
                return QStringLiteral("Invalid file content type: it holds a line break");
        }

        easy = curl_easy_init();
        if (!easy)
            return QStringLiteral("Could not create an HTTP transfer");

        url = urlWithQuery(request.url, request.query);
        curl_easy_setopt(easy, CURLOPT_URL, url.constData());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, lowSpeedLimitBytes);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, lowSpeedTimeSeconds);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        // An announced size past the bound fails before any of the body is read.
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(HttpClient::maxAnswerBytes));
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, this);

        const HttpClient::TestHooks hooks = currentTestHooks();
        for (const QString &entry : hooks.connectTo)
            connectTo = curl_slist_append(connectTo, entry.toUtf8().constData());
        if (connectTo)
            curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
        if (!hooks.caInfo.isEmpty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, hooks.caInfo.toUtf8().constData());

        if (!request.cookies.isEmpty()) {
            for (const auto &[name, value] : request.cookies) {
                if (!cookie.isEmpty())
                    cookie += "; ";
                cookie += name.toUtf8() + '=' + value.toUtf8();
            }
            curl_easy_setopt(easy, CURLOPT_COOKIE, cookie.constData());
        }

        const HttpFields &headers = request.headers;
        // Lines added to the caller's headers: "Name:" removes one of curl's own.
        QList<QByteArray> extraLines;
        // curl waits for "100 Continue" before larger bodies; most servers never
        // send it, which only costs time.
        if (!hasHeader(headers, "Expect"))
            extraLines.append("Expect:");

        const char *defaultContentType = nullptr;
        if (request.body) {
            payload = *request.body;
        } else if (!request.files.isEmpty()) {
            if (QString error = buildMime(); !error.isEmpty())
                return error;
        } else if (!request.form.isEmpty()) {
            payload = percentEncoded(request.form);
            defaultContentType = "application/x-www-form-urlencoded";
        }
        const bool hasPayload = request.body || mime || !request.form.isEmpty();

        switch (method) {
        case HttpClient::Method::Head:
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
            break;
        case HttpClient::Method::Put:
            if (mime) {
                curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
            } else {
                upload.data = payload;
                curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
                curl_easy_setopt(easy, CURLOPT_READFUNCTION, &BodyReader::read);
                curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
                curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &BodyReader::seek);
                curl_easy_setopt(easy, CURLOPT_SEEKDATA, &upload);
                curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(payload.size()));
                if (defaultContentType && !hasHeader(headers, "Content-Type"))
                    extraLines.append(QByteArray("Content-Type: ") + defaultContentType);
            }
            break;
        case HttpClient::Method::Post:
        case HttpClient::Method::Get:
            if (method == HttpClient::Method::Get && !hasPayload)
                break;
            if (mime) {
                curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
            } else {
                // POSTFIELDS reads the caller's bytes in place; `payload` keeps them alive.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(payload.size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.constData());
                // A raw body goes without curl's form content type unless the caller names one.
                if (!defaultContentType && !hasHeader(headers, "Content-Type"))
                    extraLines.append("Content-Type:");
            }
            if (method == HttpClient::Method::Get)
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
            break;
        }

        for (const auto &[name, value] : headers) {
            // "Name;" is curl's way to send a header with an empty value.
            const QByteArray line = value.isEmpty() ? name.toUtf8() + ';' : name.toUtf8() + ": " + value.toUtf8();
            headerList = curl_slist_append(headerList, line.constData());
        }
        for (const QByteArray &line : extraLines)
            headerList = curl_slist_append(headerList, line.constData());
        if (headerList)
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
        return {};
    }

    QString buildMime()
    {
        mime = curl_mime_init(easy);
        for (const auto &[name, value] : request.form) {
            curl_mimepart *part = curl_mime_addpart(mime);
            const QByteArray data = value.toUtf8();
            curl_mime_name(part, name.toUtf8().constData());
            curl_mime_data(part, data.constData(), size_t(data.size()));
        }
        for (const HttpFile &file : request.files) {
            curl_mimepart *part = curl_mime_addpart(mime);
            BodyReader &reader = fileParts.emplace_back(BodyReader {file.data, 0});
            // curl escapes quotes and line breaks in both names the way browsers do.
            curl_mime_name(part, file.fieldName.toUtf8().constData());
            curl_mime_filename(part, file.fileName.toUtf8().constData());
            // Without a type curl would send none, which the form rules read as text/plain.
            curl_mime_type(part, file.mimeType ? file.mimeType->toUtf8().constData() : "application/octet-stream");
            if (curl_mime_data_cb(part, curl_off_t(reader.data.size()), &BodyReader::read, &BodyReader::seek, nullptr,
                                  &reader)
                != CURLE_OK)
                return QStringLiteral("Could not build the multipart form");
        }
        return {};
    }

    HttpResult result(CURLcode code) const
    {
        HttpResult r;
        if (answerTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
            r.reason = HttpClient::answerTooLargeText;
            return r;
        }
        if (code != CURLE_OK) {
            r.reason = QString::fromUtf8(curl_easy_strerror(code));
            if (errorText[0])
                r.reason += QStringLiteral(": ") + QString::fromUtf8(errorText);
            return r;
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        r.statusCode = int(status);
        r.body = responseBody;
        r.headers = responseHeaders;
        r.text = QString::fromUtf8(responseBody);
        if (!responseBody.isEmpty()) {
            nlohmann::json parsed = nlohmann::json::parse(responseBody.cbegin(), responseBody.cend(), nullptr, false);
            if (!parsed.is_discarded())
                r.json = std::move(parsed);
        }
        // "HTTP/1.1 404 Not Found" reads "HTTP 404 Not Found".
        const qsizetype space = statusLine.indexOf(QLatin1Char(' '));
        r.reason
            = space > 0 ? QStringLiteral("HTTP ") + statusLine.mid(space + 1) : QStringLiteral("HTTP %1").arg(status);
        return r;
    }
};

struct HttpClient::Impl
{
    CURLM *multi = nullptr;
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> pending; // guarded by mutex
    bool stopping = false; // guarded by mutex
    std::deque<std::unique_ptr<Transfer>> running; // worker thread only
    std::thread worker;

    void run();
    void start(std::unique_ptr<Transfer> transfer);
    void finish(Transfer *transfer, const HttpResult &result);
};

HttpClient &HttpClient::shared()
{
    static HttpClient client;
    return client;
}

HttpClient::HttpClient()
    : d(std::make_unique<Impl>())
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    d->multi = curl_multi_init();
    d->worker = std::thread([impl = d.get()] { impl->run(); });
}

HttpClient::~HttpClient()
{
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    curl_multi_wakeup(d->multi);
    d->worker.join();
    // Requests still open at exit end without a completion: their callers are
    // being torn down as well.
    for (auto &transfer : d->running)
        curl_multi_remove_handle(d->multi, transfer->easy);
    d->running.clear();
    d->pending.clear();
    curl_multi_cleanup(d->multi);
}

void HttpClient::setTestHooks(const TestHooks &hooks)
{
    std::lock_guard lock(hooksMutex);
    testHooks = hooks;
}

void HttpClient::send(Method method, HttpRequest request)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->method = method;
    transfer->request = std::move(request);
    {
        std::lock_guard lock(d->mutex);
        d->pending.push_back(std::move(transfer));
    }
    curl_multi_wakeup(d->multi);
}

void HttpClient::Impl::start(std::unique_ptr<Transfer> transfer)
{
    if (QString error = transfer->prepare(); !error.isEmpty()) {
        HttpResult result;
        result.reason = error;
        finish(transfer.get(), result);
        return;
    }
    if (const CURLMcode code = curl_multi_add_handle(multi, transfer->easy); code != CURLM_OK) {
        HttpResult result;
        result.reason = QString::fromUtf8(curl_multi_strerror(code));
        finish(transfer.get(), result);
        return;
    }
    running.push_back(std::move(transfer));
}

void HttpClient::Impl::finish(Transfer *transfer, const HttpResult &result)
{
    if (!transfer->request.completion)
        return;
    try {
        transfer->request.completion(result);
    } catch (...) {
        qWarning("HTTP completion callback threw an exception; ignored");
    }
}

void HttpClient::Impl::run()
{
    for (;;) {
        std::deque<std::unique_ptr<Transfer>> incoming;
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            incoming.swap(pending);
        }
        for (auto &transfer : incoming)
            start(std::move(transfer));

        int stillRunning = 0;
        curl_multi_perform(multi, &stillRunning);

        int queued = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL *easy = message->easy_handle;
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(multi, easy);
            auto it = std::find_if(running.begin(), running.end(), [easy](const auto &t) { return t->easy == easy; });
            if (it == running.end())
                continue;
            std::unique_ptr<Transfer> done = std::move(*it);
            running.erase(it);
            finish(done.get(), done->result(code));
        }

        // Sleeps until a socket is ready, curl's next timer is due, or send()
        // or the destructor wakes it.
        curl_multi_poll(multi, nullptr, 0, 60 * 1000, nullptr);
    }
}

} // namespace lumo
