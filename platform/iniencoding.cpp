#include "iniencoding.h"

#include <QHash>
#include <QMutex>
#include <QtGlobal>

namespace IniEncoding {

namespace {

constexpr const char* kDefaultCodePage = "950";

// The converter's own knowledge of its lead bytes: fed alone, a lead byte gives
// no character yet, since the converter waits for the second byte.
std::bitset<256> leadBytesOf(const QByteArray& converter)
{
    static QMutex mutex;
    static QHash<QByteArray, std::bitset<256>> known;
    const QMutexLocker lock(&mutex);
    if (const auto found = known.constFind(converter); found != known.cend())
        return *found;
    std::bitset<256> leads;
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        QStringDecoder decoder(converter.constData());
        leads[size_t(byte)] = QString(decoder.decode(QByteArray(1, char(byte)))).isEmpty();
    }
    known.insert(converter, leads);
    return leads;
}

// The converter for a code page given as a number (950) or as a name (Big5).
QByteArray converterFor(const QByteArray& codePage)
{
    bool isNumber = false;
    codePage.toInt(&isNumber);
    const QList<QByteArray> candidates =
        isNumber ? QList<QByteArray>{"windows-" + codePage, "cp" + codePage, "ibm-" + codePage}
                 : QList<QByteArray>{codePage};
    for (const QByteArray& name : candidates) {
        if (QStringDecoder(name.constData()).isValid())
            return name;
    }
    return {};
}

Encoding legacyEncoding()
{
    QByteArray codePage = qgetenv("BALO_CODEPAGE").trimmed();
    if (codePage.isEmpty())
        codePage = kDefaultCodePage;
    QByteArray converter = converterFor(codePage);
    if (converter.isEmpty()) {
        qWarning("BALO_CODEPAGE=%s names no code page known here; using %s", codePage.constData(),
                 kDefaultCodePage);
        codePage = kDefaultCodePage;
        converter = converterFor(codePage);
    }
    if (converter.isEmpty()) // a Qt without ICU: every byte is still kept
        converter = "ISO-8859-1";
    return {converter, QStringLiteral("code page %1").arg(QString::fromLatin1(codePage)),
            leadBytesOf(converter)};
}

// Valid UTF-8 is what Qt's decoder reads and gives back byte for byte: an
// invalid, overlong or cut sequence does not come back the same.
bool isValidUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    return !decoder.hasError() && text.toUtf8() == bytes;
}

} // namespace

bool hasBom(QByteArrayView bytes)
{
    return bytes.startsWith(kUtf8Bom);
}

Encoding encodingFor(QByteArrayView bytes)
{
    if (hasBom(bytes) || isValidUtf8(bytes))
        return {{}, QStringLiteral("UTF-8"), {}};
    return legacyEncoding();
}

} // namespace IniEncoding
