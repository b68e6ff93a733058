#include "support/SizeArchiver.h"

namespace lumo {

namespace {
const QString widthKey = QStringLiteral("width");
const QString heightKey = QStringLiteral("height");
} // namespace

void SizeArchiver::encode(KeyedArchiver &coder) const
{
    coder.encodeDouble(widthKey, width);
    coder.encodeDouble(heightKey, height);
}

ArchivablePtr SizeArchiver::decode(KeyedUnarchiver &coder)
{
    const auto width = coder.decodeDouble(widthKey);
    const auto height = coder.decodeDouble(heightKey);
    if (!width || !height)
        return nullptr;
    return std::make_shared<SizeArchiver>(*width, *height);
}

namespace {
const bool registered = [] {
    ArchiveClasses::registerClass(QStringLiteral("SizeArchiver"), QStringList {}, &SizeArchiver::decode,
                                  SizeArchiver::archivedClassName);
    return true;
}();
} // namespace

} // namespace lumo
