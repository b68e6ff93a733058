// A 20 MB image uploaded to the UpYun stand-in through the uploader (probe,
// signing, the shared body, progress forwarding, the report on the main
// thread), against curl sending the same bytes with the same signed headers
// to the same server in the same run: once through libcurl's easy interface
// in this process, once as the curl program. The server checks every PUT the
// same way and keeps no bytes.

#include "LoopbackServer.h"
#include "UploadTestSupport.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/items/FilenameType.h"
#include "platform/HttpClient.h"
#include "upload/ProgressSimulator.h"
#include "upload/upyun/UpYunUploader.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryFile>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>

using namespace lumo;

namespace {

const QString endpoint = QStringLiteral("http://v0.api.upyun.com");

test::LoopbackServer *server = nullptr;

// Noise does not compress: the PNG is about as large as its pixels.
const QByteArray &image()
{
    static const QByteArray bytes = [] {
        QImage picture(2560, 2048, QImage::Format_ARGB32);
        auto *words = reinterpret_cast<quint32 *>(picture.bits());
        QRandomGenerator(7).fillRange(words, picture.sizeInBytes() / 4);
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
        h->passwordMD5 = QString::fromLatin1(QCryptographicHash::hash("secret", QCryptographicHash::Md5).toHex());
        h->urlPrefix = QStringLiteral("https://img.example.test");
        h->filenameType = FilenameType::OnlyFilename();
        return h;
    }();
    return h;
}

// Other load on the machine only ever adds time: the fastest repetition is the
// fairest comparison, so each benchmark reports its minimum beside mean and median.
double fastest(const std::vector<double> &values)
{
    return *std::min_element(values.begin(), values.end());
}

void BM_UploaderPut20MB(benchmark::State &state)
{
    auto uploader = std::make_shared<UpYunUploader>(endpoint);
    uploader->setImageHost(host());
    auto item = std::make_shared<ImageHelper>();
    item->setTitle(QStringLiteral("bench.png"));
    item->imageType = ImageType::Pasteboard;
    item->imageData = image();
    for (auto _ : state) {
        auto delegate = std::make_shared<test::RecordingDelegate>();
        uploader->setDelegate(delegate);
        uploader->uploadImage(item);
        while (delegate->outcomes() == 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!delegate->errors.isEmpty())
            state.SkipWithError("upload failed");
        state.counters["reports"] = delegate->progress.size();
    }
    sharedProgressSimulator().stopProgress();
    state.SetBytesProcessed(state.iterations() * image().size());
}
BENCHMARK(BM_UploaderPut20MB)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(10)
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

size_t dropBody(char *, size_t size, size_t count, void *)
{
    return size * count;
}

// The same signed PUT through libcurl's easy interface, blocking.
void BM_LibcurlPut20MB(benchmark::State &state)
{
    UpYunUploader signer(endpoint);
    CURL *easy = curl_easy_init();
    const QByteArray connectTo = QStringLiteral("v0.api.upyun.com:80:127.0.0.1:%1").arg(server->port()).toUtf8();
    curl_slist *connect = curl_slist_append(nullptr, connectTo.constData());
    for (auto _ : state) {
        const auto request
            = signer.makeUpYunRequest(*host(), UpYunRequestType::upload, QStringLiteral("bench.png"), image().size());
        curl_slist *headers = curl_slist_append(nullptr, "Expect:");
        for (const auto &[name, value] : request.headers)
            headers = curl_slist_append(headers, (name + QStringLiteral(": ") + value).toUtf8().constData());
        Body body {image().constData(), size_t(image().size())};
        const QByteArray url = request.url.toUtf8();
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.constData());
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect);
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(body.size));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &readBody);
        curl_easy_setopt(easy, CURLOPT_READDATA, &body);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &dropBody);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        long status = 0;
        if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK
            || status != 200)
            state.SkipWithError("libcurl upload failed");
        curl_slist_free_all(headers);
    }
    curl_slist_free_all(connect);
    curl_easy_cleanup(easy);
    state.SetBytesProcessed(state.iterations() * image().size());
}
BENCHMARK(BM_LibcurlPut20MB)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(10)
    ->ComputeStatistics("min", fastest);

// The same signed PUT by the curl program reading the file (its start included).
void BM_CurlProgramPut20MB(benchmark::State &state)
{
    QTemporaryFile file;
    if (!file.open() || file.write(image()) != image().size() || !file.flush()) {
        state.SkipWithError("cannot write the image file");
        return;
    }
    UpYunUploader signer(endpoint);
    for (auto _ : state) {
        const auto request
            = signer.makeUpYunRequest(*host(), UpYunRequestType::upload, QStringLiteral("bench.png"), image().size());
        QStringList arguments {QStringLiteral("-sS"),
                               QStringLiteral("-o"),
                               QStringLiteral("/dev/null"),
                               QStringLiteral("-w"),
                               QStringLiteral("%{http_code}"),
                               QStringLiteral("-X"),
                               QStringLiteral("PUT"),
                               QStringLiteral("--connect-to"),
                               QStringLiteral("v0.api.upyun.com:80:127.0.0.1:%1").arg(server->port()),
                               QStringLiteral("-H"),
                               QStringLiteral("Expect:"),
                               QStringLiteral("--data-binary"),
                               QStringLiteral("@") + file.fileName()};
        for (const auto &[name, value] : request.headers)
            arguments << QStringLiteral("-H") << name + QStringLiteral(": ") + value;
        // --data-binary adds a form content type; the signed request has none.
        arguments << QStringLiteral("-H") << QStringLiteral("Content-Type:") << request.url;
        QProcess curl;
        curl.start(QStringLiteral("curl"), arguments);
        if (!curl.waitForFinished(60000) || curl.exitCode() != 0 || curl.readAllStandardOutput() != "200")
            state.SkipWithError("curl upload failed");
    }
    state.SetBytesProcessed(state.iterations() * image().size());
}
BENCHMARK(BM_CurlProgramPut20MB)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(10)
    ->ComputeStatistics("min", fastest);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    test::LoopbackServer upyun(QStringLiteral("upyun_server.py"),
                               {QStringLiteral("--operator"), QStringLiteral("op:secret:pics"),
                                QStringLiteral("--bucket"), QStringLiteral("pics"), QStringLiteral("--discard")});
    if (!upyun.start())
        return 1;
    server = &upyun;
    HttpClient::setTestHooks({{QStringLiteral("v0.api.upyun.com:80:127.0.0.1:%1").arg(upyun.port())}, {}});
    image(); // made before any timing
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
