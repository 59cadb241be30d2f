#pragma once

#include <QLineEdit>
#include <vector>

// A line edit driven by an edit mask of two elements: "9", a position that takes
// one decimal digit and may stay empty, and "\" followed by a character that
// stands as a fixed part of the text. Empty positions show as "_" while typing.
// With an empty mask it is an ordinary free-text edit.
//
// value() is the edit's text at the mask's full width: every fixed character in
// place and every empty digit position as a blank (QLineEdit::text() would drop
// the blanks). Setting a new mask keeps the current text, fitted to the new mask.
//
// Fitting a text to a mask (setValue, setEditMask) goes position by position: a
// decimal digit at a digit position is kept, anything else there leaves the
// position empty; fixed positions always show the mask's own character; text
// beyond the mask's width is dropped. Any other mask character than "9" and "\"
// stands for itself as a fixed character.
class MaskEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit MaskEdit(QWidget* parent = nullptr);

    QString editMask() const;
    void setEditMask(const QString& mask);

    QString value() const;
    void setValue(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Position {
        bool digit;
        QChar fixed;
    };

    bool masked() const { return !m_positions.empty(); }
    QString fitted(const QString& text, QChar blank) const;

    QString m_editMask;
    std::vector<Position> m_positions;
};
