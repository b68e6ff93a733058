#include "model/items/FilenameType.h"

#include <QCoreApplication>

namespace lumo {

FilenameType::FilenameType(QString title_, QString type_, QString demo_)
    : title(std::move(title_))
    , type(std::move(type_))
    , demo(std::move(demo_))
{
}

namespace {

FilenameTypePtr makeShared(const char *type, const char *demo)
{
    return std::make_shared<FilenameType>(QCoreApplication::translate("FilenameType", type), QString::fromUtf8(type),
                                          QString::fromUtf8(demo));
}

} // namespace

// The shared rules are made once and never released; hosts hold references to them.
FilenameTypePtr FilenameType::OnlyFilename()
{
    static const FilenameTypePtr rule = makeShared("Only Filename", "pic.jpg");
    return rule;
}

FilenameTypePtr FilenameType::DateAndFilename()
{
    static const FilenameTypePtr rule = makeShared("Date-Filename", "2016-06-16-pic.jpg");
    return rule;
}

FilenameTypePtr FilenameType::Random()
{
    static const FilenameTypePtr rule = makeShared("Random", "2K5jL.jpg");
    return rule;
}

void FilenameType::encode(KeyedArchiver &coder) const
{
    coder.encodeObject(QStringLiteral("Title"), title);
    coder.encodeObject(QStringLiteral("type"), type);
    coder.encodeObject(QStringLiteral("Demo"), demo);
}

ArchivablePtr FilenameType::decode(KeyedUnarchiver &coder)
{
    // The stored title is kept as archived, not translated again.
    return std::make_shared<FilenameType>(coder.decodeString(QStringLiteral("Title")).value_or(QString()),
                                          coder.decodeString(QStringLiteral("type")).value_or(QString()),
                                          coder.decodeString(QStringLiteral("Demo")).value_or(QString()));
}

} // namespace lumo

LUMO_REGISTER_ARCHIVABLE(FilenameType, QStringList {}, &lumo::FilenameType::decode)
