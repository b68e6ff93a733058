#include "model/StringCipher.h"

#include <QRegularExpression>
#include <QTest>

using namespace lumo;

namespace {
// Vectors written by Python's `cryptography` package, so a mistake in our own
// AES or Base64 handling cannot cancel out against itself.
const QString VectorKey = QStringLiteral("K3yT3xtOfThirtyTwoCharactersAbcd");
const QString OtherKey = QStringLiteral("AnotherKeyOfThirtyTwoCharacters0");
} // namespace

class TestStringCipher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decryptsForeignVectors_data()
    {
        QTest::addColumn<QString>("cipherText");
        QTest::addColumn<QString>("plain");
        QTest::newRow("timestamp") << "Ab3dEf9hIj2kLm4nCJXimdZMMlbbJDKUQDuPtA=="
                                   << "1700000000";
        QTest::newRow("non-ASCII") << "Ab3dEf9hIj2kLm4npNR18CPRhBg3xZwiUnHRwATUXeDeLNrEsiYe7hjzZb0="
                                   << QStringLiteral("héllo wörld ✓");
        QTest::newRow("JSON") << "Ab3dEf9hIj2kLm4nJsfPxDOYxBVsWW02h9wzm1JDpCNAxzVMieQol69nCQEAQEpxzhpakohl9KxhyDki"
                              << R"({"state": "ok", "serverKey": "x"})";
        QTest::newRow("not UTF-8 gives empty") << "Ab3dEf9hIj2kLm4n4ILP/ViYsq/w5fq8JMpv1A=="
                                               << "";
    }
    void decryptsForeignVectors()
    {
        QFETCH(QString, cipherText);
        QFETCH(QString, plain);
        const auto result = cipher::decrypt(cipherText, VectorKey);
        QVERIFY(result);
        QCOMPARE(*result, plain);
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("plain");
        QTest::newRow("one char") << "x";
        QTest::newRow("block") << "0123456789abcdef";
        QTest::newRow("unicode") << QStringLiteral("ключ 鍵 🔑");
        QTest::newRow("long") << QString(1000, QChar(u'z'));
    }
    void roundTrip()
    {
        QFETCH(QString, plain);
        const auto sealed = cipher::encrypt(plain, VectorKey);
        QVERIFY(sealed);
        QCOMPARE(cipher::decrypt(*sealed, VectorKey), plain);
    }

    void encryptFormat()
    {
        const auto sealed = cipher::encrypt(QStringLiteral("1700000000"), VectorKey);
        QVERIFY(sealed);
        QCOMPARE(sealed->size(), 40);
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9]{16}[A-Za-z0-9+/]+=*$")).match(*sealed).hasMatch());
        // A fresh vector each time.
        QVERIFY(*sealed != *cipher::encrypt(QStringLiteral("1700000000"), VectorKey));
    }

    void refusals()
    {
        QVERIFY(!cipher::encrypt(QString(), VectorKey));
        QVERIFY(!cipher::encrypt(QStringLiteral("x"), VectorKey.left(31)));
        QVERIFY(!cipher::encrypt(QStringLiteral("x"), VectorKey + u'x'));
        // 32 characters but 33 UTF-8 bytes.
        QVERIFY(!cipher::encrypt(QStringLiteral("x"), VectorKey.left(31) + QStringLiteral("é")));

        const QString sealed = *cipher::encrypt(QStringLiteral("secret"), VectorKey);
        QVERIFY(!cipher::decrypt(sealed.left(16), VectorKey));
        QVERIFY(!cipher::decrypt(sealed, VectorKey.left(31)));
        // A wrong key fails on the padding, except about once in 256 random
        // initialisation vectors, where it yields other bytes.
        const auto wrong = cipher::decrypt(sealed, OtherKey);
        QVERIFY(!wrong || *wrong != QStringLiteral("secret"));
        QVERIFY(!cipher::decrypt(sealed.left(16) + QStringLiteral("not*base64!"), VectorKey));
        QVERIFY(!cipher::decrypt(sealed.left(16) + QStringLiteral("QUJD"), VectorKey)); // 3 bytes: not whole blocks
        QVERIFY(!cipher::decrypt(sealed + QStringLiteral("\n"), VectorKey));
    }

    void randomTextUsesLettersAndDigits()
    {
        const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9]{32}$"));
        QSet<QString> seen;
        bool lower = false, upper = false, digit = false;
        for (int i = 0; i < 200; ++i) {
            const QString text = cipher::randomText(32);
            QVERIFY2(allowed.match(text).hasMatch(), qPrintable(text));
            seen.insert(text);
            for (QChar c : text) {
                lower |= c.isLower();
                upper |= c.isUpper();
                digit |= c.isDigit();
            }
        }
        QCOMPARE(seen.size(), 200);
        QVERIFY(lower && upper && digit);
    }
};

QTEST_GUILESS_MAIN(TestStringCipher)
#include "tst_stringcipher.moc"
