#pragma once

#include <QByteArray>
#include <QVariant>

#include <optional>

namespace lumo::plist {

// Converts between QVariants of the property-list kinds (see UserDefaults) and
// binary property lists. Refuses (none) what does not fit: other kinds of
// value, input that is not a property list, nesting deeper than 256.
std::optional<QByteArray> toBinary(const QVariant &value);
std::optional<QVariant> fromData(const QByteArray &data); // binary or XML

// True when the QVariant is one of the property-list kinds (not nested check).
bool isPropertyListKind(const QVariant &value);

// The value in the canonical kinds that fromData gives back: every integer
// kind as qint64, float as double, QStringList as QVariantList, dates in UTC.
// none when the value or anything nested in it is not of a property-list kind.
std::optional<QVariant> normalized(const QVariant &value);

} // namespace lumo::plist
