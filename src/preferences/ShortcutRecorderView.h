#pragma once

#include <QKeyCombination>
#include <QKeySequenceEdit>

#include <optional>

namespace lumo {

// The recorder of the global upload shortcut: one key combination, taken as
// soon as its key is pressed. Modifier keys pressed alone (Super, Hyper and
// AltGr included, which the plain edit would record as keys) wait for the key.
class ShortcutRecorderView : public QKeySequenceEdit
{
    Q_OBJECT
public:
    explicit ShortcutRecorderView(QWidget *parent = nullptr);

    // The recorded combination; none when the recorder is empty.
    std::optional<QKeyCombination> combination() const;
    void setCombination(std::optional<QKeyCombination> combination);

Q_SIGNALS:
    // A combination was recorded (editing is over).
    void combinationRecorded(QKeyCombination combination);
    // The user emptied the recorder with its clear button.
    void cleared();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;

private:
    void sequenceChanged(const QKeySequence &sequence);
    bool m_settingProgrammatically = false;
};

} // namespace lumo
