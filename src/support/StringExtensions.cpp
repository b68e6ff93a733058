#include "support/StringExtensions.h"

#include "platform/Regex.h"

#include <QList>
#include <QUrl>

namespace lumo {

namespace {

void appendPercentEncoded(QString &out, char32_t codePoint)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = QString::fromUcs4(&codePoint, 1).toUtf8();
    for (char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        out += QLatin1Char('%');
        out += QLatin1Char(hex[byte >> 4]);
        out += QLatin1Char(hex[byte & 0xf]);
    }
}

bool isUnreservedOrSlash(char32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~' || c == '/';
}

} // namespace

QString encodeForURL(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (char32_t c : text.toUcs4()) {
        if (isUnreservedOrSlash(c))
            out += QChar(char16_t(c));
        else
            appendPercentEncoded(out, c);
    }
    return out;
}

QString encode(const QString &text, const QString &characters)
{
    const QList<uint> set = characters.toUcs4();
    QString out;
    out.reserve(text.size());
    for (char32_t c : text.toUcs4()) {
        if (set.contains(uint(c)))
            appendPercentEncoded(out, c);
        else
            out += QString::fromUcs4(&c, 1);
    }
    return out;
}

QString decode(const QString &text)
{
    if (!text.contains(QLatin1Char('%')))
        return text;
    return QUrl::fromPercentEncoding(text.toUtf8());
}

QString trim(const QString &text)
{
    return text.trimmed();
}

QString withSuffix(const QString &text, const QString &suffix)
{
    if (text.isEmpty() || text.endsWith(suffix))
        return text;
    return text + suffix;
}

std::optional<QString> findByRegularExpression(const QString &text, const QString &pattern)
{
    const Regex regex(pattern);
    if (!regex.isValid()) {
        qWarning("Regular expression \"%s\" does not compile: %s", qPrintable(pattern), qPrintable(regex.errorText()));
        return std::nullopt;
    }
    if (auto match = regex.firstMatch(text))
        return match->text;
    return std::nullopt;
}

QString base64(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

QString urlSafeBase64(const QString &base64Text)
{
    QString out = base64Text;
    out.replace(QLatin1Char('+'), QLatin1Char('-'));
    out.replace(QLatin1Char('/'), QLatin1Char('_'));
    return out;
}

} // namespace lumo
