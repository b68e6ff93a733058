#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumo {

// What one start of the program asks for. Every "lumo://" link and every
// "Open With" starts a new process; the process that does not become the
// running copy hands its request to the one that is.
struct LaunchRequest
{
    enum class Kind {
        Activate, // no arguments: bring the program forward
        Url, // a link of the program's scheme, as written
        Files, // "--upload FILE...": absolute paths, the Services request
        UploadPending, // "--upload-pending": the upload shortcut's action
    };

    Kind kind = Kind::Activate;
    QStringList values;

    bool operator==(const LaunchRequest &) const = default;

    // Reads the command line (without the program name). Relative paths are
    // made absolute against workingDirectory here, since the running copy has
    // another one; "file:" URLs (as some file managers pass them) become paths.
    // None, with *error set, for a command line the program does not take.
    static std::optional<LaunchRequest> fromArguments(const QStringList &arguments, const QString &workingDirectory,
                                                      QString *error);

    // The form in which a request crosses the local socket, and back. decode
    // gives none for bytes that are not one whole request.
    QByteArray encode() const;
    static std::optional<LaunchRequest> decode(const QByteArray &bytes);

    // The usage text of --help and of a refused command line.
    static QString usage();
};

} // namespace lumo
