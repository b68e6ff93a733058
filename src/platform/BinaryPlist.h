#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QVariant>

#include <memory>
#include <optional>

// libplist's tree, as used inside the platform layer (PropertyList, KeyedArchiver).
namespace lumo::plist {

struct NodeDeleter
{
    void operator()(void *node) const;
};
// Owns a libplist node (plist_t) and everything below it.
using Node = std::unique_ptr<void, NodeDeleter>;

// Limits on what a parsed binary property list may grow into. libplist copies
// an object once for every reference to it, so a few hundred bytes of shared
// references could otherwise expand into billions of nodes, and it recurses
// once per level of nesting.
struct ParseLimits
{
    int maxDepth = 256;
    quint64 maxNodes = quint64(1) << 21;
    quint64 maxPayloadBytes = quint64(256) << 20;
};
inline constexpr qsizetype MaxInputBytes = qsizetype(256) << 20;

// Parses a binary property list ("bplist00") after checking its object table:
// offsets and references in range, no reference cycles, and the expanded tree
// within the limits. nullptr when any check or libplist refuses the bytes.
Node parseBinary(const QByteArray &data, const ParseLimits &limits = {});

// Serialises a tree as a binary property list.
QByteArray serializeBinary(void *node);

// The kind of a QVariant as both property lists and archives see it: every
// signed integer type is Integer, unsigned ones are UnsignedInteger (those
// beyond qint64 do not fit), float and double are Double.
enum class ValueKind { None, Bool, Integer, UnsignedInteger, Double, Text, Data, Date, Array, Dictionary };
ValueKind valueKind(const QVariant &value);

// Values of libplist nodes (plist_t). scalarValue reads Bool, integer and
// real nodes (none for others); textValue and dataValue expect string and data nodes.
std::optional<QVariant> scalarValue(void *node);
QString textValue(void *node);
// False for a string that parseBinary found libplist could not read as
// stored (an ASCII string holding NUL): its textValue is not what the file holds.
bool isExactText(void *node);
QByteArray dataValue(void *node);

// Property-list dates count seconds from 2001-01-01 00:00:00 UTC.
inline constexpr qint64 ReferenceDateUnixSeconds = 978307200;
std::optional<QDateTime> dateFromReferenceSeconds(double seconds);
double referenceSeconds(const QDateTime &date);

} // namespace lumo::plist
