#pragma once

#include "model/Constants.h"
#include "model/items/FilenameType.h"

#include <QDialog>
#include <QList>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace lumo {

// The advanced settings of a bucket host (URL prefix, key prefix, file name
// rule, URL suffix) in a sheet over the preferences window, with a live
// example of the resulting link. It ends with rawValue(ImageHostAdvancedResult):
// 0 for OK, 1 for Cancel, Escape and closing the window.
class ImageHostAdvancedWindowController : public QDialog
{
    Q_OBJECT
public:
    explicit ImageHostAdvancedWindowController(QWidget *parent = nullptr);

    QString urlPrefix() const { return m_urlPrefix; }
    void setUrlPrefix(const QString &value);
    QString keyPrefix() const { return m_keyPrefix; }
    void setKeyPrefix(const QString &value);
    QString urlSuffix() const { return m_urlSuffix; }
    void setUrlSuffix(const QString &value);
    // The list's own object of the same type, when there is one; else the value itself.
    FilenameTypePtr selectedFilenameType() const { return m_selectedFilenameType; }
    void setSelectedFilenameType(const FilenameTypePtr &value);
    const QList<FilenameTypePtr> &filenameTypeList() const { return m_filenameTypeList; }
    QString urlExample() const { return m_urlExample; }

    QPushButton *okButton() const { return m_okButton; }
    QPushButton *cancelButton() const { return m_cancelButton; }
    QLineEdit *urlPrefixField() const { return m_urlPrefixField; }
    QLineEdit *keyPrefixField() const { return m_keyPrefixField; }
    QLineEdit *urlSuffixField() const { return m_urlSuffixField; }
    QComboBox *filenameTypePopUp() const { return m_filenameTypePopUp; }

    // Both buttons' action: takes what is still being typed, then ends with
    // OK for the OK button and Cancel for anything else.
    void exit(QObject *sender);

    void reject() override;

Q_SIGNALS:
    void urlExampleChanged(const QString &example);

private:
    void commitFields();
    void updateUrlExample();
    static void showValue(QLineEdit *field, const QString &value);

    QString m_urlPrefix;
    QString m_keyPrefix;
    QList<FilenameTypePtr> m_filenameTypeList;
    QString m_urlSuffix;
    QString m_urlExample;
    FilenameTypePtr m_selectedFilenameType;

    QLineEdit *m_urlPrefixField = nullptr;
    QLineEdit *m_keyPrefixField = nullptr;
    QLineEdit *m_urlSuffixField = nullptr;
    QComboBox *m_filenameTypePopUp = nullptr;
    QLabel *m_exampleLabel = nullptr;
    QPushButton *m_okButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
};

} // namespace lumo
