#include "model/items/ImageCompression.h"

#include "model/items/ImageEncoding.h"
#include "model/items/ImageIntake.h"
#include "platform/AppConfig.h"
#include "support/GA.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>

#include <atomic>

namespace lumo {

std::optional<CompressionType> compressionType(MimeType type)
{
    // Debian's jpegoptim and pngquant read standard input only when given "-";
    // gifsicle reads it when it is given no file.
    static const CompressionType png {
        QStringLiteral("pngquant"),
        {QStringLiteral("-f"), QStringLiteral("-s"), QStringLiteral("8"), QStringLiteral("-")},
        {0}};
    static const CompressionType jpg {QStringLiteral("jpegoptim"),
                                      {QStringLiteral("--quiet"), QStringLiteral("--max=80"),
                                       QStringLiteral("--strip-all"), QStringLiteral("--stdin"),
                                       QStringLiteral("--stdout"), QStringLiteral("-")},
                                      {0}};
    static const CompressionType gif {
        QStringLiteral("gifsicle"),
        {QStringLiteral("--lossy=43"), QStringLiteral("--no-interlace"), QStringLiteral("-O3"),
         QStringLiteral("--careful"), QStringLiteral("--no-comments"), QStringLiteral("--no-names"),
         QStringLiteral("--same-delay"), QStringLiteral("--same-loopcount"), QStringLiteral("--no-warnings")},
        {0}};
    switch (type) {
    case MimeType::JPG:
        return jpg;
    case MimeType::PNG:
        return png;
    case MimeType::GIF:
        return gif;
    default:
        return std::nullopt;
    }
}

QString rawValue(CompressionResult result)
{
    switch (result) {
    case CompressionResult::NoImageData:
        return QStringLiteral("No image data");
    case CompressionResult::InvalidMimeType:
        return QStringLiteral("Invalid mime type");
    case CompressionResult::NoCompressionTool:
        return QStringLiteral("No compression tool");
    case CompressionResult::CompressionFailed:
        return QStringLiteral("Compression failed");
    case CompressionResult::CompressionSucceeded:
        return QStringLiteral("Compression succeeded");
    }
    return {};
}

std::optional<CompressionResult> compressionResultFromRawValue(const QString &raw)
{
    for (auto result :
         {CompressionResult::NoImageData, CompressionResult::InvalidMimeType, CompressionResult::NoCompressionTool,
          CompressionResult::CompressionFailed, CompressionResult::CompressionSucceeded})
        if (rawValue(result) == raw)
            return result;
    return std::nullopt;
}

namespace compression {

QString helperDirectory()
{
    const QString configured = AppConfig::value(helperDirectoryKey);
    if (!configured.isEmpty())
        return configured;
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../libexec/lumo"));
}

std::optional<QString> findTool(const QString &name)
{
    const QFileInfo own(helperDirectory() + QLatin1Char('/') + name);
    if (own.isFile() && own.isExecutable())
        return own.absoluteFilePath();
    const QString onPath = QStandardPaths::findExecutable(name);
    if (onPath.isEmpty())
        return std::nullopt;
    return onPath;
}

} // namespace compression

namespace {

// The state of one run. `settled` makes sure that exactly one of the ways a
// run can end (finished, failed to start, timed out) reports. `output` is
// only touched on the process's thread, and not at all once the run settled:
// a tool that is still writing when its time is up must not append to bytes
// that the report is reading.
struct CompressionRun
{
    ImageHelperPtr item;
    ImageHelper::CompressionHandler handler;
    MimeType type;
    QString tool;
    QList<int> validStatuses;
    QByteArray output;
    std::atomic_bool settled {false};
};

// Runs on a pool thread: decoding the output of a large image would block
// the caller's event loop for a noticeable time. It gets the output that the
// run had when it settled.
void conclude(const std::shared_ptr<CompressionRun> &run, bool statusOK, const QString &reason, QByteArray output)
{
    QThreadPool::globalInstance()->start([run, statusOK, reason, output = std::move(output)]() mutable {
        QString why = reason;
        bool ok = statusOK;
        if (ok && output.isEmpty()) {
            ok = false;
            why = QStringLiteral("it wrote nothing");
        }
        if (ok && decodeImage(output, intake::qtFormat(run->type)).isNull()) {
            ok = false;
            why = QStringLiteral("its output is no image of the same type");
        }
        if (ok) {
            if (run->item->imageType == ImageType::File) {
                run->item->imageType = ImageType::Pasteboard;
                run->item->imageFilePath.reset();
            }
            run->item->imageData = std::move(output);
            run->handler(CompressionResult::CompressionSucceeded);
            GA::sendEvent(QStringLiteral("compress"), rawValue(run->type), QStringLiteral("succeed"));
        } else {
            run->handler(CompressionResult::CompressionFailed);
            qCritical("Failed to compress. %s: %s", qPrintable(run->tool), qPrintable(why));
            GA::sendEvent(QStringLiteral("compress"), rawValue(run->type), QStringLiteral("failed"));
        }
    });
}

} // namespace

void ImageHelper::compress(CompressionHandler handler)
{
    compress(std::move(handler), compression::defaultTimeLimit);
}

void ImageHelper::compress(CompressionHandler handler, std::chrono::milliseconds timeLimit)
{
    const std::optional<QByteArray> bytes = getImageData();
    if (!bytes || bytes->isEmpty()) {
        handler(CompressionResult::NoImageData);
        return;
    }
    const MimeType type = detectMimeType(*bytes);
    const std::optional<CompressionType> compressor = compressionType(type);
    if (!compressor) {
        handler(CompressionResult::InvalidMimeType);
        return;
    }
    const std::optional<QString> tool = compression::findTool(compressor->compressionTool);
    if (!tool) {
        handler(CompressionResult::NoCompressionTool);
        return;
    }

    auto run = std::make_shared<CompressionRun>();
    run->item = shared_from_this();
    run->handler = std::move(handler);
    run->type = type;
    run->tool = *tool;
    run->validStatuses = compressor->validTerminationStatusArray;

    auto *process = new QProcess;
    auto *timer = new QTimer(process);
    timer->setSingleShot(true);
    process->setProgram(*tool);
    process->setArguments(compressor->arguments);
    process->setStandardErrorFile(QProcess::nullDevice());

    QObject::connect(process, &QProcess::readyReadStandardOutput, process, [process, run] {
        const QByteArray chunk = process->readAllStandardOutput();
        if (!run->settled)
            run->output.append(chunk);
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, run](QProcess::ProcessError error) {
        // Other errors (a crash, a closed pipe) are followed by finished().
        if (error != QProcess::FailedToStart || run->settled.exchange(true))
            return;
        conclude(run, false, QStringLiteral("it could not be started"), {});
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::finished, process,
                     [process, timer, run](int status, QProcess::ExitStatus how) {
                         timer->stop();
                         process->deleteLater();
                         if (run->settled.exchange(true))
                             return; // timed out and killed: already reported
                         run->output.append(process->readAllStandardOutput());
                         const bool statusOK = how == QProcess::NormalExit && run->validStatuses.contains(status);
                         conclude(run, statusOK,
                                  how == QProcess::NormalExit ? QStringLiteral("it exited with status %1").arg(status)
                                                              : QStringLiteral("it crashed"),
                                  std::exchange(run->output, {}));
                     });
    QObject::connect(timer, &QTimer::timeout, process, [process, run] {
        if (run->settled.exchange(true))
            return;
        run->output.clear();
        conclude(run, false, QStringLiteral("it did not finish in time"), {});
        process->kill(); // finished() follows and releases the process
    });

    timer->start(timeLimit);
    process->start(QIODevice::ReadWrite);
    // Written as the pipe takes it; closing the channel after the last byte
    // gives the compressor the end of its input. The write shares the buffer.
    process->write(*bytes);
    process->closeWriteChannel();
}

} // namespace lumo
