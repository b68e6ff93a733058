#include "support/GA.h"

#include "platform/AppConfig.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

#include <mutex>

namespace lumo {

namespace {

struct GAState
{
    std::mutex mutex;
    QString userIdKey;
    QString pageAddress;
    double timeInterval = 0;
    bool closed = false;
    std::function<void(const GA::Event &)> sink;
};

GAState &state()
{
    static GAState *s = new GAState; // never released: events may come during exit
    return *s;
}

} // namespace

void GA::setUserIdKey(const QString &key)
{
    GAState &s = state();
    std::lock_guard lock(s.mutex);
    s.userIdKey = key;
}

void GA::setPageAddress(const QString &address)
{
    GAState &s = state();
    std::lock_guard lock(s.mutex);
    s.pageAddress = address;
}

void GA::setTimeInterval(double seconds)
{
    GAState &s = state();
    std::lock_guard lock(s.mutex);
    s.timeInterval = seconds;
}

void GA::close()
{
    GAState &s = state();
    std::lock_guard lock(s.mutex);
    s.closed = true;
}

void GA::setTestSink(std::function<void(const Event &)> sink)
{
    GAState &s = state();
    std::lock_guard lock(s.mutex);
    s.sink = std::move(sink);
}

void GA::sendEvent(const QString &category, const QString &event, const QString &label)
{
    GAState &s = state();
    QString userIdKey;
    QString pageAddress;
    double timeInterval = 0;
    bool closed = false;
    std::function<void(const Event &)> sink;
    {
        std::lock_guard lock(s.mutex);
        userIdKey = s.userIdKey;
        pageAddress = s.pageAddress;
        timeInterval = s.timeInterval;
        closed = s.closed;
        sink = s.sink;
    }

    Event sent {category, event, label, {}};
    if (!userIdKey.isEmpty())
        sent.clientId = UserDefaults::standard().text(userIdKey).value_or(QString());
    if (sink)
        sink(sent); // outside the lock: a sink may send events itself

    const QString endpoint = AppConfig::value(AppConfig::AnalyticsEndpointKey);
    if (endpoint.isEmpty() || closed)
        return;
    HttpRequest request;
    request.url = endpoint;
    request.form = {{QStringLiteral("category"), sent.category},
                    {QStringLiteral("event"), sent.event},
                    {QStringLiteral("label"), sent.label},
                    {QStringLiteral("client_id"), sent.clientId}};
    if (!pageAddress.isEmpty())
        request.form << qMakePair(QStringLiteral("page"), pageAddress);
    if (timeInterval > 0)
        request.form << qMakePair(QStringLiteral("interval"), QString::number(timeInterval));
    request.completion = [](const HttpResult &) {};
    HttpClient::shared().post(std::move(request));
}

} // namespace lumo
