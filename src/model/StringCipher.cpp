#include "model/StringCipher.h"

#include "platform/Crypto.h"

#include <QByteArray>
#include <QStringDecoder>

namespace lumo::cipher {

namespace {

constexpr int KeyLength = 32;
constexpr int IvLength = 16;

std::optional<QByteArray> keyBytes(const QString &key)
{
    if (key.size() != KeyLength)
        return std::nullopt;
    QByteArray bytes = key.toUtf8();
    if (bytes.size() != KeyLength)
        return std::nullopt;
    return bytes;
}

// Standard alphabet, "=" padding only at the end, whole groups of four.
bool isStrictBase64(const QString &text)
{
    if (text.isEmpty() || text.size() % 4 != 0)
        return false;
    const qsizetype padStart = text.endsWith(QStringLiteral("==")) ? text.size() - 2
        : text.endsWith(QChar(u'='))                               ? text.size() - 1
                                                                   : text.size();
    for (qsizetype i = 0; i < padStart; ++i) {
        const char16_t c = text.at(i).unicode();
        const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+'
            || c == u'/';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

QString randomText(int n)
{
    QString text;
    text.reserve(n);
    for (int i = 0; i < n; ++i) {
        switch (crypto::randomUniform(3)) {
        case 0:
            text.append(QChar(u'a' + crypto::randomUniform(26)));
            break;
        case 1:
            text.append(QChar(u'A' + crypto::randomUniform(26)));
            break;
        default:
            text.append(QChar(u'0' + crypto::randomUniform(10)));
            break;
        }
    }
    return text;
}

std::optional<QString> encrypt(const QString &plain, const QString &key)
{
    if (plain.isEmpty())
        return std::nullopt;
    auto k = keyBytes(key);
    if (!k)
        return std::nullopt;
    const QString iv = randomText(IvLength);
    auto sealed = crypto::aes256CbcEncrypt(*k, iv.toLatin1(), plain.toUtf8());
    if (!sealed)
        return std::nullopt;
    return iv + QString::fromLatin1(sealed->toBase64());
}

std::optional<QString> decrypt(const QString &cipherText, const QString &key)
{
    if (cipherText.size() <= IvLength)
        return std::nullopt;
    auto k = keyBytes(key);
    if (!k)
        return std::nullopt;
    const QString iv = cipherText.left(IvLength);
    const QByteArray ivBytes = iv.toUtf8();
    if (ivBytes.size() != IvLength)
        return std::nullopt;
    // The exchange's format strips every copy of the vector from the text, not
    // only the leading one; the server writes it that way, so we read it so.
    QString body = cipherText;
    body.remove(iv);
    if (!isStrictBase64(body))
        return std::nullopt;
    auto plain = crypto::aes256CbcDecrypt(*k, ivBytes, QByteArray::fromBase64(body.toLatin1()));
    if (!plain)
        return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(*plain);
    if (utf8.hasError())
        return QString();
    return text;
}

} // namespace lumo::cipher
