#pragma once

#include <QLineEdit>

// A line edit driven by an edit mask of two elements: "9", a position that takes
// one decimal digit and may stay empty, and "\" followed by a character that
// stands as a fixed part of the text. Empty positions show as "_" while typing.
// With an empty mask it is an ordinary free-text edit.
//
// value() is the edit's text at the mask's full width: every fixed character in
// place and every empty digit position as a blank (QLineEdit::text() would drop
// the blanks). Setting a new mask keeps the current text, fitted to the new mask.
class MaskEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit MaskEdit(QWidget* parent = nullptr);

    QString editMask() const;
    void setEditMask(const QString& mask);

    QString value() const;
    void setValue(const QString& text);

private:
    QString m_editMask;
};
