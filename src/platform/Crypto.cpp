#include "platform/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

namespace lumo::crypto {

namespace {

QByteArray digest(const EVP_MD *md, QByteArrayView data)
{
    QByteArray out(EVP_MD_get_size(md), Qt::Uninitialized);
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), size_t(data.size()), reinterpret_cast<unsigned char *>(out.data()), &length, md,
                    nullptr))
        return {};
    out.resize(int(length));
    return out;
}

struct MacDeleter
{
    void operator()(EVP_MAC *mac) const { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX *ctx) const { EVP_MAC_CTX_free(ctx); }
};

QByteArray hmac(const char *digestName, QByteArrayView key, QByteArrayView message)
{
    std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac)
        return {};
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx)
        return {};
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digestName), 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is a valid HMAC key, but OpenSSL wants a non-null pointer for it.
    static const unsigned char emptyKey = 0;
    const auto *keyBytes = key.isEmpty() ? &emptyKey : reinterpret_cast<const unsigned char *>(key.data());
    if (!EVP_MAC_init(ctx.get(), keyBytes, size_t(key.size()), params))
        return {};
    if (!EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char *>(message.data()), size_t(message.size())))
        return {};
    QByteArray out(int(EVP_MAC_CTX_get_mac_size(ctx.get())), Qt::Uninitialized);
    size_t length = 0;
    if (!EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &length, size_t(out.size())))
        return {};
    out.resize(qsizetype(length));
    return out;
}

struct CipherDeleter
{
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

constexpr int AesKeyLength = 32;
constexpr int AesBlockLength = 16;

std::optional<QByteArray> aes256Cbc(bool encrypt, QByteArrayView key, QByteArrayView iv, QByteArrayView input)
{
    if (key.size() != AesKeyLength || iv.size() != AesBlockLength)
        return std::nullopt;
    if (!encrypt && input.size() % AesBlockLength != 0)
        return std::nullopt;
    // OpenSSL's lengths are int.
    if (input.size() > std::numeric_limits<int>::max() - AesBlockLength)
        return std::nullopt;

    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return std::nullopt;
    if (!EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_cbc(), reinterpret_cast<const unsigned char *>(key.data()),
                            reinterpret_cast<const unsigned char *>(iv.data()), encrypt ? 1 : 0, nullptr))
        return std::nullopt;

    // Padding adds at most one block when encrypting; decrypting never grows.
    QByteArray out(input.size() + AesBlockLength, Qt::Uninitialized);
    auto *outBytes = reinterpret_cast<unsigned char *>(out.data());
    int written = 0;
    if (!input.isEmpty()
        && !EVP_CipherUpdate(ctx.get(), outBytes, &written, reinterpret_cast<const unsigned char *>(input.data()),
                             int(input.size())))
        return std::nullopt;
    int finalWritten = 0;
    // Fails on a wrong padding when decrypting.
    if (!EVP_CipherFinal_ex(ctx.get(), outBytes + written, &finalWritten))
        return std::nullopt;
    out.resize(written + finalWritten);
    return out;
}

} // namespace

QByteArray md5(QByteArrayView data)
{
    return digest(EVP_md5(), data);
}

QByteArray sha1(QByteArrayView data)
{
    return digest(EVP_sha1(), data);
}

QByteArray sha256(QByteArrayView data)
{
    return digest(EVP_sha256(), data);
}

QByteArray hmacSha1(QByteArrayView key, QByteArrayView message)
{
    return hmac("SHA1", key, message);
}

QByteArray hmacSha256(QByteArrayView key, QByteArrayView message)
{
    return hmac("SHA256", key, message);
}

QString toHex(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toHex());
}

std::optional<QByteArray> aes256CbcEncrypt(QByteArrayView key, QByteArrayView iv, QByteArrayView plain)
{
    return aes256Cbc(true, key, iv, plain);
}

std::optional<QByteArray> aes256CbcDecrypt(QByteArrayView key, QByteArrayView iv, QByteArrayView cipher)
{
    return aes256Cbc(false, key, iv, cipher);
}

QByteArray randomBytes(int count)
{
    if (count <= 0)
        return {};
    QByteArray out(count, Qt::Uninitialized);
    // The generator only fails when it cannot be seeded; handing out
    // predictable bytes as "random" would be worse than stopping.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1)
        qFatal("The system's random generator could not be used");
    return out;
}

quint32 randomUniform(quint32 bound)
{
    Q_ASSERT(bound > 0);
    if (bound <= 1)
        return 0;
    // Values below `threshold` would make the lowest residues more likely;
    // 2^32 mod bound of them exist, and drawing again removes them.
    const quint32 threshold = (0u - bound) % bound;
    for (;;) {
        quint32 value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof value) != 1)
            qFatal("The system's random generator could not be used");
        if (value >= threshold)
            return value % bound;
    }
}

} // namespace lumo::crypto
