#pragma once

#include "programstarter.h"

#include <QWidget>

class QKeyEvent;
class FormScale;
class QPushButton;

// BaloMenu's one window (form Form1) ("BALO Main Menu"): a black, fixed-size window
// with a centred column of five buttons; four start the family's programs, the
// fifth ends the menu after a question. The buttons are driven from the keyboard as well: Tab and the
// arrows walk them in a ring, Enter and Space press the focused one, and a
// caption's marked letter presses its button with or without Alt.
class MenuWindow : public QWidget {
    Q_OBJECT
public:
    explicit MenuWindow(ProgramStarter starter = ProgramStarter::forThisProgram(), QWidget* parent = nullptr);

    QPushButton* BitBtn1 = nullptr;
    QPushButton* BitBtn2 = nullptr;
    QPushButton* BitBtn3 = nullptr;
    QPushButton* BitBtn4 = nullptr;
    QPushButton* BitBtn5 = nullptr;

public slots:
    // Starts the program of that name; one that does not start has no visible effect.
    void startProgram(const QString& name);
    // Asks whether to end the menu, and ends it on Yes.
    void askToQuit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void createButtons(const FormScale& scale);
    bool handleMenuKey(int focusedIndex, const QKeyEvent& key);
    QPushButton* buttonAt(int menuIndex) const;
    int indexOf(const QObject* object) const;
    QPushButton* buttonMarkedWith(const QKeyEvent& key) const;

    ProgramStarter m_starter;
    bool m_placed = false;
};
