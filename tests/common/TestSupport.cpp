#include "TestSupport.h"

#include <QDir>

namespace lumo::test {

QString testHome()
{
    QString home = qEnvironmentVariable("LUMO_TEST_HOME");
    if (home.isEmpty())
        home = QDir::tempPath() + QStringLiteral("/lumo-test");
    QDir().mkpath(home);
    return home;
}

} // namespace lumo::test
