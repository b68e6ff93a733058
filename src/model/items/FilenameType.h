#pragma once

#include "platform/KeyedArchiver.h"

#include <QString>

#include <memory>

namespace lumo {

// The rule that names an uploaded object. Objects are shared by reference; the
// rule is told apart by its `type` text.
class FilenameType : public Archivable
{
public:
    FilenameType(QString title, QString type, QString demo);

    QString title; // shown to the user (localised)
    QString type; // the rule's identity
    QString demo; // an example key

    bool equal(const FilenameType &other) const { return type == other.type; }

    static std::shared_ptr<FilenameType> OnlyFilename();
    static std::shared_ptr<FilenameType> DateAndFilename();
    static std::shared_ptr<FilenameType> Random();

    QString archiveClassName() const override { return QStringLiteral("FilenameType"); }
    void encode(KeyedArchiver &coder) const override;
    static ArchivablePtr decode(KeyedUnarchiver &coder);
};

using FilenameTypePtr = std::shared_ptr<FilenameType>;

} // namespace lumo
