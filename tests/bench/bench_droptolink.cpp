// From the drop of a 5 MB PNG file on the drop window to its link on the
// clipboard, through the intake (read, decode, thumbnail), the status
// queue, the factory's UpYun uploader (probe and PUT) and the clipboard
// write and read-back, against the UpYun stand-in. Beside it the same signed
// PUT through libcurl's easy interface, blocking: the difference is the
// program's own overhead plus the probe that the upload flow sends first.

#include "LoopbackServer.h"
#include "MemoryCredentials.h"
#include "RecordingNotificationBackend.h"
#include "app/status/StatusDropWindow.h"
#include "app/status/StatusMenuController.h"
#include "model/Constants.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/items/FilenameType.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "platform/AppConfig.h"
#include "platform/HttpClient.h"
#include "platform/Pasteboard.h"
#include "upload/ProgressSimulator.h"
#include "upload/upyun/UpYunUploader.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QEventLoop>
#include <QImage>
#include <QMimeData>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>

using namespace lumo;

namespace {

test::LoopbackServer *server = nullptr;
QString imagePath;

// Noise does not compress: about 5 MB of PNG.
const QByteArray &image()
{
    static const QByteArray bytes = [] {
        QImage picture(1280, 1024, QImage::Format_ARGB32);
        auto *words = reinterpret_cast<quint32 *>(picture.bits());
        QRandomGenerator(11).fillRange(words, picture.sizeInBytes() / 4);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "png", 0);
        return png;
    }();
    return bytes;
}

std::shared_ptr<UpYunImageHost> host()
{
    static const auto h = [] {
        auto h = std::make_shared<UpYunImageHost>(QStringLiteral("bench"));
        h->bucket = QStringLiteral("pics");
        h->operatorName = QStringLiteral("op");
        h->passwordMD5 = md5String(QStringLiteral("secret"));
        h->urlPrefix = QStringLiteral("https://img.example.test/");
        h->filenameType = FilenameType::OnlyFilename();
        return h;
    }();
    return h;
}

double fastest(const std::vector<double> &values)
{
    return *std::min_element(values.begin(), values.end());
}

void BM_DropToLink5MB(benchmark::State &state)
{
    StatusMenuController menu;
    menu.awakeFromNib();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(imagePath)});
    const QString link = QStringLiteral("https://img.example.test/drop.png");
    for (auto _ : state) {
        QGuiApplication::clipboard()->setText(QStringLiteral("-"));
        StatusDropWindow::dropItems(pasteboard::itemsOf(&data));
        while (QGuiApplication::clipboard()->text() != link || menu.isUploading)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (menu.uploadedImages.isEmpty())
            state.SkipWithError("upload failed");
    }
    sharedProgressSimulator().stopProgress();
    state.SetBytesProcessed(state.iterations() * image().size());
}
BENCHMARK(BM_DropToLink5MB)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(8)
    ->ComputeStatistics("min", fastest);

struct Body
{
    const char *data;
    size_t size;
    size_t offset = 0;
};

size_t readBody(char *buffer, size_t size, size_t count, void *user)
{
    auto *body = static_cast<Body *>(user);
    const size_t n = std::min(size * count, body->size - body->offset);
    std::memcpy(buffer, body->data + body->offset, n);
    body->offset += n;
    return n;
}

size_t dropAnswer(char *, size_t size, size_t count, void *)
{
    return size * count;
}

void BM_LibcurlPut5MB(benchmark::State &state)
{
    const UpYunUploader signer(server->baseUrl());
    CURL *easy = curl_easy_init();
    for (auto _ : state) {
        const auto request
            = signer.makeUpYunRequest(*host(), UpYunRequestType::upload, QStringLiteral("drop.png"), image().size());
        curl_slist *headers = curl_slist_append(nullptr, "Expect:");
        for (const auto &[name, value] : request.headers)
            headers = curl_slist_append(headers, (name + QStringLiteral(": ") + value).toUtf8().constData());
        Body body {image().constData(), size_t(image().size())};
        const QByteArray url = request.url.toUtf8();
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.constData());
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(body.size));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &readBody);
        curl_easy_setopt(easy, CURLOPT_READDATA, &body);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &dropAnswer);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        long status = 0;
        if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK
            || status != 200)
            state.SkipWithError("libcurl upload failed");
        curl_slist_free_all(headers);
    }
    curl_easy_cleanup(easy);
    state.SetBytesProcessed(state.iterations() * image().size());
}
BENCHMARK(BM_LibcurlPut5MB)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(8)
    ->ComputeStatistics("min", fastest);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    test::LoopbackServer upyun(QStringLiteral("upyun_server.py"),
                               {QStringLiteral("--operator"), QStringLiteral("op:secret:pics"),
                                QStringLiteral("--bucket"), QStringLiteral("pics"), QStringLiteral("--discard")});
    if (!upyun.start())
        return 1;
    server = &upyun;
    test::installMemoryCredentialStore();
    test::RecordingNotificationBackend::install();
    AppConfig::set(settings::UpYunRestEndpointKey, upyun.baseUrl());
    PreferenceManager &store = sharedPreferenceManager();
    store.setImageHosts({host()});
    store.setSelectedImageHostId(host()->id);
    store.setCompressBeforeUpload(false);

    QTemporaryDir dir;
    imagePath = dir.filePath(QStringLiteral("drop.png"));
    QFile file(imagePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(image()) != image().size())
        return 1;
    file.close();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
