#include "platform/BinaryPlist.h"

#include <plist/plist.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace lumo::plist {

void NodeDeleter::operator()(void *node) const
{
    if (node)
        plist_free(static_cast<plist_t>(node));
}

namespace {

constexpr int TrailerSize = 32;
constexpr qsizetype HeaderSize = 8;

quint64 readBigEndian(const uchar *p, int bytes)
{
    quint64 value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Walks the object table of a binary property list the way libplist will,
// without building anything, and measures the tree libplist would build.
class TableCheck
{
public:
    TableCheck(const QByteArray &data, const ParseLimits &limits)
        : m_p(reinterpret_cast<const uchar *>(data.constData()))
        , m_size(quint64(data.size()))
        , m_limits(limits)
    {
    }

    bool run()
    {
        if (m_size < HeaderSize + TrailerSize || std::memcmp(m_p, "bplist00", 8) != 0)
            return false;
        const uchar *trailer = m_p + m_size - TrailerSize;
        m_offsetSize = trailer[6];
        m_refSize = trailer[7];
        m_count = readBigEndian(trailer + 8, 8);
        const quint64 top = readBigEndian(trailer + 16, 8);
        m_tableOffset = readBigEndian(trailer + 24, 8);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8)
            return false;
        if (m_count == 0 || m_count > m_limits.maxNodes || top >= m_count)
            return false;
        const quint64 tableEnd = m_size - TrailerSize;
        if (m_tableOffset < HeaderSize || m_tableOffset > tableEnd
            || (tableEnd - m_tableOffset) / m_offsetSize < m_count)
            return false;
        m_state.assign(m_count, Unvisited);
        m_nodes.assign(m_count, 0);
        m_bytes.assign(m_count, 0);
        m_height.assign(m_count, 0);
        m_goodKey.assign(m_count, false);
        return visit(top, 1);
    }

private:
    enum State : uchar { Unvisited, Visiting, Done };

    quint64 offsetOf(quint64 index) const
    {
        return readBigEndian(m_p + m_tableOffset + index * m_offsetSize, m_offsetSize);
    }

    // Reads the element count that follows a marker whose low nibble is 0xF.
    bool readCount(quint64 &pos, quint64 &count) const
    {
        if (pos >= m_tableOffset)
            return false;
        const uchar marker = m_p[pos++];
        if ((marker >> 4) != 0x1)
            return false;
        const int bytes = 1 << (marker & 0xF);
        if (bytes > 8 || m_tableOffset - pos < quint64(bytes))
            return false;
        count = readBigEndian(m_p + pos, bytes);
        pos += bytes;
        return true;
    }

    // Dictionary keys must be strings without NUL characters: libplist
    // asserts on any other key when the dictionary is iterated.
    bool isKeyText(quint64 index)
    {
        if (m_goodKey[index])
            return true;
        quint64 pos = offsetOf(index);
        if (pos < HeaderSize || pos >= m_tableOffset)
            return false;
        const int type = m_p[pos] >> 4;
        quint64 count = m_p[pos++] & 0xF;
        if ((type != 0x5 && type != 0x6) || (count == 0xF && !readCount(pos, count)))
            return false;
        const quint64 unit = type == 0x6 ? 2 : 1;
        if (count > (m_tableOffset - pos) / unit)
            return false;
        for (quint64 i = 0; i < count; ++i) {
            const uchar *c = m_p + pos + i * unit;
            if (c[0] == 0 && (unit == 1 || c[1] == 0))
                return false;
        }
        m_goodKey[index] = true;
        return true;
    }

    bool visit(quint64 index, int level)
    {
        if (level > m_limits.maxDepth)
            return false;
        if (m_state[index] == Visiting)
            return false; // a reference cycle
        if (m_state[index] == Done)
            return level + m_height[index] - 1 <= m_limits.maxDepth;
        m_state[index] = Visiting;

        quint64 pos = offsetOf(index);
        if (pos < HeaderSize || pos >= m_tableOffset)
            return false;
        const uchar marker = m_p[pos++];
        const int type = marker >> 4;
        const int info = marker & 0xF;
        quint64 payload = 0; // bytes of the object after its marker and count
        quint64 bytesOwn = 0; // what libplist allocates for the value
        quint64 children = 0; // references after the marker and count
        switch (type) {
        case 0x0:
            if (info != 0x0 && info != 0x8 && info != 0x9 && info != 0xF)
                return false;
            break;
        case 0x1:
        case 0x2:
            if (info > 4)
                return false;
            payload = quint64(1) << info;
            break;
        case 0x3:
            if (info != 0x3)
                return false;
            payload = 8;
            break;
        case 0x4:
        case 0x5:
        case 0x6: {
            quint64 count = quint64(info);
            if ((info == 0xF && !readCount(pos, count)) || count > m_tableOffset)
                return false;
            payload = type == 0x6 ? count * 2 : count;
            bytesOwn = type == 0x6 ? count * 3 : count; // UTF-16 becomes up to 3 UTF-8 bytes per unit
            break;
        }
        case 0x8:
            payload = quint64(info) + 1;
            break;
        case 0xA:
        case 0xC:
        case 0xD: {
            quint64 count = quint64(info);
            if ((info == 0xF && !readCount(pos, count)) || count > m_tableOffset)
                return false;
            children = type == 0xD ? count * 2 : count;
            if (children > (m_tableOffset - pos) / m_refSize)
                return false;
            payload = children * m_refSize;
            break;
        }
        default:
            return false;
        }
        if (m_tableOffset - pos < payload)
            return false;
        if (type == 0x5) {
            // libplist ends an ASCII string at its first NUL: "a\0b" would read as "a".
            for (quint64 i = 0; i < payload; ++i) {
                if (m_p[pos + i] == 0)
                    m_notText.push_back(pos + i);
            }
        }

        quint64 nodes = 1;
        quint64 bytes = bytesOwn;
        int height = 1;
        const quint64 keys = type == 0xD ? children / 2 : 0;
        for (quint64 i = 0; i < children; ++i) {
            const quint64 child = readBigEndian(m_p + pos + i * m_refSize, m_refSize);
            if (child >= m_count || (i < keys && !isKeyText(child)) || !visit(child, level + 1))
                return false;
            nodes += m_nodes[child];
            bytes += m_bytes[child];
            height = std::max(height, m_height[child] + 1);
            if (nodes > m_limits.maxNodes || bytes > m_limits.maxPayloadBytes)
                return false;
        }
        if (nodes > m_limits.maxNodes || bytes > m_limits.maxPayloadBytes)
            return false;
        m_nodes[index] = nodes;
        m_bytes[index] = bytes;
        m_height[index] = height;
        m_state[index] = Done;
        return true;
    }

    const uchar *m_p;
    quint64 m_size;
    ParseLimits m_limits;
    int m_offsetSize = 0;
    int m_refSize = 0;
    quint64 m_count = 0;
    quint64 m_tableOffset = 0;
    std::vector<State> m_state;
    std::vector<quint64> m_nodes;
    std::vector<quint64> m_bytes;
    std::vector<int> m_height;
    std::vector<bool> m_goodKey;

public:
    // Offsets of the NUL bytes inside ASCII strings.
    std::vector<quint64> m_notText;
};

} // namespace

Node parseBinary(const QByteArray &data, const ParseLimits &limits)
{
    TableCheck check(data, limits);
    if (data.size() > MaxInputBytes || !check.run())
        return nullptr;
    plist_t root = nullptr;
    if (check.m_notText.empty()) {
        plist_from_bin(data.constData(), uint32_t(data.size()), &root);
        return Node(root);
    }
    // Such bytes become 0xFF, which no UTF-8 text holds, so isExactText
    // tells these strings from every string that reads as it was stored.
    QByteArray marked = data;
    for (quint64 offset : check.m_notText)
        marked[qsizetype(offset)] = char(0xFF);
    plist_from_bin(marked.constData(), uint32_t(marked.size()), &root);
    return Node(root);
}

QByteArray serializeBinary(void *node)
{
    char *bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(node), &bytes, &length);
    QByteArray result(bytes, qsizetype(length));
    plist_to_bin_free(bytes);
    return result;
}

ValueKind valueKind(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        return ValueKind::Bool;
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
        return ValueKind::Integer;
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return ValueKind::UnsignedInteger;
    case QMetaType::Double:
    case QMetaType::Float:
        return ValueKind::Double;
    case QMetaType::QString:
        return ValueKind::Text;
    case QMetaType::QByteArray:
        return ValueKind::Data;
    case QMetaType::QDateTime:
        return ValueKind::Date;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return ValueKind::Array;
    case QMetaType::QVariantMap:
        return ValueKind::Dictionary;
    default:
        return ValueKind::None;
    }
}

std::optional<QVariant> scalarValue(void *node)
{
    switch (node ? plist_get_node_type(node) : PLIST_NONE) {
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return QVariant(v != 0);
    }
    case PLIST_UINT: {
        // The format's integers are signed 64-bit; libplist hands them over unsigned.
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return QVariant(qint64(v));
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return QVariant(v);
    }
    default:
        return std::nullopt;
    }
}

QString textValue(void *node)
{
    uint64_t length = 0;
    const char *p = plist_get_string_ptr(node, &length);
    return QString::fromUtf8(p, qsizetype(length));
}

bool isExactText(void *node)
{
    uint64_t length = 0;
    const char *p = plist_get_string_ptr(node, &length);
    return std::memchr(p, 0xFF, size_t(length)) == nullptr;
}

QByteArray dataValue(void *node)
{
    uint64_t length = 0;
    const char *p = plist_get_data_ptr(node, &length);
    return QByteArray(p, qsizetype(length));
}

std::optional<QDateTime> dateFromReferenceSeconds(double seconds)
{
    // About ±30 million years around 2001; QDateTime holds far more, but no
    // sensible date lies outside, and the bound keeps the arithmetic exact.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15)
        return std::nullopt;
    const qint64 msecs = qint64(std::llround(seconds * 1000.0)) + ReferenceDateUnixSeconds * 1000;
    QDateTime date = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
    if (!date.isValid())
        return std::nullopt;
    return date;
}

double referenceSeconds(const QDateTime &date)
{
    return double(date.toMSecsSinceEpoch() - ReferenceDateUnixSeconds * 1000) / 1000.0;
}

} // namespace lumo::plist
