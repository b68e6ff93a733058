#pragma once

#include <QWidget>

namespace lumo {

// The Image Host tab of the preferences window: edits a working copy of the
// configured hosts, which reaches the settings only on Apply.
class ImageHostViewController : public QWidget
{
    Q_OBJECT
public:
    explicit ImageHostViewController(QWidget *parent = nullptr);
    ~ImageHostViewController() override;

    // True while the working copy differs from what is stored.
    bool hostsChanged() const;
    void applyImageHostChange();
    void revertImageHostChange();

Q_SIGNALS:
    void hostsChangedStateChanged(bool changed);
};

} // namespace lumo
