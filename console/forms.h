#pragma once

#include <memory>

class TfrmMain;

// The console's six windows: the main window first, so that the dialogs that
// work on its settings, scheduler and modem can refer to it. The dialogs belong
// to the main window (TfrmMain::Dialogs); each is made the first time it opens,
// the Sign ID dialog as the main window is first shown, and from then on it
// lives until the program ends.
struct ConsoleForms {
    ConsoleForms();
    ~ConsoleForms();

    std::unique_ptr<TfrmMain> frmMain;
};
