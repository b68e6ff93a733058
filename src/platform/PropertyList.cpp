#include "platform/PropertyList.h"

#include "platform/BinaryPlist.h"

#include <QDateTime>
#include <QStringList>
#include <QXmlStreamReader>
#include <QtEndian>

#include <plist/plist.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace lumo::plist {

namespace {

constexpr int MaxDepth = 256;
constexpr quint64 MaxXmlNodes = quint64(1) << 21;

using Kind = ValueKind;

// libplist keeps dates as 32-bit seconds from 2001 (1933 to 2069) and microseconds.
std::optional<std::pair<int32_t, int32_t>> binaryDate(const QDateTime &date)
{
    const qint64 msecs = date.toMSecsSinceEpoch() - ReferenceDateUnixSeconds * 1000;
    qint64 secs = msecs / 1000;
    qint64 rest = msecs % 1000;
    if (rest < 0) {
        secs -= 1;
        rest += 1000;
    }
    if (secs < INT32_MIN || secs > INT32_MAX)
        return std::nullopt;
    return std::pair {int32_t(secs), int32_t(rest * 1000)};
}

// Visits a value in canonical form; returns none on the first value that
// does not fit. Shared by normalized() and toBinary().
template<class Builder>
std::optional<typename Builder::Result> build(const QVariant &value, Builder &builder, int depth)
{
    if (depth > MaxDepth)
        return std::nullopt;
    switch (valueKind(value)) {
    case Kind::Bool:
        return builder.boolean(value.toBool());
    case Kind::Integer:
        return builder.integer(value.toLongLong());
    case Kind::UnsignedInteger: {
        const qulonglong u = value.toULongLong();
        if (u > qulonglong(LLONG_MAX))
            return std::nullopt;
        return builder.integer(qint64(u));
    }
    case Kind::Double:
        return builder.real(value.toDouble());
    case Kind::Text: {
        // libplist ends its strings at the first NUL; refused rather than cut short.
        const QString text = value.toString();
        if (text.contains(QChar(0)))
            return std::nullopt;
        return builder.text(text);
    }
    case Kind::Data:
        return builder.data(value.toByteArray());
    case Kind::Date: {
        const QDateTime date = value.toDateTime();
        if (!date.isValid())
            return std::nullopt;
        if (!binaryDate(date))
            return std::nullopt;
        return builder.date(date.toUTC());
    }
    case Kind::Array: {
        auto array = builder.array();
        for (const QVariant &element : value.toList()) {
            auto built = build(element, builder, depth + 1);
            if (!built)
                return std::nullopt;
            builder.append(array, std::move(*built));
        }
        return builder.finish(std::move(array));
    }
    case Kind::Dictionary: {
        auto dict = builder.dictionary();
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (it.key().contains(QChar(0)))
                return std::nullopt;
            auto built = build(it.value(), builder, depth + 1);
            if (!built)
                return std::nullopt;
            builder.insert(dict, it.key(), std::move(*built));
        }
        return builder.finish(std::move(dict));
    }
    case Kind::None:
        break;
    }
    return std::nullopt;
}

struct VariantBuilder
{
    using Result = QVariant;
    QVariant boolean(bool v) { return v; }
    QVariant integer(qint64 v) { return v; }
    QVariant real(double v) { return v; }
    QVariant text(const QString &v) { return v; }
    QVariant data(const QByteArray &v) { return v; }
    QVariant date(const QDateTime &v) { return v; }
    QVariantList array() { return {}; }
    void append(QVariantList &a, QVariant v) { a.append(std::move(v)); }
    QVariantMap dictionary() { return {}; }
    void insert(QVariantMap &d, const QString &k, QVariant v) { d.insert(k, std::move(v)); }
    QVariant finish(QVariantList a) { return a; }
    QVariant finish(QVariantMap d) { return d; }
};

struct NodeBuilder
{
    using Result = Node;
    Node boolean(bool v) { return Node(plist_new_bool(v)); }
    Node integer(qint64 v) { return Node(plist_new_uint(uint64_t(v))); } // two's complement, as the format stores it
    Node real(double v) { return Node(plist_new_real(v)); }
    Node text(const QString &v) { return Node(plist_new_string(v.toUtf8().constData())); }
    Node data(const QByteArray &v) { return Node(plist_new_data(v.constData(), uint64_t(v.size()))); }
    Node date(const QDateTime &v)
    {
        const auto [secs, usecs] = *binaryDate(v);
        return Node(plist_new_date(secs, usecs));
    }
    Node array() { return Node(plist_new_array()); }
    void append(Node &a, Node v) { plist_array_append_item(a.get(), v.release()); }
    Node dictionary() { return Node(plist_new_dict()); }
    void insert(Node &d, const QString &k, Node v)
    {
        plist_dict_set_item(d.get(), k.toUtf8().constData(), v.release());
    }
    Node finish(Node n) { return n; }
};

// A value read that the writer could not write back (a date outside
// libplist's range, text holding U+0000) or that libplist does not read as
// stored (ASCII text holding NUL) is refused as an invalid QVariant:
// its dictionary leaves that entry out, so one such value neither blocks
// saving the rest nor changes on the way.
void warnRefused(const QString &key)
{
    qWarning("Property list: the value of \"%s\" cannot be stored again (a date outside 1932-12-13..2069-01-19 "
             "or text holding U+0000); it is left out",
             qPrintable(key));
}

QVariant writableDate(const std::optional<QDateTime> &date)
{
    if (!date || !binaryDate(*date))
        return QVariant();
    return QVariant(*date);
}

// libplist's date getter splits the stored double into 32-bit seconds (which
// overflow past 2069) and microseconds that lose their sign before 2001. Its
// binary form holds the double itself: a lone date serialises as the header,
// the marker 0x33 and eight big-endian bytes.
std::optional<double> exactDateSeconds(plist_t node)
{
    const Node copy(plist_copy(node));
    const QByteArray bytes = serializeBinary(copy.get());
    if (bytes.size() < 17 || uchar(bytes[8]) != 0x33)
        return std::nullopt;
    const quint64 bits = qFromBigEndian<quint64>(bytes.constData() + 9);
    double seconds = 0;
    std::memcpy(&seconds, &bits, sizeof seconds);
    return seconds;
}

std::optional<QVariant> fromNode(plist_t node, int depth)
{
    if (!node || depth > MaxDepth)
        return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN:
    case PLIST_UINT:
    case PLIST_REAL:
        return scalarValue(node);
    case PLIST_STRING: {
        if (!isExactText(node))
            return QVariant();
        const QString text = textValue(node);
        return text.contains(QChar(0)) ? QVariant() : QVariant(text);
    }
    case PLIST_DATA:
        return QVariant(dataValue(node));
    case PLIST_DATE: {
        const std::optional<double> seconds = exactDateSeconds(node);
        if (!seconds)
            return std::nullopt;
        if (!std::isfinite(*seconds) || *seconds < double(INT32_MIN) || *seconds >= double(INT32_MAX) + 1.0)
            return QVariant();
        return writableDate(dateFromReferenceSeconds(*seconds));
    }
    case PLIST_ARRAY: {
        bool refused = false;
        QVariantList list;
        const uint32_t size = plist_array_get_size(node);
        list.reserve(qsizetype(size));
        for (uint32_t i = 0; i < size; ++i) {
            auto element = fromNode(plist_array_get_item(node, i), depth + 1);
            if (!element)
                return std::nullopt;
            if (!element->isValid())
                refused = true; // the array's positions count: it is refused whole
            list.append(std::move(*element));
        }
        if (refused)
            return QVariant();
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        bool ok = it != nullptr;
        while (ok) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key)
                break;
            auto converted = fromNode(value, depth + 1);
            if (!converted)
                ok = false;
            else if (!converted->isValid())
                warnRefused(QString::fromUtf8(key));
            else
                map.insert(QString::fromUtf8(key), std::move(*converted));
            std::free(key);
        }
        std::free(it);
        if (!ok)
            return std::nullopt;
        return QVariant(map);
    }
    default: // keys outside dictionaries, UIDs, anything newer
        return std::nullopt;
    }
}

// XML property lists are read with Qt's XML reader rather than libplist's,
// whose recursive parser has no depth bound.
class XmlReader
{
public:
    explicit XmlReader(const QByteArray &data)
        : m_xml(data)
    {
    }

    std::optional<QVariant> read()
    {
        if (!m_xml.readNextStartElement() || m_xml.name() != u"plist" || !m_xml.readNextStartElement())
            return std::nullopt;
        auto value = readValue(1);
        if (!value || m_xml.readNextStartElement() || m_xml.hasError())
            return std::nullopt;
        return value;
    }

private:
    std::optional<QString> text()
    {
        QString t = m_xml.readElementText();
        if (m_xml.hasError())
            return std::nullopt;
        return t;
    }

    // Called on a start element; leaves the reader on its end element.
    std::optional<QVariant> readValue(int depth)
    {
        if (depth > MaxDepth || ++m_nodes > MaxXmlNodes)
            return std::nullopt;
        const QStringView name = m_xml.name();
        if (name == u"true" || name == u"false") {
            const bool value = name == u"true";
            auto t = text();
            if (!t || !t->trimmed().isEmpty())
                return std::nullopt;
            return QVariant(value);
        }
        if (name == u"string") {
            auto t = text();
            return t ? std::optional<QVariant>(*t) : std::nullopt;
        }
        if (name == u"integer") {
            auto t = text();
            bool ok = false;
            const qint64 v = t ? t->trimmed().toLongLong(&ok) : 0;
            return ok ? std::optional<QVariant>(v) : std::nullopt;
        }
        if (name == u"real") {
            auto t = text();
            bool ok = false;
            const double v = t ? t->trimmed().toDouble(&ok) : 0;
            return ok ? std::optional<QVariant>(v) : std::nullopt;
        }
        if (name == u"date") {
            auto t = text();
            if (!t)
                return std::nullopt;
            const QDateTime date = QDateTime::fromString(t->trimmed(), Qt::ISODate);
            if (!date.isValid())
                return std::nullopt;
            return writableDate(date.toUTC());
        }
        if (name == u"data") {
            auto t = text();
            if (!t)
                return std::nullopt;
            QByteArray compact = t->toLatin1();
            compact.removeIf([](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
            auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
            return decoded ? std::optional<QVariant>(*decoded) : std::nullopt;
        }
        if (name == u"array") {
            QVariantList list;
            bool refused = false;
            while (m_xml.readNextStartElement()) {
                auto element = readValue(depth + 1);
                if (!element)
                    return std::nullopt;
                refused = refused || !element->isValid();
                list.append(std::move(*element));
            }
            if (m_xml.hasError())
                return std::nullopt;
            return refused ? QVariant() : QVariant(list);
        }
        if (name == u"dict") {
            QVariantMap map;
            while (m_xml.readNextStartElement()) {
                if (m_xml.name() != u"key")
                    return std::nullopt;
                auto key = text();
                if (!key || !m_xml.readNextStartElement())
                    return std::nullopt;
                auto value = readValue(depth + 1);
                if (!value)
                    return std::nullopt;
                if (value->isValid())
                    map.insert(*key, std::move(*value));
                else
                    warnRefused(*key);
            }
            return m_xml.hasError() ? std::nullopt : std::optional<QVariant>(map);
        }
        return std::nullopt;
    }

    QXmlStreamReader m_xml;
    quint64 m_nodes = 0;
};

} // namespace

bool isPropertyListKind(const QVariant &value)
{
    return valueKind(value) != Kind::None;
}

std::optional<QVariant> normalized(const QVariant &value)
{
    VariantBuilder builder;
    return build(value, builder, 1);
}

std::optional<QByteArray> toBinary(const QVariant &value)
{
    NodeBuilder builder;
    auto node = build(value, builder, 1);
    if (!node || !*node)
        return std::nullopt;
    return serializeBinary(node->get());
}

std::optional<QVariant> fromData(const QByteArray &data)
{
    if (data.startsWith("bplist")) {
        Node root = parseBinary(data);
        if (!root)
            return std::nullopt;
        return fromNode(root.get(), 1);
    }
    if (data.size() > MaxInputBytes)
        return std::nullopt;
    return XmlReader(data).read();
}

} // namespace lumo::plist
