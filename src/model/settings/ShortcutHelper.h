#pragma once

#include "platform/KeyedArchiver.h"

#include <QString>

#include <memory>

namespace lumo {

class UserDefaults;

// The user-defaults key of the upload shortcut: the general pane's recorder,
// the status menu's binding and the data migration all use it.
inline const QString uploadPendingShortcutKey = QStringLiteral("UploadPendingShortcut");

// A global shortcut as the recorder stores it: a virtual key code and modifier
// flags in the values of the desktop the settings come from (key code 32 is
// the U key; flags 0x20000 Shift, 0x40000 Control, 0x80000 Option, 0x100000
// Command). Keeping those values means settings carried over stay readable.
//
// On X11 the binding maps them thus: Command → Super (Mod4), Shift → Shift,
// Control → Control, Option → Alt (Mod1), and key code 32 → the keysym "u".
// The default, Command-Shift-U, so binds Super+Shift+U: Control+Shift+U would
// take the Unicode-entry key of GTK and IBus away from every other program.
class Shortcut : public Archivable
{
public:
    static constexpr quint32 ShiftFlag = 0x20000;
    static constexpr quint32 ControlFlag = 0x40000;
    static constexpr quint32 OptionFlag = 0x80000;
    static constexpr quint32 CommandFlag = 0x100000;

    Shortcut(quint32 keyCode, quint32 modifierFlags)
        : keyCode(keyCode)
        , modifierFlags(modifierFlags)
    {
    }

    quint32 keyCode;
    quint32 modifierFlags;

    QString archiveClassName() const override { return QStringLiteral("Shortcut"); }
    void encode(KeyedArchiver &coder) const override;
    // Refuses an archive without both numbers, or with values out of range.
    static ArchivablePtr decode(KeyedUnarchiver &coder);
};

class ShortcutHelper
{
public:
    // The one instance of the program.
    static const ShortcutHelper &shared();

    const quint32 KeyCodeU = 32;

    // Stores the shortcut's keyed archive as the key's value (a stored value,
    // replacing what the user recorded); removes the value when it cannot be
    // archived.
    static void registerDefaultShortcut(const QString &key, const Shortcut &shortcut);
    // The same, in the given user defaults rather than the standard ones.
    static void registerDefaultShortcut(UserDefaults &defaults, const QString &key, const Shortcut &shortcut);
};

} // namespace lumo
