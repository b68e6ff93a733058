#include "app/status/GlobalShortcutBinder.h"

#include "model/settings/ShortcutKeyMap.h"
#include "platform/KeyedArchiver.h"
#include "platform/UserDefaults.h"

#include <QGuiApplication>
#include <QHash>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace lumo {

namespace {

// The X11 keysym of a Qt key (Latin-1 keys are their lower-case code point).
std::optional<quint32> keysymOf(Qt::Key key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return quint32('a' + (key - Qt::Key_A));
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde)
        return quint32(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return quint32(0xffbe + (key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Return:
        return 0xff0d;
    case Qt::Key_Tab:
        return 0xff09;
    case Qt::Key_Escape:
        return 0xff1b;
    case Qt::Key_Backspace:
        return 0xff08;
    case Qt::Key_Delete:
        return 0xffff;
    case Qt::Key_Home:
        return 0xff50;
    case Qt::Key_Left:
        return 0xff51;
    case Qt::Key_Up:
        return 0xff52;
    case Qt::Key_Right:
        return 0xff53;
    case Qt::Key_Down:
        return 0xff54;
    case Qt::Key_PageUp:
        return 0xff55;
    case Qt::Key_PageDown:
        return 0xff56;
    case Qt::Key_End:
        return 0xff57;
    default:
        return std::nullopt;
    }
}

constexpr quint32 numLockKeysym = 0xff7f;

template<typename T> using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

} // namespace

struct GlobalShortcutBinder::Binding
{
    std::function<void()> action;
    X11Key key;
    QList<xcb_keycode_t> keycodes; // grabbed
    bool failureShown = false;
};

struct GlobalShortcutBinder::Impl
{
    xcb_connection_t *connection = nullptr;
    xcb_window_t root = 0;
    xcb_key_symbols_t *symbols = nullptr;
    quint16 numLockMask = XCB_MOD_MASK_2;
    QHash<QString, Binding> bindings;
    std::function<void(bool, const QString &)> grabState;
    bool filterInstalled = false;

    ~Impl()
    {
        if (symbols)
            xcb_key_symbols_free(symbols);
    }

    bool connect()
    {
        if (connection)
            return true;
        auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
        if (!app)
            return false;
        auto *x11 = app->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->connection())
            return false;
        connection = x11->connection();
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        symbols = xcb_key_symbols_alloc(connection);
        findNumLock();
        return true;
    }

    // NumLock is a modifier bit that the keyboard map assigns; Mod2 nearly always.
    void findNumLock()
    {
        XcbReply<xcb_keycode_t> numLock(xcb_key_symbols_get_keycode(symbols, numLockKeysym), &std::free);
        if (!numLock)
            return;
        const auto cookie = xcb_get_modifier_mapping(connection);
        XcbReply<xcb_get_modifier_mapping_reply_t> reply(xcb_get_modifier_mapping_reply(connection, cookie, nullptr),
                                                         &std::free);
        if (!reply)
            return;
        const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(reply.get());
        const int perModifier = reply->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8; ++modifier)
            for (int i = 0; i < perModifier; ++i)
                for (const xcb_keycode_t *code = numLock.get(); *code != XCB_NO_SYMBOL; ++code)
                    if (codes[modifier * perModifier + i] == *code) {
                        numLockMask = quint16(1 << modifier);
                        return;
                    }
    }

    std::array<quint16, 4> lockCombinations() const
    {
        return {0, quint16(XCB_MOD_MASK_LOCK), numLockMask, quint16(XCB_MOD_MASK_LOCK | numLockMask)};
    }

    // False when another client holds the key in any of its lock combinations.
    bool grab(Binding &binding)
    {
        XcbReply<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(symbols, binding.key.keysym), &std::free);
        if (!codes)
            return false;
        bool ok = true;
        for (const xcb_keycode_t *code = codes.get(); *code != XCB_NO_SYMBOL; ++code) {
            QList<xcb_void_cookie_t> cookies;
            for (quint16 locks : lockCombinations())
                cookies << xcb_grab_key_checked(connection, 1, root, quint16(binding.key.modifiers | locks), *code,
                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            for (const xcb_void_cookie_t &cookie : std::as_const(cookies))
                if (xcb_generic_error_t *error = xcb_request_check(connection, cookie)) {
                    ok = false;
                    std::free(error);
                }
            binding.keycodes << *code;
        }
        return ok && !binding.keycodes.isEmpty();
    }

    void ungrab(Binding &binding)
    {
        for (xcb_keycode_t code : std::as_const(binding.keycodes))
            for (quint16 locks : lockCombinations())
                xcb_ungrab_key(connection, code, root, quint16(binding.key.modifiers | locks));
        binding.keycodes.clear();
        xcb_flush(connection);
    }
};

GlobalShortcutBinder::GlobalShortcutBinder()
    : d(new Impl)
{
}

GlobalShortcutBinder::~GlobalShortcutBinder()
{
    if (d->connection)
        for (Binding &binding : d->bindings)
            d->ungrab(binding);
    delete d;
}

GlobalShortcutBinder &GlobalShortcutBinder::shared()
{
    static GlobalShortcutBinder *binder = new GlobalShortcutBinder; // lives for the whole run
    return *binder;
}

std::optional<Shortcut> GlobalShortcutBinder::storedShortcut(const QString &key)
{
    const auto data = UserDefaults::standard().data(key);
    if (!data)
        return std::nullopt;
    const auto object = KeyedUnarchiver::unarchiveObject<Shortcut>(*data);
    if (!object)
        return std::nullopt;
    return *object;
}

std::optional<GlobalShortcutBinder::X11Key> GlobalShortcutBinder::x11Key(const Shortcut &shortcut)
{
    const auto combination = ShortcutKeyMap::keyCombination(shortcut);
    if (!combination)
        return std::nullopt;
    const auto keysym = keysymOf(combination->key());
    if (!keysym)
        return std::nullopt;
    X11Key key;
    key.keysym = *keysym;
    const Qt::KeyboardModifiers modifiers = combination->keyboardModifiers();
    if (modifiers & Qt::ShiftModifier)
        key.modifiers |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        key.modifiers |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier)
        key.modifiers |= XCB_MOD_MASK_1;
    if (modifiers & Qt::MetaModifier)
        key.modifiers |= XCB_MOD_MASK_4;
    return key;
}

QString GlobalShortcutBinder::shortcutText(const Shortcut &shortcut)
{
    const QString text = ShortcutKeyMap::text(shortcut);
    return text.isEmpty() ? QString::number(shortcut.keyCode) : text;
}

void GlobalShortcutBinder::setGrabStateHandler(std::function<void(bool, const QString &)> handler)
{
    d->grabState = std::move(handler);
}

bool GlobalShortcutBinder::isBound(const QString &key) const
{
    const auto it = d->bindings.constFind(key);
    return it != d->bindings.cend() && !it->keycodes.isEmpty();
}

void GlobalShortcutBinder::bindShortcut(const QString &key, std::function<void()> action)
{
    breakBinding(key);
    Binding binding;
    binding.action = std::move(action);
    d->bindings.insert(key, std::move(binding));
    rebind(key);
}

void GlobalShortcutBinder::breakBinding(const QString &key)
{
    const auto it = d->bindings.find(key);
    if (it == d->bindings.end())
        return;
    if (d->connection)
        d->ungrab(*it);
    d->bindings.erase(it);
}

void GlobalShortcutBinder::rebind(const QString &key)
{
    const auto it = d->bindings.find(key);
    if (it == d->bindings.end())
        return;
    Binding &binding = *it;
    if (d->connection)
        d->ungrab(binding);
    const auto shortcut = storedShortcut(key);
    if (!shortcut)
        return; // nothing stored: nothing bound
    const auto x11 = x11Key(*shortcut);
    if (!x11) {
        qWarning("The upload shortcut (key code %u) has no key on this desktop.", shortcut->keyCode);
        return;
    }
    if (!d->connect())
        return; // no X11 display: the desktop's own shortcut can run `lumo --upload-pending`
    if (!d->filterInstalled) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        d->filterInstalled = true;
    }
    binding.key = *x11;
    const bool ok = d->grab(binding);
    xcb_flush(d->connection);
    const QString text = shortcutText(*shortcut);
    if (!ok) {
        d->ungrab(binding);
        if (!binding.failureShown) {
            binding.failureShown = true;
            qWarning("The shortcut %s could not be bound: another program holds it.", qPrintable(text));
        }
    }
    if (d->grabState)
        d->grabState(ok, text);
}

bool GlobalShortcutBinder::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & ~0x80) != XCB_KEY_PRESS)
        return false;
    const auto *press = static_cast<const xcb_key_press_event_t *>(message);
    if (press->event != d->root)
        return false;
    const quint16 relevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
    for (const Binding &binding : std::as_const(d->bindings))
        if (binding.keycodes.contains(press->detail) && (press->state & relevant) == binding.key.modifiers) {
            const auto action = binding.action;
            if (action)
                action();
            return true;
        }
    return false;
}

} // namespace lumo
