#include "TestSupport.h"

#include <QDir>
#include <QFile>

namespace lumo::test {

QString testHome()
{
    QString home = qEnvironmentVariable("LUMO_TEST_HOME");
    if (home.isEmpty())
        home = QDir::tempPath() + QStringLiteral("/lumo-test");
    QDir().mkpath(home);
    return home;
}

QString usePrivateRuntimeDirectory()
{
    const QString dir = testHome() + QStringLiteral("/runtime");
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir));
    return dir;
}

QString clientProgram(const QString &name)
{
    return QStringLiteral(LUMO_TEST_CLIENTS_DIR "/") + name;
}

} // namespace lumo::test
