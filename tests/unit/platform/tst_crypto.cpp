#include "platform/Crypto.h"

#include <QProcess>
#include <QSet>
#include <QtTest>

using namespace lumo;

namespace {

// Runs the openssl command line tool as an independent AES implementation.
std::optional<QByteArray> opensslAes(bool decrypt, const QByteArray &key, const QByteArray &iv, const QByteArray &input)
{
    QProcess process;
    QStringList args {
        "enc", "-aes-256-cbc", "-K", QString::fromLatin1(key.toHex()), "-iv", QString::fromLatin1(iv.toHex())};
    if (decrypt)
        args << "-d";
    process.start("openssl", args);
    if (!process.waitForStarted())
        return std::nullopt;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

const QByteArray Key = QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const QByteArray Iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");

} // namespace

class CryptoTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void digests_data()
    {
        QTest::addColumn<QString>("algorithm");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("expected");

        // RFC 1321, appendix A.5
        QTest::newRow("md5 empty") << "md5" << QByteArray("") << "d41d8cd98f00b204e9800998ecf8427e";
        QTest::newRow("md5 a") << "md5" << QByteArray("a") << "0cc175b9c0f1b6a831c399e269772661";
        QTest::newRow("md5 abc") << "md5" << QByteArray("abc") << "900150983cd24fb0d6963f7d28e17f72";
        QTest::newRow("md5 message digest")
            << "md5" << QByteArray("message digest") << "f96b697d7cb7938d525a2f31aaf161d0";
        QTest::newRow("md5 alphabet") << "md5" << QByteArray("abcdefghijklmnopqrstuvwxyz")
                                      << "c3fcd3d76192e4007dfb496cca67e13b";
        QTest::newRow("md5 alphanumeric")
            << "md5" << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
            << "d174ab98d277d9f5a5611c2c9f419d9f";
        QTest::newRow("md5 digits") << "md5" << QByteArray("1234567890").repeated(8)
                                    << "57edf4a22be3c955ac49da2e2107b67a";

        // FIPS 180-4 examples
        QTest::newRow("sha256 abc") << "sha256" << QByteArray("abc")
                                    << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        QTest::newRow("sha256 448 bits") << "sha256"
                                         << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                         << "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
        QTest::newRow("sha256 empty") << "sha256" << QByteArray("")
                                      << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        QTest::newRow("sha256 million a") << "sha256" << QByteArray(1000000, 'a')
                                          << "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
        QTest::newRow("sha1 abc") << "sha1" << QByteArray("abc") << "a9993e364706816aba3e25717850c26c9cd0d89d";
    }

    void digests()
    {
        QFETCH(QString, algorithm);
        QFETCH(QByteArray, message);
        QFETCH(QString, expected);
        const QByteArray result = algorithm == "md5" ? crypto::md5(message)
            : algorithm == "sha1"                    ? crypto::sha1(message)
                                                     : crypto::sha256(message);
        QCOMPARE(crypto::toHex(result), expected);
    }

    void hmacs_data()
    {
        QTest::addColumn<QString>("algorithm");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("expected"); // may be a truncated prefix

        const QByteArray key25 = QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819");
        const QByteArray bigMessage1 = "Test Using Larger Than Block-Size Key - Hash Key First";

        // RFC 2202, section 3
        QTest::newRow("sha1 1") << "sha1" << QByteArray(20, '\x0b') << QByteArray("Hi There")
                                << "b617318655057264e28bc0b6fb378c8ef146be00";
        QTest::newRow("sha1 2") << "sha1" << QByteArray("Jefe") << QByteArray("what do ya want for nothing?")
                                << "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79";
        QTest::newRow("sha1 3") << "sha1" << QByteArray(20, '\xaa') << QByteArray(50, '\xdd')
                                << "125d7342b9ac11cd91a39af48aa17b4f63f175d3";
        QTest::newRow("sha1 4") << "sha1" << key25 << QByteArray(50, '\xcd')
                                << "4c9007f4026250c6bc8414f9bf50c86c2d7235da";
        QTest::newRow("sha1 5") << "sha1" << QByteArray(20, '\x0c') << QByteArray("Test With Truncation")
                                << "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04";
        QTest::newRow("sha1 6") << "sha1" << QByteArray(80, '\xaa') << bigMessage1
                                << "aa4ae5e15272d00e95705637ce8a3b55ed402112";
        QTest::newRow("sha1 7") << "sha1" << QByteArray(80, '\xaa')
                                << QByteArray(
                                       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data")
                                << "e8e99d0f45237d786d6bbaa7965c7808bbff1a91";

        // RFC 4231, section 4
        QTest::newRow("sha256 1") << "sha256" << QByteArray(20, '\x0b') << QByteArray("Hi There")
                                  << "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7";
        QTest::newRow("sha256 2") << "sha256" << QByteArray("Jefe") << QByteArray("what do ya want for nothing?")
                                  << "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
        QTest::newRow("sha256 3") << "sha256" << QByteArray(20, '\xaa') << QByteArray(50, '\xdd')
                                  << "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe";
        QTest::newRow("sha256 4") << "sha256" << key25 << QByteArray(50, '\xcd')
                                  << "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b";
        QTest::newRow("sha256 5 truncated") << "sha256" << QByteArray(20, '\x0c') << QByteArray("Test With Truncation")
                                            << "a3b6167473100ee06e0c796c2955552b";
        QTest::newRow("sha256 6") << "sha256" << QByteArray(131, '\xaa') << bigMessage1
                                  << "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54";
        QTest::newRow("sha256 7") << "sha256" << QByteArray(131, '\xaa')
                                  << QByteArray("This is a test using a larger than block-size key and a larger than "
                                                "block-size data. The key needs to be hashed before being used by the "
                                                "HMAC algorithm.")
                                  << "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2";
    }

    void hmacs()
    {
        QFETCH(QString, algorithm);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, message);
        QFETCH(QString, expected);
        const QByteArray result
            = algorithm == "sha1" ? crypto::hmacSha1(key, message) : crypto::hmacSha256(key, message);
        QCOMPARE(result.size(), algorithm == "sha1" ? 20 : 32);
        QCOMPARE(crypto::toHex(result).left(expected.size()), expected);
    }

    void hmacWithEmptyKeyAndMessage()
    {
        QCOMPARE(crypto::toHex(crypto::hmacSha1({}, {})), QString("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"));
    }

    void aesAgreesWithOpensslTool_data()
    {
        QTest::addColumn<int>("length");
        for (int length : {0, 1, 15, 16, 17, 31, 32, 33, 1000})
            QTest::addRow("%d bytes", length) << length;
    }

    void aesAgreesWithOpensslTool()
    {
        QFETCH(int, length);
        const QByteArray key = crypto::randomBytes(32);
        const QByteArray iv = crypto::randomBytes(16);
        const QByteArray plain = crypto::randomBytes(length);

        const auto ours = crypto::aes256CbcEncrypt(key, iv, plain);
        QVERIFY(ours);
        QCOMPARE(ours->size(), (length / 16 + 1) * 16);
        const auto theirsDecrypted = opensslAes(true, key, iv, *ours);
        QVERIFY2(theirsDecrypted, "openssl enc -d failed on our cipher text");
        QCOMPARE(*theirsDecrypted, plain);

        const auto theirs = opensslAes(false, key, iv, plain);
        QVERIFY2(theirs, "openssl enc failed");
        QCOMPARE(*theirs, *ours);
        const auto oursDecrypted = crypto::aes256CbcDecrypt(key, iv, *theirs);
        QVERIFY(oursDecrypted);
        QCOMPARE(*oursDecrypted, plain);
    }

    void aesRejectsBadInput_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("iv");
        QTest::addColumn<QByteArray>("cipher");

        const QByteArray good = *crypto::aes256CbcEncrypt(Key, Iv, "sixteen byte msg and some more");
        QCOMPARE(good.size(), 32);

        QByteArray tamperedLast = good;
        tamperedLast[31] = char(tamperedLast[31] ^ 0x5a);
        // Makes the last plain byte, the padding length, zero: never valid.
        QByteArray zeroPadding = good;
        zeroPadding[15] = char(zeroPadding[15] ^ 0x02 ^ 0x00);

        QTest::newRow("short key") << Key.left(31) << Iv << good;
        QTest::newRow("long key") << Key + 'x' << Iv << good;
        QTest::newRow("short iv") << Key << Iv.left(15) << good;
        QTest::newRow("long iv") << Key << Iv + 'x' << good;
        QTest::newRow("tampered last block") << Key << Iv << tamperedLast;
        QTest::newRow("zero padding length") << Key << Iv << zeroPadding;
        QTest::newRow("length 31") << Key << Iv << good.left(31);
        QTest::newRow("length 33") << Key << Iv << good + 'x';
        QTest::newRow("empty") << Key << Iv << QByteArray();
    }

    void aesRejectsBadInput()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, iv);
        QFETCH(QByteArray, cipher);
        QVERIFY(!crypto::aes256CbcDecrypt(key, iv, cipher));
    }

    void aesEncryptRejectsBadKeyOrIv()
    {
        QVERIFY(!crypto::aes256CbcEncrypt(Key.left(16), Iv, "text"));
        QVERIFY(!crypto::aes256CbcEncrypt(Key, Iv.left(8), "text"));
        QVERIFY(!crypto::aes256CbcEncrypt({}, {}, {}));
    }

    void randomBytes()
    {
        QCOMPARE(crypto::randomBytes(0).size(), 0);
        const QByteArray a = crypto::randomBytes(32);
        const QByteArray b = crypto::randomBytes(32);
        QCOMPARE(a.size(), 32);
        QCOMPARE(b.size(), 32);
        QVERIFY(a != b);
    }

    void randomUniformStaysInRange()
    {
        for (int i = 0; i < 100; ++i)
            QCOMPARE(crypto::randomUniform(1), 0u);

        QSet<quint32> seen;
        for (int i = 0; i < 5000; ++i) {
            const quint32 value = crypto::randomUniform(36);
            QVERIFY(value < 36);
            seen.insert(value);
        }
        QCOMPARE(seen.size(), 36);

        // Half of all 32-bit values lie above this bound, so a draw that is not
        // rejected and reduced would show up at once.
        const quint32 bound = 0x80000001u;
        for (int i = 0; i < 1000; ++i)
            QVERIFY(crypto::randomUniform(bound) < bound);
        QVERIFY(crypto::randomUniform(0xffffffffu) < 0xffffffffu);
    }
};

QTEST_GUILESS_MAIN(CryptoTest)
#include "tst_crypto.moc"
