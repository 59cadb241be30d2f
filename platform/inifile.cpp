#include "inifile.h"

#include "durablefile.h"
#include "exception.h"
#include "iniencoding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace IniEncoding;

constexpr char kEndOfFile = '\x1A'; // ^Z, the mark DOS editors put at the end
constexpr int kMaxLinkHops = 40;

// A write that cannot be done; writeStrings adds the file's name.
struct Refusal {
    QString cause;
};

// ---- reading ----

// One line of the file as byte offsets. Its text ends at its first NUL; its
// break (CR, LF or CR LF) lies between breakStart and end.
struct Line {
    qsizetype start = 0;
    qsizetype textEnd = 0;
    qsizetype breakStart = 0;
    qsizetype end = 0;
    bool hasBreak() const { return end > breakStart; }
};

enum class LineKind { Blank, Comment, Section, Key, Other };

struct ParsedLine {
    Line span;
    LineKind kind = LineKind::Other;
    QString name;             // section or key name, blanks trimmed
    qsizetype valueStart = 0; // key lines: first byte after "=" and its blanks
};

// The part of the file that holds lines: after a byte order mark, before the
// end-of-file marks at the end.
struct Content {
    qsizetype start = 0;
    qsizetype end = 0;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Blanks are single bytes in every encoding we read, and never the second byte
// of a double-byte character, so they can be trimmed byte by byte.
QByteArrayView trimBlanks(QByteArrayView text)
{
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

// The first character c of the text, stepping over double-byte characters.
qsizetype findChar(const Encoding& encoding, QByteArrayView text, char c)
{
    for (qsizetype i = 0; i < text.size(); i = encoding.charEnd(text, i)) {
        if (text[i] == c)
            return i;
    }
    return -1;
}

qsizetype lastCharStart(const Encoding& encoding, QByteArrayView text)
{
    qsizetype last = -1;
    for (qsizetype i = 0; i < text.size(); i = encoding.charEnd(text, i))
        last = i;
    return last;
}

bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A name as the caller gives it, without the blanks the file's names lose too.
QString blanksTrimmed(QString name)
{
    while (name.startsWith(u' ') || name.startsWith(u'\t'))
        name.remove(0, 1);
    while (name.endsWith(u' ') || name.endsWith(u'\t'))
        name.chop(1);
    return name;
}

Content contentOf(const QByteArray& bytes)
{
    qsizetype end = bytes.size();
    while (end > 0 && bytes[end - 1] == kEndOfFile)
        --end;
    return {qMin(hasBom(bytes) ? kUtf8Bom.size() : 0, end), end};
}

QList<Line> splitLines(const QByteArray& bytes, const Content& content)
{
    QList<Line> lines;
    qsizetype start = content.start;
    while (start < content.end) {
        qsizetype breakStart = start;
        while (breakStart < content.end && bytes[breakStart] != '\r' && bytes[breakStart] != '\n')
            ++breakStart;
        qsizetype end = breakStart;
        if (end < content.end)
            end += (bytes[end] == '\r' && end + 1 < content.end && bytes[end + 1] == '\n') ? 2 : 1;
        const qsizetype nul = QByteArrayView(bytes).sliced(start, breakStart - start).indexOf('\0');
        lines.append({start, nul < 0 ? breakStart : start + nul, breakStart, end});
        start = end;
    }
    return lines;
}

ParsedLine parseLine(const QByteArray& bytes, const Encoding& encoding, const Line& span)
{
    ParsedLine line{span};
    const QByteArrayView raw = QByteArrayView(bytes).sliced(span.start, span.textEnd - span.start);
    const QByteArrayView text = trimBlanks(raw);
    if (text.isEmpty()) {
        line.kind = LineKind::Blank;
    } else if (text.front() == ';' || text.front() == '#') {
        line.kind = LineKind::Comment;
    } else if (text.front() == '[') {
        const QByteArrayView inside = text.sliced(1);
        const qsizetype close = findChar(encoding, inside, ']');
        line.kind = LineKind::Section;
        line.name = encoding.decode(trimBlanks(close < 0 ? inside : inside.first(close)));
    } else if (const qsizetype eq = findChar(encoding, raw, '='); eq >= 0) {
        line.kind = LineKind::Key;
        line.name = encoding.decode(trimBlanks(raw.first(eq)));
        line.valueStart = span.start + eq + 1;
        while (line.valueStart < span.textEnd && isBlank(bytes[line.valueStart]))
            ++line.valueStart;
    }
    return line;
}

// A file as its lines, in its own encoding.
struct Parsed {
    Encoding encoding;
    Content content;
    QList<ParsedLine> lines;
};

Parsed parse(const QByteArray& bytes, const Encoding& encoding)
{
    Parsed parsed{encoding, contentOf(bytes), {}};
    for (const Line& span : splitLines(bytes, parsed.content))
        parsed.lines.append(parseLine(bytes, parsed.encoding, span));
    return parsed;
}

// Where a key is, or where it would go. Only the first section of the name counts.
struct Location {
    qsizetype header = -1;
    qsizetype keyLine = -1;
    qsizetype lastKeyLine = -1;
};

Location locate(const QList<ParsedLine>& lines, const QString& section, const QString& key)
{
    const QString sectionName = blanksTrimmed(section);
    const QString keyName = blanksTrimmed(key);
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

QByteArrayView unquoted(const Encoding& encoding, QByteArrayView value)
{
    if (value.size() < 2 || (value.front() != '"' && value.front() != '\''))
        return value;
    const qsizetype last = lastCharStart(encoding, value);
    if (last > 0 && value[last] == value.front())
        return value.sliced(1, last - 1);
    return value;
}

// The text a key line reads, before any buffer cuts it.
QString valueOf(const QByteArray& bytes, const Encoding& encoding, const ParsedLine& line)
{
    const QByteArrayView value =
        QByteArrayView(bytes).sliced(line.valueStart, line.span.textEnd - line.valueStart);
    return encoding.decode(unquoted(encoding, trimBlanks(value)));
}

// A cut never splits a character outside the Basic Multilingual Plane in two.
QString cut(const QString& text, int bufferSize)
{
    qsizetype length = qMin<qsizetype>(text.size(), qMax(bufferSize - 1, 0));
    if (length > 0 && length < text.size() && text[length - 1].isHighSurrogate())
        --length;
    return text.left(length);
}

QString defaultResult(QString defaultValue, int bufferSize)
{
    // As the Windows service does: the default loses its trailing blanks.
    while (defaultValue.endsWith(QLatin1Char(' ')))
        defaultValue.chop(1);
    return cut(defaultValue, bufferSize);
}

// ---- writing ----

// A format received from a sign may hold a line break; written as it is it
// would end the key's line and add or change another key, so line breaks, NUL
// and the end-of-file mark become blanks rather than refusing the whole write.
QString neutralised(QString text)
{
    for (QChar& c : text) {
        if (c == u'\r' || c == u'\n' || c == u'\0' || c == QLatin1Char(kEndOfFile))
            c = u' ';
    }
    return text;
}

// The first character of the text that the encoding cannot hold.
QString firstUnheld(const Encoding& encoding, const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype length = (text[i].isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
        const QString character = text.mid(i, length);
        if (!encoding.encode(character))
            return character;
        i += length - 1;
    }
    return text;
}

QByteArray encoded(const Encoding& encoding, const QString& text, const IniFile::Entry& entry)
{
    if (const std::optional<QByteArray> bytes = encoding.encode(text))
        return *bytes;
    const QString character = firstUnheld(encoding, text);
    const QString where = QStringLiteral("the text of %1 in [%2]").arg(entry.key, entry.section);
    if (character == QString(QChar::ReplacementCharacter))
        throw Refusal{QStringLiteral("%1 holds \"%2\", which stands for bytes that could not be read")
                          .arg(where, character)};
    throw Refusal{
        QStringLiteral("%1 holds \"%2\", which %3 cannot store").arg(where, character, encoding.label)};
}

// The file's own line break: that of its first line, LF when it has none.
QByteArray lineBreakOf(const QByteArray& bytes, const QList<ParsedLine>& lines)
{
    for (const ParsedLine& line : lines) {
        if (line.span.hasBreak())
            return bytes.mid(line.span.breakStart, line.span.end - line.span.breakStart);
    }
    return "\n";
}

bool endsBlank(const QList<ParsedLine>& lines)
{
    return lines.isEmpty() || lines.last().kind == LineKind::Blank;
}

// The encoding is the file's as it was before the save began: a save that
// removes the last legacy character from the file writes the rest of its texts
// in the file's code page still.
QByteArray withKeyWritten(QByteArray bytes, const Encoding& fileEncoding, const IniFile::Entry& entry)
{
    const Parsed parsed = parse(bytes, fileEncoding);
    const Encoding& encoding = parsed.encoding;
    const QList<ParsedLine>& lines = parsed.lines;
    const QString section = neutralised(entry.section);
    const QString key = neutralised(entry.key);
    const QString value = neutralised(entry.value);
    const Location at = locate(lines, section, key);

    if (at.keyLine >= 0) {
        const ParsedLine& line = lines[at.keyLine];
        const QString asRead = valueOf(bytes, encoding, line);
        if (asRead == entry.value || asRead == value)
            return bytes; // as it reads: its bytes stay, even those no converter reads
        return bytes.replace(line.valueStart, line.span.textEnd - line.valueStart,
                             encoded(encoding, value, entry));
    }
    const QByteArray eol = lineBreakOf(bytes, lines);
    const QByteArray keyLine = encoded(encoding, key, entry) + '=' + encoded(encoding, value, entry);
    if (at.header >= 0) {
        const Line& after = lines[at.lastKeyLine >= 0 ? at.lastKeyLine : at.header].span;
        return bytes.insert(after.end, after.hasBreak() ? keyLine + eol : eol + keyLine);
    }
    QByteArray tail;
    if (!lines.isEmpty() && !lines.last().span.hasBreak())
        tail += eol;
    if (!endsBlank(lines))
        tail += eol;
    tail += '[' + encoded(encoding, section, entry) + ']' + eol + keyLine + eol;
    return bytes.insert(parsed.content.end, tail); // before the end-of-file marks
}

QString ownerOf(const struct stat& info)
{
    const passwd* owner = ::getpwuid(info.st_uid);
    return owner ? QString::fromLocal8Bit(owner->pw_name) : QString::number(info.st_uid);
}

// Why the file or folder cannot be written, if it cannot. Root passes access()
// for any file, so a file or folder with every write bit off is taken as
// read-only too; the user made it so on purpose.
std::optional<QString> whyNotWritable(const QString& path, const QString& what)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info { };
    if (::stat(native.constData(), &info) != 0)
        return QStringLiteral("%1 cannot be reached (%2)").arg(what, qt_error_string(errno));
    if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return QStringLiteral("%1 is read-only").arg(what);
    if (::access(native.constData(), W_OK) != 0)
        return QStringLiteral("%1 belongs to %2 and may not be written (%3)")
            .arg(what, ownerOf(info), qt_error_string(errno));
    return std::nullopt;
}

void checkWritable(const QString& target)
{
    const QString folder = QFileInfo(target).absolutePath();
    if (const auto cause = whyNotWritable(folder, QStringLiteral("the folder %1").arg(folder)))
        throw Refusal{*cause};
    if (QFileInfo::exists(target)) {
        if (const auto cause = whyNotWritable(target, QStringLiteral("the file")))
            throw Refusal{*cause};
    }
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

QByteArray readExisting(const QString& path)
{
    if (!QFileInfo::exists(path))
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Refusal{QStringLiteral("it cannot be read (%1)").arg(file.errorString())};
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw Refusal{QStringLiteral("it cannot be read (%1)").arg(file.errorString())};
    return bytes;
}

// An exclusive flock on a file beside the settings file, held from the read to
// the rename. The file itself cannot carry the lock: the rename puts a new file
// in its place, and a program waiting on the old one would then write over ours.
class WriteLock {
public:
    explicit WriteLock(const QString& target)
    {
        const QByteArray path = QFile::encodeName(target + QStringLiteral(".lock"));
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_fd < 0) // another user's lock file still locks
            m_fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            throw Refusal{QStringLiteral("its lock file cannot be opened (%1)").arg(qt_error_string(errno))};
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                ::close(m_fd);
                throw Refusal{QStringLiteral("it cannot be locked (%1)").arg(qt_error_string(error))};
            }
        }
    }
    ~WriteLock() { ::close(m_fd); } // releases the lock
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    int m_fd = -1;
};

// QSaveFile writes a temporary file beside the target, flushes it to disk and
// renames it over the target, keeping the target's permissions.
void replaceFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Refusal{QStringLiteral("its new copy cannot be created (%1)").arg(file.errorString())};
    file.write(bytes);
    if (!file.commit()) // also fails, and drops the temporary file, after a failed write
        throw Refusal{QStringLiteral("its new copy cannot be written (%1)").arg(file.errorString())};
    DurableFile::syncDirectory(QFileInfo(path).absolutePath());
}

} // namespace

namespace IniFile {

QString readString(const QString& section, const QString& key, const QString& defaultValue, int bufferSize,
                   const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return defaultResult(defaultValue, bufferSize);
    const QByteArray bytes = file.readAll();
    const Parsed parsed = parse(bytes, encodingFor(bytes));
    const Location at = locate(parsed.lines, section, key);
    if (at.keyLine < 0)
        return defaultResult(defaultValue, bufferSize);
    return cut(valueOf(bytes, parsed.encoding, parsed.lines[at.keyLine]), bufferSize);
}

void writeStrings(const QString& path, const QList<Entry>& entries)
{
    const QString target = resolvedLinks(path);
    try {
        checkWritable(target);
        const WriteLock lock(target);
        const QByteArray before = readExisting(target);
        const Encoding encoding = encodingFor(before);
        QByteArray after = before;
        for (const Entry& entry : entries)
            after = withKeyWritten(after, encoding, entry);
        if (after != before || !QFileInfo::exists(target))
            replaceFile(target, after);
    } catch (const Refusal& refusal) {
        throw ESaveError(
            QStringLiteral("Cannot save %1: %2").arg(QDir::toNativeSeparators(path), refusal.cause));
    }
}

bool writeString(const QString& section, const QString& key, const QString& value, const QString& path)
{
    try {
        writeStrings(path, {{section, key, value}});
        return true;
    } catch (const ESaveError&) {
        return false;
    }
}

QString encodingOf(const QByteArray& bytes)
{
    return encodingFor(bytes).label;
}

} // namespace IniFile
