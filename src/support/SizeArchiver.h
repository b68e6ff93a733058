#pragma once

#include "platform/KeyedArchiver.h"

#include <QLatin1String>
#include <QSizeF>

namespace lumo {

// An archivable box of a size. It belongs to the utility framework, so its
// archives name it "Velmorant.SizeArchiver" unless a store maps the name;
// the size is archived as the doubles "width" and "height".
class SizeArchiver : public Archivable
{
public:
    static constexpr QLatin1String archivedClassName {"Velmorant.SizeArchiver"};

    SizeArchiver() = default;
    SizeArchiver(double width, double height)
        : width(width)
        , height(height)
    {
    }
    explicit SizeArchiver(const QSizeF &size)
        : width(size.width())
        , height(size.height())
    {
    }

    double width = 0;
    double height = 0;
    QSizeF size() const { return {width, height}; }

    QString archiveClassName() const override { return QStringLiteral("SizeArchiver"); }
    void encode(KeyedArchiver &coder) const override;
    // Refuses an archive without both numbers.
    static ArchivablePtr decode(KeyedUnarchiver &coder);
};

} // namespace lumo
