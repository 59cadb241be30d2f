/*
 * Writes zarnctl's lines, with plain text going through TextEscape and JSON through
 * terminalSafeJson. Each write is flushed at once, so standard output and standard error keep
 * their order when both reach one terminal. Quiet silences everything but failure(). On a terminal
 * progress() leaves its line without a newline, so a run of it has to be closed with
 * endProgress().
 */
#include "output.h"

#include "textescape.h"

#include <QJsonDocument>

#include <cstdio>
#include <unistd.h>

namespace {

void writeLine(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

QString oneLineCause(const QString& cause)
{
    // For example "no access\n  join the group\n" gives the parts "no access", "join the group"
    // and "", and comes back as "no access join the group".
    QStringList parts = cause.split(u'\n');
    for (QString& part : parts)
        part = part.trimmed();
    parts.removeAll(QString());
    return parts.join(u' ');
}

void Output::result(const QString& line) const
{
    if (!m_quiet)
        writeLine(stdout, TextEscape::text(line));
}

void Output::json(const QJsonObject& object) const
{
    if (m_quiet)
        return;
    const QByteArray bytes = terminalSafeJson(object) + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void Output::failure(const QString& line) const
{
    writeLine(stderr, QStringLiteral("zarnctl: ") + TextEscape::text(line));
}

void Output::note(const QString& line) const
{
    if (!m_quiet)
        writeLine(stderr, QStringLiteral("zarnctl: ") + TextEscape::text(line));
}

void Output::progress(const QString& line) const
{
    if (m_quiet)
        return;
    if (!errorIsTerminal())
        return note(line);
    // Carriage return, then erase to the end of the line.
    const QByteArray bytes = "\r\x1b[K" + (QStringLiteral("zarnctl: ") + TextEscape::text(line)).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void Output::endProgress() const
{
    if (!m_quiet && errorIsTerminal()) {
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
    }
}

bool Output::errorIsTerminal()
{
    // Asked once and kept for the whole process, so a later redirection of standard error goes
    // unnoticed.
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return terminal;
}

QByteArray terminalSafeJson(const QJsonObject& object)
{
    // Outside JSON strings there is only ASCII punctuation, so every character
    // beyond printable ASCII stands in a string, where \uXXXX means the same.
    const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    QByteArray out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x20 && u < 0x7F)
            out += char(u);
        else
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0')).toLatin1();
    }
    return out;
}

QString signLabel(int id)
{
    return QStringLiteral("sign %1").arg(id, 2, 10, QLatin1Char('0'));
}
