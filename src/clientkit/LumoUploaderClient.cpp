#include "clientkit/LumoUploaderClient.h"

#include "clientkit/LumoPasteboard.h"
#include "support/PasteboardHelper.h"

#include <QEventLoop>
#include <QTimer>

#include <map>

namespace lumo {

namespace {

constexpr int observerKey = 1;

// One request waiting for its answer, or for the end of its time.
template<class T> struct Waiting
{
    QString identifier; // the request's; empty for a version query
    std::function<void(std::optional<T>)> handler;
    std::unique_ptr<QTimer> timer;
};

template<class T> using WaitingList = std::map<quint64, Waiting<T>>;

// Takes the entry out before calling its handler, which may send the next request.
template<class T> void answer(WaitingList<T> &list, typename WaitingList<T>::iterator it, std::optional<T> value)
{
    auto handler = std::move(it->second.handler);
    list.erase(it);
    handler(std::move(value));
}

// Runs send with a handler that ends a local event loop.
template<class T> std::optional<T> waitInLoop(const std::function<void(std::function<void(std::optional<T>)>)> &send)
{
    std::optional<T> result;
    bool done = false;
    QEventLoop loop;
    send([&](std::optional<T> value) {
        result = std::move(value);
        done = true;
        loop.quit();
    });
    if (!done)
        loop.exec();
    return result;
}

} // namespace

struct LumoUploaderClient::Impl : std::enable_shared_from_this<Impl>
{
    PasteboardHelper helper {LumoPasteboardName};
    quint64 nextTicket = 1;
    WaitingList<LumoUploadResult> uploads;
    WaitingList<int> versionQueries;

    template<class T>
    void wait(WaitingList<T> Impl::*list, const QString &identifier, std::function<void(std::optional<T>)> handler,
              std::chrono::milliseconds timeout)
    {
        const quint64 ticket = nextTicket++;
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        std::weak_ptr<Impl> weak = shared_from_this();
        QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [weak, list, ticket] {
            const auto impl = weak.lock();
            if (!impl)
                return;
            const auto it = ((*impl).*list).find(ticket);
            if (it != ((*impl).*list).end())
                answer<T>((*impl).*list, it, std::nullopt);
        });
        timer->start(timeout);
        (this->*list)[ticket] = {identifier, std::move(handler), std::move(timer)};
    }

    void onChange(NamedPasteboard &pasteboard)
    {
        const QStringList types = pasteboard.types();
        if (types.contains(PasteboardTypeLumoUploadResult)) {
            const auto result = LumoUploadResult::fromArchive(pasteboard.data(PasteboardTypeLumoUploadResult));
            if (!result)
                return;
            for (auto it = uploads.begin(); it != uploads.end(); ++it)
                if (it->second.identifier == result->identifier)
                    return answer<LumoUploadResult>(uploads, it, *result);
        } else if (types.contains(PasteboardTypeLumoUploaderVersionResult)) {
            bool ok = false;
            const int version = QString::fromUtf8(pasteboard.data(PasteboardTypeLumoUploaderVersionResult)).toInt(&ok);
            // Every query waiting now is answered: the version is the same for all.
            while (ok && !versionQueries.empty())
                answer<int>(versionQueries, versionQueries.begin(), version);
        }
    }
};

LumoUploaderClient::LumoUploaderClient()
    : d(std::make_shared<Impl>())
{
    // Watching starts before any request is written, so its answer is a
    // change that this client is registered for.
    std::weak_ptr<Impl> weak = d;
    d->helper.addObserver(observerKey, [weak](NamedPasteboard &pasteboard) {
        if (const auto impl = weak.lock())
            impl->onChange(pasteboard);
    });
}

LumoUploaderClient::~LumoUploaderClient()
{
    d->helper.removeObserver(observerKey);
}

void LumoUploaderClient::upload(const LumoImage &request, ResultHandler handler, std::chrono::milliseconds timeout)
{
    const auto archive = request.archivedData();
    if (!archive || !d->helper.pasteboard().writeObjects({{PasteboardTypeLumoImage, *archive}}))
        return handler(std::nullopt);
    d->wait<LumoUploadResult>(&Impl::uploads, request.identifier, std::move(handler), timeout);
}

void LumoUploaderClient::queryVersion(VersionHandler handler, std::chrono::milliseconds timeout)
{
    if (!d->helper.pasteboard().writeObjects({{PasteboardTypeLumoUploaderVersion, QByteArrayLiteral("version")}}))
        return handler(std::nullopt);
    d->wait<int>(&Impl::versionQueries, QString(), std::move(handler), timeout);
}

std::optional<LumoUploadResult> LumoUploaderClient::uploadAndWait(const LumoImage &request,
                                                                  std::chrono::milliseconds timeout)
{
    return waitInLoop<LumoUploadResult>([&](ResultHandler handler) { upload(request, std::move(handler), timeout); });
}

std::optional<int> LumoUploaderClient::queryVersionAndWait(std::chrono::milliseconds timeout)
{
    return waitInLoop<int>([&](VersionHandler handler) { queryVersion(std::move(handler), timeout); });
}

} // namespace lumo
