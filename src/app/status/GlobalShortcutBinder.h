#pragma once

#include "model/settings/ShortcutHelper.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace lumo {

// Binds the shortcut stored under a user-defaults key to an action, as a
// passive key grab on the X11 root window (one grab per NumLock / CapsLock
// combination, so the locks do not disable it). Where no X11 connection exists
// (Wayland, tests offscreen) nothing is grabbed; `lumo --upload-pending` does
// the same through the running copy there.
//
// A grab that another client holds fails: the failure is logged once per
// shortcut, and the state handler hears of every grab's outcome, so the
// program can show the problem while it lasts. Main thread only.
class GlobalShortcutBinder : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT
public:
    GlobalShortcutBinder();
    ~GlobalShortcutBinder() override;

    static GlobalShortcutBinder &shared();

    // Grabs the shortcut stored under key (none stored: nothing is bound) and
    // calls action on each press. A new bind of the same key replaces the old.
    void bindShortcut(const QString &key, std::function<void()> action);
    // Releases the grab of key.
    void breakBinding(const QString &key);
    // Reads the key's stored shortcut again (the general pane records a new one).
    void rebind(const QString &key);

    bool isBound(const QString &key) const;
    // The shortcut that the key holds now, if it can be read.
    static std::optional<Shortcut> storedShortcut(const QString &key);

    // Told after each grab whether it was taken, with the shortcut's text ("Super+Shift+U").
    void setGrabStateHandler(std::function<void(bool grabbed, const QString &shortcutText)> handler);

    // The X11 keysym and modifier mask that a stored shortcut binds; none for
    // a key code without a key on this desktop.
    struct X11Key
    {
        quint32 keysym = 0;
        quint16 modifiers = 0;
    };
    static std::optional<X11Key> x11Key(const Shortcut &shortcut);
    static QString shortcutText(const Shortcut &shortcut);

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    struct Binding;
    struct Impl;
    Impl *d;
};

} // namespace lumo
