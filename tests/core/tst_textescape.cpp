/*
 * Pins down how TextEscape makes bytes and text printable on one line and reads them back. Each
 * row of the first two tables pairs a raw input with its escaped form, and the tests compare both
 * directions, so every row there is also a round trip. The last table runs backwards only, because
 * its malformed escapes lose their backslash and could not be restored.
 */
#include "textescape.h"

#include <QTest>

class TextEscapeTest : public QObject {
    Q_OBJECT
private slots:
    void bytes_data();
    void bytes();
    void text_data();
    void text();
    void unescapedTakesWhatIsNoEscape_data();
    void unescapedTakesWhatIsNoEscape();
};

void TextEscapeTest::bytes_data()
{
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("plain") << QByteArray("{N1,  12.50 }") << QStringLiteral("{N1,  12.50 }");
    // Line feed has a letter escape, but carriage return is expected in the two-digit hex form.
    QTest::newRow("line breaks") << QByteArray("a\nzarnd: stopping\r")
                                 << QStringLiteral("a\\nzarnd: stopping\\x0d");
    QTest::newRow("terminal escape") << QByteArray("\x1b[2J") << QStringLiteral("\\x1b[2J");
    QTest::newRow("backslash, tab, DEL") << QByteArray("\\\t\x7f") << QStringLiteral("\\\\\\t\\x7f");
    // Bytes count as Latin-1: 0x9b lies in the control range 0x80 to 0x9f and is escaped, while
    // 0xe9 is a printable letter and becomes U+00E9.
    QTest::newRow("C1 control, Latin-1 letter") << QByteArray("\x9b\xe9") << QStringLiteral("\\x9b\u00e9");
    // The explicit length keeps the zero byte and the b; without it the array would end after the
    // a.
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QStringLiteral("a\\x00b");
}

void TextEscapeTest::bytes()
{
    QFETCH(QByteArray, in);
    QFETCH(QString, out);
    QCOMPARE(TextEscape::bytes(in), out);
    QCOMPARE(TextEscape::unescaped(out).toLatin1(), in);
}

void TextEscapeTest::text_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("plain and CJK") << QStringLiteral("匯率 USD 1.5") << QStringLiteral("匯率 USD 1.5");
    QTest::newRow("forged log line") << QStringLiteral("x\nzarnd: stopping")
                                     << QStringLiteral("x\\nzarnd: stopping");
    QTest::newRow("CSI in text") << QStringLiteral("\u009b31m") << QStringLiteral("\\x9b31m");
    // U+009B above fits two hex digits, but U+2028 does not and takes the braced form.
    QTest::newRow("line separator") << QStringLiteral("a\u2028b") << QStringLiteral("a\\u{2028}b");
    QTest::newRow("bidi override") << QStringLiteral("\u202egnp") << QStringLiteral("\\u{202e}gnp");
    QTest::newRow("emoji pair kept") << QStringLiteral("\U0001F600") << QStringLiteral("\U0001F600");
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << QStringLiteral("\\u{d800}");
}

void TextEscapeTest::text()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(TextEscape::text(in), out);
    QCOMPARE(TextEscape::unescaped(out), in);
}

// A reader of older or damaged lines gets what stands there, never a crash.
void TextEscapeTest::unescapedTakesWhatIsNoEscape_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    // With nothing after it, the backslash itself is kept.
    QTest::newRow("backslash at the end") << QStringLiteral("a\\") << QStringLiteral("a\\");
    QTest::newRow("short hex") << QStringLiteral("\\x4") << QStringLiteral("x4");
    QTest::newRow("unclosed code point") << QStringLiteral("\\u{41") << QStringLiteral("u{41");
    // 10FFFF is the last code point, so 110000 is the first value refused.
    QTest::newRow("code point past Unicode") << QStringLiteral("\\u{110000}") << QStringLiteral("u{110000}");
    QTest::newRow("other letter") << QStringLiteral("\\q") << QStringLiteral("q");
}

void TextEscapeTest::unescapedTakesWhatIsNoEscape()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(TextEscape::unescaped(in), out);
}

QTEST_GUILESS_MAIN(TextEscapeTest)
#include "tst_textescape.moc"
