#include "maskedit.h"

#include <QKeyEvent>
#include <algorithm>

namespace {

constexpr QChar kMaskDigit = u'9';
constexpr QChar kMaskLiteral = u'\\';
// What an empty digit position shows; QLineEdit's input mask uses it as its blank.
constexpr QChar kBlankShown = u'_';
constexpr QChar kBlankValue = u' ';
// QLineEdit's input mask: "0" takes one digit or nothing, "\" escapes a literal.
constexpr QChar kQtOptionalDigit = u'0';

bool isDecimalDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

MaskEdit::MaskEdit(QWidget* parent) : QLineEdit(parent) { }

QString MaskEdit::editMask() const
{
    return m_editMask;
}

void MaskEdit::setEditMask(const QString& mask)
{
    const QString current = value();
    m_editMask = mask;
    m_positions.clear();
    QString qtMask;
    for (qsizetype i = 0; i < mask.size(); ++i) {
        if (mask[i] == kMaskDigit) {
            m_positions.push_back({true, QChar()});
            qtMask += kQtOptionalDigit;
            continue;
        }
        // A "\" at the very end escapes nothing and takes no position.
        if (mask[i] == kMaskLiteral && ++i == mask.size())
            break;
        m_positions.push_back({false, mask[i]});
        qtMask += kMaskLiteral;
        qtMask += mask[i];
    }
    setInputMask(masked() ? qtMask + u';' + kBlankShown : QString());
    setValue(current);
}

QString MaskEdit::value() const
{
    if (!masked())
        return text();
    return fitted(displayText(), kBlankValue);
}

void MaskEdit::setValue(const QString& text)
{
    if (!masked()) {
        setText(text);
        return;
    }
    // QLineEdit would squeeze a text with blanks or stray characters into the
    // first positions that take them; we keep every character at its place.
    setText(fitted(text, kBlankShown));
    setCursorPosition(0);
}

QString MaskEdit::fitted(const QString& text, QChar blank) const
{
    QString result;
    result.reserve(qsizetype(m_positions.size()));
    for (std::size_t i = 0; i < m_positions.size(); ++i) {
        const Position& position = m_positions[i];
        const QChar c = i < std::size_t(text.size()) ? text[qsizetype(i)] : QChar();
        if (!position.digit)
            result += position.fixed;
        else
            result += isDecimalDigit(c) ? c : blank;
    }
    return result;
}

void MaskEdit::keyPressEvent(QKeyEvent* event)
{
    // QLineEdit would take any character its digit class knows (other scripts'
    // digits, the blank "_") and jump to a fixed character typed ahead of it; the
    // operator may type only the digits 0 to 9.
    const QString typed = event->text();
    const bool shortcut = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (masked() && !shortcut && !typed.isEmpty() && typed[0].isPrint()) {
        const bool allDigits = std::all_of(typed.begin(), typed.end(), isDecimalDigit);
        if (!allDigits) {
            event->accept();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}
