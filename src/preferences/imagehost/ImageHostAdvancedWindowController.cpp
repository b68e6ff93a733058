#include "preferences/imagehost/ImageHostAdvancedWindowController.h"

#include "preferences/imagehost/ImageHostFieldRules.h"
#include "support/StringExtensions.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace lumo {

ImageHostAdvancedWindowController::ImageHostAdvancedWindowController(QWidget *parent)
    : QDialog(parent)
    , m_filenameTypeList {FilenameType::OnlyFilename(), FilenameType::DateAndFilename(), FilenameType::Random()}
    , m_selectedFilenameType(FilenameType::DateAndFilename())
{
    setObjectName(QStringLiteral("ImageHostAdvancedWindowController"));
    setWindowTitle(tr("Advanced Settings"));
    // A sheet: modal for the preferences window only.
    setWindowModality(Qt::WindowModal);

    m_urlPrefixField = new QLineEdit(this);
    m_urlPrefixField->setPlaceholderText(tr("https://cdn.example.com"));
    m_keyPrefixField = new QLineEdit(this);
    m_keyPrefixField->setPlaceholderText(tr("folder/subfolder"));
    m_urlSuffixField = new QLineEdit(this);
    m_urlSuffixField->setPlaceholderText(tr("?imageView2/0"));
    m_filenameTypePopUp = new QComboBox(this);
    for (const FilenameTypePtr &type : m_filenameTypeList)
        m_filenameTypePopUp->addItem(type->title, type->type);
    m_exampleLabel = new QLabel(this);
    m_exampleLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_exampleLabel->setWordWrap(true);

    auto form = new QFormLayout;
    form->addRow(tr("URL prefix:"), m_urlPrefixField);
    form->addRow(tr("Key prefix:"), m_keyPrefixField);
    form->addRow(tr("File name:"), m_filenameTypePopUp);
    form->addRow(tr("URL suffix:"), m_urlSuffixField);
    form->addRow(tr("Example:"), m_exampleLabel);

    auto buttons = new QDialogButtonBox(this);
    m_cancelButton = buttons->addButton(QDialogButtonBox::Cancel);
    m_okButton = buttons->addButton(QDialogButtonBox::Ok);
    m_okButton->setDefault(true);
    connect(m_okButton, &QPushButton::clicked, this, [this] { exit(m_okButton); });
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { exit(m_cancelButton); });

    auto layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    setMinimumWidth(460);

    connect(m_urlPrefixField, &QLineEdit::editingFinished, this, [this] { setUrlPrefix(m_urlPrefixField->text()); });
    connect(m_keyPrefixField, &QLineEdit::editingFinished, this, [this] { setKeyPrefix(m_keyPrefixField->text()); });
    connect(m_urlSuffixField, &QLineEdit::editingFinished, this, [this] { setUrlSuffix(m_urlSuffixField->text()); });
    connect(m_filenameTypePopUp, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < m_filenameTypeList.size())
            setSelectedFilenameType(m_filenameTypeList.at(index));
    });
    updateUrlExample();
}

void ImageHostAdvancedWindowController::setUrlPrefix(const QString &value)
{
    m_urlPrefix = ImageHostFieldRules::trimmedURLPrefix(value);
    showValue(m_urlPrefixField, m_urlPrefix);
    updateUrlExample();
}

void ImageHostAdvancedWindowController::setKeyPrefix(const QString &value)
{
    m_keyPrefix = ImageHostFieldRules::formattedKeyPrefix(value);
    showValue(m_keyPrefixField, m_keyPrefix);
    updateUrlExample();
}

void ImageHostAdvancedWindowController::setUrlSuffix(const QString &value)
{
    m_urlSuffix = trim(value);
    showValue(m_urlSuffixField, m_urlSuffix);
    updateUrlExample();
}

void ImageHostAdvancedWindowController::setSelectedFilenameType(const FilenameTypePtr &value)
{
    m_selectedFilenameType = value;
    // An archived host brings an equal rule of its own; the list's object is
    // what the pop-up can show as selected.
    for (const FilenameTypePtr &type : m_filenameTypeList)
        if (value && type->type == value->type)
            m_selectedFilenameType = type;
    m_filenameTypePopUp->setCurrentIndex(
        m_selectedFilenameType ? m_filenameTypePopUp->findData(m_selectedFilenameType->type) : -1);
    updateUrlExample();
}

void ImageHostAdvancedWindowController::updateUrlExample()
{
    QString example;
    if (!m_urlPrefix.isEmpty())
        example += withSuffix(m_urlPrefix, QStringLiteral("/"));
    if (!m_keyPrefix.isEmpty())
        example += withSuffix(m_keyPrefix, QStringLiteral("/"));
    if (m_selectedFilenameType)
        example += m_selectedFilenameType->demo;
    example += m_urlSuffix;
    m_urlExample = example;
    m_exampleLabel->setText(m_urlExample);
    Q_EMIT urlExampleChanged(m_urlExample);
}

void ImageHostAdvancedWindowController::showValue(QLineEdit *field, const QString &value)
{
    // Only a field whose text differs is set, so a cursor in it stays.
    if (field->text() != value)
        field->setText(value);
}

void ImageHostAdvancedWindowController::commitFields()
{
    if (m_urlPrefixField->text() != m_urlPrefix)
        setUrlPrefix(m_urlPrefixField->text());
    if (m_keyPrefixField->text() != m_keyPrefix)
        setKeyPrefix(m_keyPrefixField->text());
    if (m_urlSuffixField->text() != m_urlSuffix)
        setUrlSuffix(m_urlSuffixField->text());
}

void ImageHostAdvancedWindowController::exit(QObject *sender)
{
    commitFields();
    const auto result = sender == m_okButton ? ImageHostAdvancedResult::ok : ImageHostAdvancedResult::cancel;
    done(rawValue(result));
}

void ImageHostAdvancedWindowController::reject()
{
    // QDialog's own rejection code is 0, which here would mean OK.
    done(rawValue(ImageHostAdvancedResult::cancel));
}

} // namespace lumo
