#include "preferences/ShortcutRecorderView.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QTimer>

namespace lumo {

namespace {

bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Mode_switch:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_unknown:
        return true;
    default:
        return false;
    }
}

} // namespace

ShortcutRecorderView::ShortcutRecorderView(QWidget *parent)
    : QKeySequenceEdit(parent)
{
    setClearButtonEnabled(true);
    connect(this, &QKeySequenceEdit::keySequenceChanged, this, &ShortcutRecorderView::sequenceChanged);
    connect(this, &QKeySequenceEdit::editingFinished, this, [this] {
        if (const auto recorded = combination())
            Q_EMIT combinationRecorded(*recorded);
    });
}

std::optional<QKeyCombination> ShortcutRecorderView::combination() const
{
    const QKeySequence sequence = keySequence();
    if (sequence.isEmpty())
        return std::nullopt;
    return sequence[0];
}

void ShortcutRecorderView::setCombination(std::optional<QKeyCombination> combination)
{
    m_settingProgrammatically = true;
    setKeySequence(combination ? QKeySequence(*combination) : QKeySequence());
    m_settingProgrammatically = false;
}

void ShortcutRecorderView::keyPressEvent(QKeyEvent *event)
{
    if (isModifierKey(event->key())) {
        event->accept();
        return;
    }
    QKeySequenceEdit::keyPressEvent(event);
}

void ShortcutRecorderView::keyReleaseEvent(QKeyEvent *event)
{
    QKeySequenceEdit::keyReleaseEvent(event);
    // One combination is the whole shortcut: end the recording when its key
    // is released rather than wait a second for more. The edit's own way to
    // end early is losing focus; it keeps focus here, so a next press
    // records anew.
    if (!keySequence().isEmpty() && !isModifierKey(event->key())) {
        QFocusEvent finish(QEvent::FocusOut, Qt::OtherFocusReason);
        QKeySequenceEdit::focusOutEvent(&finish);
    }
}

void ShortcutRecorderView::sequenceChanged(const QKeySequence &sequence)
{
    if (!sequence.isEmpty() || m_settingProgrammatically)
        return;
    // The edit empties itself also when a recording starts, right before it
    // takes the pressed key; only an emptiness that lasts is the clear button.
    QTimer::singleShot(0, this, [this] {
        if (keySequence().isEmpty())
            Q_EMIT cleared();
    });
}

} // namespace lumo
