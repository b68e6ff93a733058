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
    std::function<void(const Event &)> sink;
    {
        std::lock_guard lock(s.mutex);
        userIdKey = s.userIdKey;
        sink = s.sink;
    }

    Event sent {category, event, label, {}};
    if (!userIdKey.isEmpty())
        sent.clientId = UserDefaults::standard().text(userIdKey).value_or(QString());
    if (sink)
        sink(sent); // outside the lock: a sink may send events itself

    const QString endpoint = AppConfig::value(AppConfig::AnalyticsEndpointKey);
    if (endpoint.isEmpty())
        return;
    HttpRequest request;
    request.url = endpoint;
    request.form = {{QStringLiteral("category"), sent.category},
                    {QStringLiteral("event"), sent.event},
                    {QStringLiteral("label"), sent.label},
                    {QStringLiteral("client_id"), sent.clientId}};
    request.completion = [](const HttpResult &) {};
    HttpClient::shared().post(std::move(request));
}

} // namespace lumo
