#include "app/LaunchRequest.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QIODevice>
#include <QUrl>

namespace lumo {

namespace {

// Bumped whenever the encoding changes, so that a copy of another version
// refuses the bytes instead of misreading them.
constexpr quint32 encodingVersion = 1;
// More files than any "Open With" hands over; a bound for what a peer sends.
constexpr qsizetype maxValues = 4096;

QString absoluteFilePath(const QString &argument, const QString &workingDirectory)
{
    QString path = argument;
    if (argument.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QUrl url(argument);
        if (!url.isLocalFile())
            return {};
        path = url.toLocalFile();
    }
    if (path.isEmpty())
        return {};
    return QDir::cleanPath(QDir(workingDirectory).absoluteFilePath(path));
}

} // namespace

std::optional<LaunchRequest> LaunchRequest::fromArguments(const QStringList &arguments, const QString &workingDirectory,
                                                          QString *error)
{
    auto refuse = [error](const QString &text) -> std::optional<LaunchRequest> {
        if (error)
            *error = text;
        return std::nullopt;
    };

    if (arguments.isEmpty())
        return LaunchRequest {};

    const QString &first = arguments.first();
    if (first == QLatin1String("--upload-pending")) {
        if (arguments.size() > 1)
            return refuse(QStringLiteral("--upload-pending takes no further arguments"));
        return LaunchRequest {Kind::UploadPending, {}};
    }
    if (first == QLatin1String("--upload")) {
        LaunchRequest request {Kind::Files, {}};
        bool optionsEnded = false;
        for (qsizetype i = 1; i < arguments.size(); ++i) {
            const QString &argument = arguments.at(i);
            if (!optionsEnded && argument == QLatin1String("--")) {
                optionsEnded = true;
                continue;
            }
            const QString path = absoluteFilePath(argument, workingDirectory);
            if (path.isEmpty())
                return refuse(QStringLiteral("not a local file: %1").arg(argument));
            request.values << path;
        }
        if (request.values.isEmpty())
            return refuse(QStringLiteral("--upload needs at least one file"));
        if (request.values.size() > maxValues)
            return refuse(QStringLiteral("too many files at once"));
        return request;
    }
    // The desktop entry passes the link alone (Exec=lumo %u); its scheme is
    // matched without regard to case, as URL schemes are.
    if (arguments.size() == 1 && first.startsWith(QLatin1String("lumo:"), Qt::CaseInsensitive))
        return LaunchRequest {Kind::Url, {first}};
    return refuse(QStringLiteral("unknown arguments: %1").arg(arguments.join(QLatin1Char(' '))));
}

QByteArray LaunchRequest::encode() const
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_6_4);
    stream << encodingVersion << quint32(kind) << values;
    return bytes;
}

std::optional<LaunchRequest> LaunchRequest::decode(const QByteArray &bytes)
{
    QDataStream stream(bytes);
    stream.setVersion(QDataStream::Qt_6_4);
    quint32 version = 0;
    quint32 kind = 0;
    stream >> version >> kind;
    if (stream.status() != QDataStream::Ok || version != encodingVersion || kind > quint32(Kind::UploadPending))
        return std::nullopt;
    QStringList values;
    stream >> values;
    if (stream.status() != QDataStream::Ok || !stream.atEnd() || values.size() > maxValues)
        return std::nullopt;
    return LaunchRequest {Kind(kind), values};
}

QString LaunchRequest::usage()
{
    return QStringLiteral("Usage: lumo [lumo://URL | --upload FILE... | --upload-pending]\n"
                          "Starts Lumo, or hands the request to the copy that is already running.\n");
}

} // namespace lumo
