/*
 * Looks for the first character a sign field cannot hold and words the refusal for it. find()
 * decides and classifies; refusal() joins the subject and the fault into one sentence, and its
 * overload for six texts stops at the first line that fails.
 */
#include "valuecheck.h"

#include "textescape.h"

namespace ValueCheck {

namespace {

constexpr char32_t kFirstPrintable = 0x20;
constexpr char32_t kLastPrintable = 0x7E;
constexpr char32_t kLastC1 = 0x9F;

// Expects a character that fieldCharacter() has rejected; a good letter would come out as
// NotAscii. 0x7F and 0x9F give Control, 0xA0 and above NotAscii.
Fault faultOf(char32_t c)
{
    if (c < kFirstPrintable || (c > kLastPrintable && c <= kLastC1))
        return Fault::Control;
    return c == U'{' || c == U'}' ? Fault::Brace : Fault::NotAscii;
}

bool fieldCharacter(char32_t c)
{
    return c >= kFirstPrintable && c <= kLastPrintable && c != U'{' && c != U'}';
}

// Pads to at least four digits: 0xE9 becomes "U+00E9".
QString codePoint(char32_t c)
{
    return QStringLiteral("U+") + QString::number(uint(c), 16).toUpper().rightJustified(4, u'0');
}

QString faultText(const Finding& finding)
{
    const QString shown = TextEscape::text(QString::fromUcs4(&finding.character, 1));
    switch (finding.fault) {
    case Fault::Brace:
        return QStringLiteral("\"{\" or \"}\", which the sign would take as a command");
    case Fault::Control:
        return QStringLiteral("the control character %1, which the sign line cannot carry").arg(shown);
    case Fault::NotAscii:
        return QStringLiteral("\"%1\" (%2), which the sign line cannot carry (printable ASCII only)")
            .arg(shown, codePoint(finding.character));
    }
    return {};
}

QString subjectText(int line, QStringView text, Subject subject, int signId)
{
    switch (subject) {
    case Subject::Value:
        return QStringLiteral("Line %1").arg(line);
    case Subject::Format:
        return QStringLiteral("The format of line %1").arg(line);
    case Subject::KeptValue:
        // The sign's text is inserted last, so a "%1" inside it is not taken for a placeholder.
        return QStringLiteral("Line %1, kept as sign %2 reported it (\"%3\"),")
            .arg(line)
            .arg(signId, 2, 10, QLatin1Char('0'))
            .arg(TextEscape::text(text));
    }
    return {};
}

} // namespace

std::optional<Finding> find(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        // A valid pair is joined so that the refusal names the real character. It lies above ASCII
        // and ends the search, so the low half needs no skipping. A lone surrogate is judged as it
        // stands and fails too.
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
        if (!fieldCharacter(c))
            return Finding{faultOf(c), c};
    }
    return std::nullopt;
}

QString refusal(int line, QStringView text, Subject subject, int signId)
{
    const std::optional<Finding> finding = find(text);
    if (!finding)
        return {};
    // Both parts go in with one call, which leaves percent signs inside them alone.
    return QStringLiteral("%1 holds %2. Nothing was sent.")
        .arg(subjectText(line, text, subject, signId), faultText(*finding));
}

QString refusal(const LineTexts& texts, Subject subject, int signId)
{
    for (int line = 1; line <= kLineCount; ++line) {
        if (QString why = refusal(line, texts[line - 1], subject, signId); !why.isEmpty())
            return why;
    }
    return {};
}

} // namespace ValueCheck
