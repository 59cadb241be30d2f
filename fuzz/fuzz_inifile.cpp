// The INI service over any file: reads never fail; writing one key changes no
// other key and reads back as written, or is refused and leaves the file as it
// was; writing the text a key already reads changes no byte.
//
// Input: [file bytes][value][value length: 1 byte][key choice: 1 byte]. The
// key is one of the settings file's fifteen, in a spelling the choice byte
// picks; the value's bytes are read as UTF-8, so that it may hold characters
// the file's code page cannot store.

#include "exception.h"
#include "fuzzsupport.h"
#include "inifile.h"

#include <QList>
#include <QPair>

namespace {

using Name = QPair<QString, QString>; // section, key

const Name kSettingsKeys[] = {
    {"SYSTEM", "PHONE_NUMBER"}, {"Send", "PORT"},       {"Send", "SPEED"},      {"Screen", "caption1"},
    {"Screen", "caption2"},     {"Screen", "caption3"}, {"Screen", "caption4"}, {"Screen", "caption5"},
    {"Screen", "caption6"},     {"Screen", "mask1"},    {"Screen", "mask2"},    {"Screen", "mask3"},
    {"Screen", "mask4"},        {"Screen", "mask5"},    {"Screen", "mask6"},
};
constexpr int kSettingsKeyCount = int(std::size(kSettingsKeys));

constexpr int kNoCut = 1 << 20;
constexpr int kConsoleBuffer = 200;
constexpr int kMaxHarvested = 64;
const QString kMissing = QStringLiteral("\x01missing");

bool sameKey(const Name& a, const Name& b)
{
    return fuzz::blanksTrimmed(a.first).compare(fuzz::blanksTrimmed(b.first), Qt::CaseInsensitive) == 0
           && fuzz::blanksTrimmed(a.second).compare(fuzz::blanksTrimmed(b.second), Qt::CaseInsensitive) == 0;
}

// Roughly the keys the file holds: enough names to notice a write that touched
// another key. Odd lines yield odd names, which read as missing both times.
QList<Name> keysIn(const QByteArray& file)
{
    QList<Name> names(std::begin(kSettingsKeys), std::end(kSettingsKeys));
    QString section;
    for (const QByteArray& line : file.split('\n')) {
        if (names.size() >= kSettingsKeyCount + kMaxHarvested)
            break;
        const QByteArray text = line.trimmed();
        if (text.startsWith('[')) {
            const qsizetype close = text.indexOf(']');
            section = QString::fromUtf8(text.mid(1, close < 0 ? -1 : close - 1));
        } else if (const qsizetype eq = line.indexOf('='); eq > 0 && !section.isNull()) {
            names.append({section, QString::fromUtf8(line.left(eq))});
        }
    }
    return names;
}

// The written key in the spelling the choice byte asks for; the service
// compares names without regard to case and blanks around them.
Name spelledKey(quint8 choice)
{
    Name name = kSettingsKeys[choice % kSettingsKeyCount];
    if (choice & 0x10)
        name.first = name.first.toLower();
    if (choice & 0x20)
        name.second = name.second.toUpper();
    if (choice & 0x40)
        name.second = QStringLiteral(" %1\t").arg(name.second);
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const quint8 choice = data[size - 1];
    const size_t valueLength = qMin<size_t>(data[size - 2], size - 2);
    const size_t fileLength = size - 2 - valueLength;
    const QByteArray file(reinterpret_cast<const char*>(data), qsizetype(fileLength));
    const QString value =
        QString::fromUtf8(reinterpret_cast<const char*>(data) + fileLength, qsizetype(valueLength));
    const Name written = spelledKey(choice);

    const QString path = fuzz::scratchDir() + QStringLiteral("/ZARN.INI");
    fuzz::writeFile(path, file.constData(), size_t(file.size()));

    const QList<Name> names = keysIn(file);
    QStringList before;
    for (const Name& name : names)
        before << IniFile::readString(name.first, name.second, kMissing, kNoCut, path);

    try {
        IniFile::writeStrings(path, {{written.first, written.second, value}});
    } catch (const ESaveError&) {
        FUZZ_CHECK(fuzz::readFile(path) == file); // refused: a text the file's encoding cannot hold
        return 0;
    }
    const QByteArray after = fuzz::readFile(path);

    // A write that leaves no byte the file's encoding could not read may turn a
    // legacy file into valid UTF-8; its other texts then read differently, though
    // their bytes stay.
    if (IniFile::encodingOf(after) == IniFile::encodingOf(file)) {
        for (qsizetype i = 0; i < names.size(); ++i) {
            if (!sameKey(names[i], written))
                FUZZ_CHECK(IniFile::readString(names[i].first, names[i].second, kMissing, kNoCut, path)
                           == before[i]);
        }
    }
    const QString readBack = IniFile::readString(written.first, written.second, kMissing, kNoCut, path);
    if (fuzz::readsBackAsIs(value))
        FUZZ_CHECK(readBack == value);
    // The console reads through a buffer of 200 characters; a cut keeps
    // characters outside the Basic Multilingual Plane whole.
    qsizetype kept = qMin<qsizetype>(readBack.size(), kConsoleBuffer - 1);
    if (kept < readBack.size() && readBack[kept - 1].isHighSurrogate())
        --kept;
    FUZZ_CHECK(IniFile::readString(written.first, written.second, kMissing, kConsoleBuffer, path)
               == readBack.left(kept));
    // Writing what a key reads changes no byte.
    FUZZ_CHECK(IniFile::writeString(written.first, written.second, readBack, path));
    FUZZ_CHECK(fuzz::readFile(path) == after);
    return 0;
}
