#include "ImageFixtures.h"
#include "model/items/ImageEncoding.h"
#include "model/items/ImageHelper.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

using namespace lumo;

namespace {

// 6000 × 4000: a 24-megapixel photograph.
const QImage &photo()
{
    static const QImage image = test::gradientPicture(6000, 4000);
    return image;
}

ImageHelperPtr itemWith(const QByteArray &bytes)
{
    auto item = std::make_shared<ImageHelper>();
    item->imageType = ImageType::Pasteboard;
    item->imageData = bytes;
    item->setTitle(QStringLiteral("photo.bmp"));
    return item;
}

void BM_DetectMimeType(benchmark::State &state)
{
    const QByteArray jpeg = test::encodedImage(test::gradientPicture(64, 64), "jpeg");
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageHelper::detectMimeType(jpeg));
}
BENCHMARK(BM_DetectMimeType);

void BM_FormatTitle(benchmark::State &state)
{
    const QString title = QStringLiteral("Screenshot 2016-06-16 at 12:34:56 (copy) [draft]?.png");
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageHelper::formatTitle(title));
}
BENCHMARK(BM_FormatTitle);

// A host that does not take BMP: decode the 24-megapixel BMP and write JPEG.
void BM_ReencodeForUpload24MP(benchmark::State &state)
{
    const auto item = itemWith(test::encodedImage(photo(), "bmp"));
    const QList<MimeType> accepted {MimeType::JPG, MimeType::PNG, MimeType::GIF};
    for (auto _ : state) {
        auto data = item->getUploadData(accepted);
        if (!data || !data->reencoded)
            state.SkipWithError("no JPEG bytes");
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_ReencodeForUpload24MP)->Unit(benchmark::kMillisecond);

// Encoding alone, from a decoded 24-megapixel image.
void BM_EncodeJpeg24MP(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(imageDataOf(photo(), BitmapFileType::JPEG));
}
BENCHMARK(BM_EncodeJpeg24MP)->Unit(benchmark::kMillisecond);

// Bytes of an accepted type go out as the item's own buffer: no copy at all.
void BM_UploadDataUnchanged24MP(benchmark::State &state)
{
    const QByteArray jpeg = *imageDataOf(photo(), BitmapFileType::JPEG);
    const auto item = itemWith(jpeg);
    for (auto _ : state) {
        auto data = item->getUploadData({MimeType::JPG});
        if (!data || data->data.constData() != jpeg.constData())
            state.SkipWithError("the bytes were copied");
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_UploadDataUnchanged24MP);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv); // image plug-ins are found through the application
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
