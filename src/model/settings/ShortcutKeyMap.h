#pragma once

#include "model/settings/ShortcutHelper.h"

#include <QKeyCombination>
#include <QString>

#include <memory>
#include <optional>

namespace lumo {

class UserDefaults;

// Translates between the stored form of a global shortcut (key codes and
// modifier flags of the desktop the settings format comes from, see Shortcut)
// and Qt's key combinations, which the recorder produces and the key grab
// turns into X keysyms. Keys are named by their unshifted US-layout symbol,
// as the stored key codes are positions on that layout.
class ShortcutKeyMap
{
public:
    // The combination a stored shortcut stands for; none for a key code that
    // has no key here or for flags outside the four modifiers.
    static std::optional<QKeyCombination> keyCombination(const Shortcut &shortcut);
    // The stored form of a recorded combination; none for a key that cannot
    // be stored (a shifted symbol, a keypad key, a modifier alone).
    static std::optional<Shortcut> shortcut(QKeyCombination combination);

    // A global shortcut must not take a key away from typing: it needs
    // Control, Option (Alt) or Command (Super), except on a function key.
    static bool isUsableAsGlobalShortcut(QKeyCombination combination);

    // The shortcut as the desktop writes it ("Shift+Meta+U"); empty for none.
    static QString text(const Shortcut &shortcut);

    // The shortcut stored under the key, none when nothing readable is there.
    static std::shared_ptr<Shortcut> storedShortcut(UserDefaults &defaults, const QString &key);
};

} // namespace lumo
