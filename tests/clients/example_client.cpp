// A client program as a third party would write one: it links only the
// client framework and uploads through Lumo's shared pasteboard.
//
//   example_client version [timeout-ms]
//   example_client upload <image file> [host id|-] [request identifier|-] [timeout-ms]
//
// Prints one line: "version <n>", "url <link>", "error <code> <text>", or
// "timeout"; exits 0 on an answer, 2 without one, 1 on bad usage.
#include "clientkit/LumoUploaderClient.h"

#include <QCoreApplication>
#include <QTextStream>

#include <chrono>

using namespace lumo;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QTextStream out(stdout);
    QTextStream err(stderr);
    auto argument
        = [&](int index) { return index < args.size() && args[index] != QLatin1String("-") ? args[index] : QString(); };
    auto timeoutAt = [&](int index) {
        const int ms = argument(index).toInt();
        return std::chrono::milliseconds(ms > 0 ? ms : 30000);
    };

    LumoUploaderClient client;
    if (args.value(0) == QLatin1String("version")) {
        const auto version = client.queryVersionAndWait(timeoutAt(1));
        if (!version) {
            out << "timeout\n";
            return 2;
        }
        out << "version " << *version << "\n";
        return 0;
    }
    if (args.value(0) == QLatin1String("upload") && args.size() >= 2) {
        auto request = LumoImage::fromFile(args[1]);
        if (!request) {
            err << "cannot read " << args[1] << "\n";
            return 1;
        }
        if (!argument(2).isEmpty())
            request->imageHostId = argument(2);
        if (!argument(3).isEmpty())
            request->identifier = argument(3);
        const auto result = client.uploadAndWait(*request, timeoutAt(4));
        if (!result) {
            out << "timeout\n";
            return 2;
        }
        if (result->url)
            out << "url " << *result->url << "\n";
        else
            out << "error " << result->error.value_or(LumoUploadError::FailedToUpload).code() << " "
                << result->error.value_or(LumoUploadError::FailedToUpload).localizedDescription() << "\n";
        return 0;
    }
    err << "usage: example_client version [timeout-ms] | upload <file> [host-id] [identifier] [timeout-ms]\n";
    return 1;
}
