#include "model/settings/ShortcutHelper.h"

#include "platform/UserDefaults.h"

#include <limits>

namespace lumo {

namespace {
const QString KeyCodeKey = QStringLiteral("keyCode");
const QString ModifierFlagsKey = QStringLiteral("modifierFlags");
} // namespace

void Shortcut::encode(KeyedArchiver &coder) const
{
    coder.encodeInt64(KeyCodeKey, keyCode);
    coder.encodeInt64(ModifierFlagsKey, modifierFlags);
}

ArchivablePtr Shortcut::decode(KeyedUnarchiver &coder)
{
    const auto keyCode = coder.decodeInt64(KeyCodeKey);
    const auto flags = coder.decodeInt64(ModifierFlagsKey);
    constexpr qint64 max = std::numeric_limits<quint32>::max();
    if (!keyCode || !flags || *keyCode < 0 || *keyCode > max || *flags < 0 || *flags > max)
        return nullptr;
    return std::make_shared<Shortcut>(quint32(*keyCode), quint32(*flags));
}

const ShortcutHelper &ShortcutHelper::shared()
{
    static const ShortcutHelper *helper = new ShortcutHelper; // never released
    return *helper;
}

void ShortcutHelper::registerDefaultShortcut(const QString &key, const Shortcut &shortcut)
{
    registerDefaultShortcut(UserDefaults::standard(), key, shortcut);
}

void ShortcutHelper::registerDefaultShortcut(UserDefaults &defaults, const QString &key, const Shortcut &shortcut)
{
    // The archiver takes shared objects; this copy lives only for the call.
    const auto archive = KeyedArchiver::archivedData(archiveValue(std::make_shared<Shortcut>(shortcut)));
    if (archive)
        defaults.set(key, *archive);
    else
        defaults.remove(key);
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(Shortcut, QStringList {}, &lumo::Shortcut::decode)
