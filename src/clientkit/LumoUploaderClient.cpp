#include "clientkit/LumoUploaderClient.h"

#include "clientkit/LumoPasteboard.h"
#include "support/PasteboardHelper.h"

#include <QEventLoop>
#include <QTimer>

#include <map>

namespace lumo {

namespace {
constexpr int observerKey = 1;
}

struct LumoUploaderClient::Impl
{
    PasteboardHelper helper{LumoPasteboardName};
    quint64 nextTicket = 1;
    struct PendingUpload
    {
        QString identifier;
        ResultHandler handler;
        std::unique_ptr<QTimer> timer;
    };
    std::map<quint64, PendingUpload> uploads;
    std::map<quint64, std::pair<VersionHandler, std::unique_ptr<QTimer>>> versionQueries;

    std::unique_ptr<QTimer> startTimer(std::chrono::milliseconds timeout, std::function<void()> onTimeout)
    {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &QTimer::timeout, timer.get(), std::move(onTimeout));
        timer->start(timeout);
        return timer;
    }

    void onChange(NamedPasteboard &pasteboard)
    {
        const QStringList types = pasteboard.types();
        if (types.contains(PasteboardTypeLumoUploadResult)) {
            const auto result = LumoUploadResult::fromArchive(pasteboard.data(PasteboardTypeLumoUploadResult));
            if (!result)
                return;
            for (auto it = uploads.begin(); it != uploads.end(); ++it) {
                if (it->second.identifier != result->identifier)
                    continue;
                ResultHandler handler = std::move(it->second.handler);
                uploads.erase(it);
                handler(*result);
                return;
            }
        } else if (types.contains(PasteboardTypeLumoUploaderVersionResult)) {
            bool ok = false;
            const int version = QString::fromUtf8(pasteboard.data(PasteboardTypeLumoUploaderVersionResult)).toInt(&ok);
            if (!ok)
                return;
            // Every query waiting now is answered: the version is the same for all.
            auto waiting = std::move(versionQueries);
            versionQueries.clear();
            for (auto &[ticket, entry] : waiting)
                entry.first(version);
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
    if (!archive || !d->helper.pasteboard().writeObjects({{PasteboardTypeLumoImage, *archive}})) {
        handler(std::nullopt);
        return;
    }
    const quint64 ticket = d->nextTicket++;
    std::weak_ptr<Impl> weak = d;
    auto timer = d->startTimer(timeout, [weak, ticket] {
        const auto impl = weak.lock();
        if (!impl)
            return;
        const auto it = impl->uploads.find(ticket);
        if (it == impl->uploads.end())
            return;
        ResultHandler expired = std::move(it->second.handler);
        impl->uploads.erase(it);
        expired(std::nullopt);
    });
    d->uploads[ticket] = {request.identifier, std::move(handler), std::move(timer)};
}

void LumoUploaderClient::queryVersion(VersionHandler handler, std::chrono::milliseconds timeout)
{
    if (!d->helper.pasteboard().writeObjects({{PasteboardTypeLumoUploaderVersion, QByteArrayLiteral("version")}})) {
        handler(std::nullopt);
        return;
    }
    const quint64 ticket = d->nextTicket++;
    std::weak_ptr<Impl> weak = d;
    auto timer = d->startTimer(timeout, [weak, ticket] {
        const auto impl = weak.lock();
        if (!impl)
            return;
        const auto it = impl->versionQueries.find(ticket);
        if (it == impl->versionQueries.end())
            return;
        VersionHandler expired = std::move(it->second.first);
        impl->versionQueries.erase(it);
        expired(std::nullopt);
    });
    d->versionQueries[ticket] = {std::move(handler), std::move(timer)};
}

std::optional<LumoUploadResult> LumoUploaderClient::uploadAndWait(const LumoImage &request,
                                                                   std::chrono::milliseconds timeout)
{
    std::optional<LumoUploadResult> answer;
    bool done = false;
    QEventLoop loop;
    upload(request, [&](std::optional<LumoUploadResult> result) {
        answer = std::move(result);
        done = true;
        loop.quit();
    }, timeout);
    if (!done)
        loop.exec();
    return answer;
}

std::optional<int> LumoUploaderClient::queryVersionAndWait(std::chrono::milliseconds timeout)
{
    std::optional<int> answer;
    bool done = false;
    QEventLoop loop;
    queryVersion([&](std::optional<int> version) {
        answer = version;
        done = true;
        loop.quit();
    }, timeout);
    if (!done)
        loop.exec();
    return answer;
}

} // namespace lumo
