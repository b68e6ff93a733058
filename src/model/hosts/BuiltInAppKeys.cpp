#include "model/hosts/BuiltInAppKeys.h"

#include "model/settings/ServiceSettings.h"

#include <QRandomGenerator>
#include <QRegularExpression>

namespace lumo::builtInAppKeys {

QList<AppKey> table(const QString &setting)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    QList<AppKey> entries;
    const QStringList items = settings::value(setting).split(separators, Qt::SkipEmptyParts);
    for (const QString &item : items) {
        const qsizetype colon = item.indexOf(QLatin1Char(':'));
        if (colon <= 0 || colon == item.size() - 1)
            continue;
        entries.append({item.left(colon), item.mid(colon + 1)});
    }
    return entries;
}

AppKey randomEntry(const QString &setting)
{
    const QList<AppKey> entries = table(setting);
    if (entries.isEmpty())
        return {};
    return entries.at(QRandomGenerator::global()->bounded(entries.size()));
}

AppKey firstEntry(const QString &setting)
{
    const QList<AppKey> entries = table(setting);
    return entries.isEmpty() ? AppKey() : entries.first();
}

} // namespace lumo::builtInAppKeys
