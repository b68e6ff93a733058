#include "model/settings/ShortcutKeyMap.h"

#include "platform/KeyedArchiver.h"
#include "platform/UserDefaults.h"

#include <QKeySequence>

#include <array>
#include <utility>

namespace lumo {

namespace {

struct KeyEntry
{
    quint32 keyCode;
    Qt::Key key;
};

// Virtual key codes of the ANSI layout (the values a stored shortcut carries).
constexpr std::array<KeyEntry, 82> keyTable {{
    {0x00, Qt::Key_A},      {0x01, Qt::Key_S},         {0x02, Qt::Key_D},
    {0x03, Qt::Key_F},      {0x04, Qt::Key_H},         {0x05, Qt::Key_G},
    {0x06, Qt::Key_Z},      {0x07, Qt::Key_X},         {0x08, Qt::Key_C},
    {0x09, Qt::Key_V},      {0x0B, Qt::Key_B},         {0x0C, Qt::Key_Q},
    {0x0D, Qt::Key_W},      {0x0E, Qt::Key_E},         {0x0F, Qt::Key_R},
    {0x10, Qt::Key_Y},      {0x11, Qt::Key_T},         {0x12, Qt::Key_1},
    {0x13, Qt::Key_2},      {0x14, Qt::Key_3},         {0x15, Qt::Key_4},
    {0x16, Qt::Key_6},      {0x17, Qt::Key_5},         {0x18, Qt::Key_Equal},
    {0x19, Qt::Key_9},      {0x1A, Qt::Key_7},         {0x1B, Qt::Key_Minus},
    {0x1C, Qt::Key_8},      {0x1D, Qt::Key_0},         {0x1E, Qt::Key_BracketRight},
    {0x1F, Qt::Key_O},      {0x20, Qt::Key_U},         {0x21, Qt::Key_BracketLeft},
    {0x22, Qt::Key_I},      {0x23, Qt::Key_P},         {0x24, Qt::Key_Return},
    {0x25, Qt::Key_L},      {0x26, Qt::Key_J},         {0x27, Qt::Key_Apostrophe},
    {0x28, Qt::Key_K},      {0x29, Qt::Key_Semicolon}, {0x2A, Qt::Key_Backslash},
    {0x2B, Qt::Key_Comma},  {0x2C, Qt::Key_Slash},     {0x2D, Qt::Key_N},
    {0x2E, Qt::Key_M},      {0x2F, Qt::Key_Period},    {0x30, Qt::Key_Tab},
    {0x31, Qt::Key_Space},  {0x32, Qt::Key_QuoteLeft}, {0x33, Qt::Key_Backspace},
    {0x35, Qt::Key_Escape}, {0x40, Qt::Key_F17},       {0x4F, Qt::Key_F18},
    {0x50, Qt::Key_F19},    {0x5A, Qt::Key_F20},       {0x60, Qt::Key_F5},
    {0x61, Qt::Key_F6},     {0x62, Qt::Key_F7},        {0x63, Qt::Key_F3},
    {0x64, Qt::Key_F8},     {0x65, Qt::Key_F9},        {0x67, Qt::Key_F11},
    {0x69, Qt::Key_F13},    {0x6A, Qt::Key_F16},       {0x6B, Qt::Key_F14},
    {0x6D, Qt::Key_F10},    {0x6F, Qt::Key_F12},       {0x71, Qt::Key_F15},
    {0x72, Qt::Key_Help},   {0x73, Qt::Key_Home},      {0x74, Qt::Key_PageUp},
    {0x75, Qt::Key_Delete}, {0x76, Qt::Key_F4},        {0x77, Qt::Key_End},
    {0x78, Qt::Key_F2},     {0x79, Qt::Key_PageDown},  {0x7A, Qt::Key_F1},
    {0x7B, Qt::Key_Left},   {0x7C, Qt::Key_Right},     {0x7D, Qt::Key_Down},
    {0x7E, Qt::Key_Up},
}};

// Stored flag and Qt modifier: Command is the Super key, Option is Alt.
constexpr std::array<std::pair<quint32, Qt::KeyboardModifier>, 4> modifierTable {{
    {Shortcut::ShiftFlag, Qt::ShiftModifier},
    {Shortcut::ControlFlag, Qt::ControlModifier},
    {Shortcut::OptionFlag, Qt::AltModifier},
    {Shortcut::CommandFlag, Qt::MetaModifier},
}};

constexpr quint32 allFlags = Shortcut::ShiftFlag | Shortcut::ControlFlag | Shortcut::OptionFlag | Shortcut::CommandFlag;

bool isFunctionKey(Qt::Key key)
{
    return key >= Qt::Key_F1 && key <= Qt::Key_F35;
}

} // namespace

std::optional<QKeyCombination> ShortcutKeyMap::keyCombination(const Shortcut &shortcut)
{
    // Device-dependent bits below the modifier flags are ignored, as the
    // recorder that wrote them ignores them; unknown modifiers are refused.
    const quint32 flags = shortcut.modifierFlags & ~quint32(0xFFFF);
    if (flags & ~allFlags)
        return std::nullopt;
    Qt::KeyboardModifiers modifiers;
    for (const auto &[flag, modifier] : modifierTable) {
        if (flags & flag)
            modifiers |= modifier;
    }
    for (const KeyEntry &entry : keyTable) {
        if (entry.keyCode == shortcut.keyCode)
            return QKeyCombination(modifiers, entry.key);
    }
    return std::nullopt;
}

std::optional<Shortcut> ShortcutKeyMap::shortcut(QKeyCombination combination)
{
    const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
    if (modifiers & ~(Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return std::nullopt;
    quint32 flags = 0;
    for (const auto &[flag, modifier] : modifierTable) {
        if (modifiers & modifier)
            flags |= flag;
    }
    for (const KeyEntry &entry : keyTable) {
        if (entry.key == combination.key())
            return Shortcut(entry.keyCode, flags);
    }
    return std::nullopt;
}

bool ShortcutKeyMap::isUsableAsGlobalShortcut(QKeyCombination combination)
{
    if (!shortcut(combination))
        return false;
    if (isFunctionKey(combination.key()))
        return true;
    return bool(combination.keyboardModifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

QString ShortcutKeyMap::text(const Shortcut &shortcut)
{
    const auto combination = keyCombination(shortcut);
    if (!combination)
        return {};
    return QKeySequence(*combination).toString(QKeySequence::PortableText);
}

std::shared_ptr<Shortcut> ShortcutKeyMap::storedShortcut(UserDefaults &defaults, const QString &key)
{
    const auto data = defaults.data(key);
    if (!data)
        return nullptr;
    return KeyedUnarchiver::unarchiveObject<Shortcut>(*data);
}

} // namespace lumo
