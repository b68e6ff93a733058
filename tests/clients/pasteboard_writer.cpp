// Commits to a named pasteboard as fast as it can, so tests can race two
// processes against each other.
//
//   pasteboard_writer <pasteboard name> <count> <tag>
//
// Commit i holds one item of type "test/<tag>" with the bytes "<tag>:<i>".
// Prints the change counts it got, one per line.
#include "platform/FileNamedPasteboard.h"

#include <QCoreApplication>
#include <QTextStream>

using namespace lumo;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() != 3)
        return 1;
    FileNamedPasteboard store(args[0]);
    const int count = args[1].toInt();
    const QString tag = args[2];
    QTextStream out(stdout);
    for (int i = 0; i < count; ++i) {
        const qint64 change
            = store.commit({{QStringLiteral("test/") + tag, (tag + QLatin1Char(':') + QString::number(i)).toUtf8()}});
        if (change == 0)
            return 3;
        out << change << "\n";
    }
    return 0;
}
