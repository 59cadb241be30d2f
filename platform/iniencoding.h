#pragma once

// The encoding of a settings file, as the INI file service reads and writes
// it: UTF-8, or the legacy code page of the old console's files (950 unless
// BALO_CODEPAGE names another), through Qt's ICU converters.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <QStringEncoder>

#include <bitset>
#include <optional>

namespace IniEncoding {

// An array, not a view of a literal: the linker merges string literals, and a
// view made at compile time was seen pointing one byte before its text.
inline constexpr char kUtf8BomBytes[] = {'\xEF', '\xBB', '\xBF'};
inline const QByteArrayView kUtf8Bom(kUtf8BomBytes, sizeof kUtf8BomBytes);

// The file's encoding: UTF-8, or a legacy code page through Qt's ICU converters.
struct Encoding {
    QByteArray converter;       // empty for UTF-8
    QString label;              // "UTF-8" or "code page 950", for messages
    std::bitset<256> leadBytes; // first bytes of double-byte characters

    bool isUtf8() const { return converter.isEmpty(); }

    QString decode(QByteArrayView bytes) const
    {
        QStringDecoder decoder = isUtf8()
                                     ? QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless)
                                     : QStringDecoder(converter.constData(), QStringDecoder::Flag::Stateless);
        return decoder.decode(bytes);
    }

    // The bytes of the text, or nothing when the encoding cannot hold it. A
    // converter that cannot map a character puts a substitute in its place
    // ("?" or ^Z), and some map to a look-alike; only a text that decodes back
    // to itself is held.
    std::optional<QByteArray> encode(const QString& text) const
    {
        if (text.contains(QChar::ReplacementCharacter))
            return std::nullopt;
        QStringEncoder encoder = isUtf8()
                                     ? QStringEncoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless)
                                     : QStringEncoder(converter.constData(), QStringEncoder::Flag::Stateless);
        const QByteArray bytes = encoder.encode(text);
        if (encoder.hasError() || decode(bytes) != text)
            return std::nullopt;
        return bytes;
    }

    // Where the character that begins at i ends. A lead byte and the byte after
    // it are one character when the converter reads them as one; otherwise the
    // second byte is a character of its own, as the converter reads it too.
    qsizetype charEnd(QByteArrayView text, qsizetype i) const
    {
        if (!leadBytes[uchar(text[i])] || i + 1 >= text.size())
            return i + 1;
        const QString pair = decode(text.sliced(i, 2));
        const bool one = pair.size() == 1 || (pair.size() == 2 && pair[0].isHighSurrogate());
        return one ? i + 2 : i + 1;
    }
};

bool hasBom(QByteArrayView bytes);
// UTF-8 with a byte order mark or as valid UTF-8, else the legacy code page.
Encoding encodingFor(QByteArrayView bytes);

} // namespace IniEncoding
