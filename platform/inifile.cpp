#include "inifile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr QByteArrayView kUtf8Bom = "\xEF\xBB\xBF";
constexpr int kMaxLinkHops = 40;

// One line of the file as byte offsets; its carriage returns and line feed lie
// between textEnd and end. Only an LF ends a line: a last line without one has
// no break, even when it ends in CR.
struct Line {
    qsizetype start = 0;
    qsizetype textEnd = 0;
    qsizetype end = 0;
    bool endsInLf = false;
    bool hasBreak() const { return endsInLf; }
};

enum class LineKind { Blank, Comment, Section, Key, Other };

struct ParsedLine {
    Line span;
    LineKind kind = LineKind::Other;
    QString name;               // section or key name, blanks trimmed
    qsizetype valueStart = 0;   // key lines: first byte after "=" and its blanks
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

QByteArrayView trimBlanks(QByteArrayView text)
{
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

QString nameOf(QByteArrayView text) { return QString::fromUtf8(trimBlanks(text)); }

bool sameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

qsizetype bomLength(const QByteArray& bytes) { return bytes.startsWith(kUtf8Bom) ? kUtf8Bom.size() : 0; }

// Carriage returns at the end of a line belong to its break, however many there
// are and whether an LF follows or not: a value must read the same before and
// after another line is written behind it.
qsizetype textEndBefore(const QByteArray& bytes, qsizetype start, qsizetype breakAt)
{
    qsizetype end = breakAt;
    while (end > start && bytes[end - 1] == '\r')
        --end;
    return end;
}

QList<Line> splitLines(const QByteArray& bytes)
{
    QList<Line> lines;
    qsizetype start = bomLength(bytes);
    while (start < bytes.size()) {
        const qsizetype lf = bytes.indexOf('\n', start);
        const qsizetype breakAt = lf < 0 ? bytes.size() : lf;
        const qsizetype next = lf < 0 ? bytes.size() : lf + 1;
        lines.append({start, textEndBefore(bytes, start, breakAt), next, lf >= 0});
        start = next;
    }
    return lines;
}

ParsedLine parseLine(const QByteArray& bytes, const Line& span)
{
    ParsedLine line{span};
    const QByteArrayView raw = QByteArrayView(bytes).sliced(span.start, span.textEnd - span.start);
    const QByteArrayView text = trimBlanks(raw);
    const qsizetype eq = raw.indexOf('=');
    if (text.isEmpty()) {
        line.kind = LineKind::Blank;
    } else if (text.front() == ';' || text.front() == '#') {
        line.kind = LineKind::Comment;
    } else if (text.front() == '[') {
        const qsizetype close = text.indexOf(']');
        line.kind = LineKind::Section;
        line.name = nameOf(text.sliced(1, (close < 0 ? text.size() : close) - 1));
    } else if (eq >= 0) {
        line.kind = LineKind::Key;
        line.name = nameOf(raw.first(eq));
        line.valueStart = span.start + eq + 1;
        while (line.valueStart < span.textEnd && isBlank(bytes[line.valueStart]))
            ++line.valueStart;
    }
    return line;
}

QList<ParsedLine> parse(const QByteArray& bytes)
{
    QList<ParsedLine> lines;
    for (const Line& span : splitLines(bytes))
        lines.append(parseLine(bytes, span));
    return lines;
}

// Where a key is, or where it would go. Only the first section of the name counts.
struct Location {
    qsizetype header = -1;
    qsizetype keyLine = -1;
    qsizetype lastKeyLine = -1;
};

Location locate(const QList<ParsedLine>& lines, QByteArrayView section, QByteArrayView key)
{
    const QString sectionName = nameOf(section);
    const QString keyName = nameOf(key);
    Location at;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const ParsedLine& line = lines[i];
        if (line.kind == LineKind::Section) {
            if (at.header >= 0)
                break;
            if (sameName(line.name, sectionName))
                at.header = i;
        } else if (at.header >= 0 && line.kind == LineKind::Key) {
            at.lastKeyLine = i;
            if (at.keyLine < 0 && sameName(line.name, keyName))
                at.keyLine = i;
        }
    }
    return at;
}

QByteArray unquote(QByteArrayView value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.sliced(1, value.size() - 2);
    return value.toByteArray();
}

QString cut(const QString& text, int bufferSize) { return text.left(qMax(bufferSize - 1, 0)); }

QString defaultResult(QString defaultValue, int bufferSize)
{
    // As the Windows service does: the default loses its trailing blanks.
    while (defaultValue.endsWith(QLatin1Char(' ')))
        defaultValue.chop(1);
    return cut(defaultValue, bufferSize);
}

// ---- writing ----

// A format received from a sign may hold a line break; written as it is it
// would end the key's line and add or change another key, so line breaks and
// NUL become blanks rather than refusing the whole write.
QByteArray neutralised(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    for (char& c : bytes) {
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    }
    return bytes;
}

QByteArray lineBreakOf(const QByteArray& bytes)
{
    const qsizetype lf = bytes.indexOf('\n');
    return (lf > 0 && bytes[lf - 1] == '\r') ? QByteArray("\r\n") : QByteArray("\n");
}

bool endsBlank(const QList<ParsedLine>& lines) { return lines.isEmpty() || lines.last().kind == LineKind::Blank; }

QByteArray withKeyWritten(QByteArray bytes, const QByteArray& section, const QByteArray& key,
                          const QByteArray& value)
{
    const QList<ParsedLine> lines = parse(bytes);
    const Location at = locate(lines, section, key);
    const QByteArray eol = lineBreakOf(bytes);
    const QByteArray keyLine = key + '=' + value;

    if (at.keyLine >= 0) {
        const Line& span = lines[at.keyLine].span;
        const qsizetype from = lines[at.keyLine].valueStart;
        return bytes.replace(from, span.textEnd - from, value);
    }
    if (at.header >= 0) {
        const Line& after = lines[at.lastKeyLine >= 0 ? at.lastKeyLine : at.header].span;
        return bytes.insert(after.end, after.hasBreak() ? keyLine + eol : eol + keyLine);
    }
    if (!lines.isEmpty() && !lines.last().span.hasBreak())
        bytes += eol;
    if (!endsBlank(lines))
        bytes += eol;
    return bytes + '[' + section + ']' + eol + keyLine + eol;
}

// Root passes access() for any file, so a file or folder with every write bit
// off is taken as read-only too; the user made it so on purpose.
bool writable(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0)
        return false;
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && ::access(native.constData(), W_OK) == 0;
}

// The link stays a link: we write the file it points to.
QString resolvedLinks(QString path)
{
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        const QFileInfo info(path);
        if (!info.isSymLink())
            return path;
        path = info.symLinkTarget();
    }
    return path;
}

bool readExisting(const QString& path, QByteArray& bytes)
{
    if (!QFileInfo::exists(path))
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bytes = file.readAll();
    return file.error() == QFileDevice::NoError;
}

// After the rename the directory entry must reach the disk too.
void syncDirectory(const QString& directory)
{
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// QSaveFile writes a temporary file beside the target, flushes it to disk and
// renames it over the target, keeping the target's permissions.
bool replaceFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(bytes);
    if (!file.commit()) // also fails, and drops the temporary file, after a failed write
        return false;
    syncDirectory(QFileInfo(path).absolutePath());
    return true;
}

} // namespace

namespace IniFile {

QString readString(const QString& section, const QString& key, const QString& defaultValue,
                   int bufferSize, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return defaultResult(defaultValue, bufferSize);
    const QByteArray bytes = file.readAll();
    const QList<ParsedLine> lines = parse(bytes);
    const Location at = locate(lines, section.toUtf8(), key.toUtf8());
    if (at.keyLine < 0)
        return defaultResult(defaultValue, bufferSize);
    const ParsedLine& line = lines[at.keyLine];
    const QByteArrayView value = QByteArrayView(bytes).sliced(line.valueStart, line.span.textEnd - line.valueStart);
    return cut(QString::fromUtf8(unquote(trimBlanks(value))), bufferSize);
}

bool writeString(const QString& section, const QString& key, const QString& value, const QString& path)
{
    const QString target = resolvedLinks(path);
    if (!writable(QFileInfo(target).absolutePath()))
        return false;
    if (QFileInfo::exists(target) && !writable(target))
        return false;
    QByteArray bytes;
    if (!readExisting(target, bytes))
        return false;
    return replaceFile(target, withKeyWritten(bytes, neutralised(section), neutralised(key), neutralised(value)));
}

} // namespace IniFile
