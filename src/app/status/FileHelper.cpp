#include "app/status/FileHelper.h"

#include <QFile>

namespace lumo {

std::optional<QString> FileHelper::read() const
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("read(): Failed to load file %s with error: %s", qPrintable(filePath), qPrintable(file.errorString()));
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        qWarning("read(): Failed to load file %s with error: %s", qPrintable(filePath), qPrintable(file.errorString()));
        return std::nullopt;
    }
    return QString::fromUtf8(bytes);
}

} // namespace lumo
