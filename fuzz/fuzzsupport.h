#pragma once

// Small helpers shared by the fuzz targets.

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

// A broken property is a finding like a crash: say which one, then abort so
// that libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "property broken: %s (%s:%d)\n", #condition, __FILE__, __LINE__);           \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)

namespace fuzz {

// The bytes of one delivery: the fuzzer picks its length, up to maxChunk.
inline QByteArray nextChunk(FuzzedDataProvider& data, int maxChunk)
{
    const size_t length = data.ConsumeIntegralInRange<size_t>(1, size_t(maxChunk));
    const std::string bytes = data.ConsumeBytesAsString(length);
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// A folder of this process's own, made once and removed at exit, so that
// parallel fuzzing jobs do not share files. Under $TMPDIR when set (run.sh
// sets one it removes afterwards, since a crash leaves the folder behind),
// otherwise in memory where the system has /dev/shm: the INI service renames
// its new file over the old one, which on a disk file system costs a flush
// and would take most of each run.
inline const QString& scratchDir()
{
    static const QString parent =
        qEnvironmentVariableIsSet("TMPDIR") || !QDir(QStringLiteral("/dev/shm")).exists()
            ? QDir::tempPath()
            : QStringLiteral("/dev/shm");
    static const QTemporaryDir dir(parent + QStringLiteral("/balo-fuzz-XXXXXX"));
    if (!dir.isValid())
        std::abort();
    static const QString path = dir.path();
    return path;
}

inline void writeFile(const QString& path, const char* bytes, size_t size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(bytes, qint64(size));
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    return file.readAll();
}

// Blanks and tabs off both ends: what the INI service drops around names and values.
inline QString blanksTrimmed(QString text)
{
    while (text.startsWith(u' ') || text.startsWith(u'\t'))
        text.remove(0, 1);
    while (text.endsWith(u' ') || text.endsWith(u'\t'))
        text.chop(1);
    return text;
}

// A value that the INI service's reading rules give back unchanged once
// written: no blanks at its ends, no quote in front (a pair of quotes around
// a value is dropped), nothing that writing replaces by a blank (line breaks,
// NUL and the end-of-file mark ^Z).
inline bool readsBackAsIs(const QString& value)
{
    if (value.contains(u'\r') || value.contains(u'\n') || value.contains(QChar(0))
        || value.contains(QChar(0x1A)))
        return false;
    if (value != blanksTrimmed(value))
        return false;
    return !(value.startsWith(u'"') || value.startsWith(u'\''));
}

} // namespace fuzz
