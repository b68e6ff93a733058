#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// Digests, message authentication, AES-256-CBC and random bytes, all through
// OpenSSL's EVP interfaces.
namespace lumo::crypto {

QByteArray md5(QByteArrayView data); // 16 bytes
QByteArray sha1(QByteArrayView data); // 20 bytes
QByteArray sha256(QByteArrayView data); // 32 bytes
QByteArray hmacSha1(QByteArrayView key, QByteArrayView message); // 20 raw bytes
QByteArray hmacSha256(QByteArrayView key, QByteArrayView message); // 32 raw bytes

// Lower-case hexadecimal, two digits per byte.
QString toHex(QByteArrayView bytes);

// AES-256 in CBC mode with PKCS#7 padding. The key must be 32 bytes and the
// initialisation vector 16; anything else, or a failure of the cipher (a bad
// padding or a length that is not a multiple of 16 when decrypting), gives none.
std::optional<QByteArray> aes256CbcEncrypt(QByteArrayView key, QByteArrayView iv, QByteArrayView plain);
std::optional<QByteArray> aes256CbcDecrypt(QByteArrayView key, QByteArrayView iv, QByteArrayView cipher);

// Cryptographically strong random bytes.
QByteArray randomBytes(int count);
// A uniform random integer in [0, bound), bound > 0, without modulo bias.
quint32 randomUniform(quint32 bound);

} // namespace lumo::crypto
