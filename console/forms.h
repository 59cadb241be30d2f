#pragma once

#include <memory>

class TfrmMain;

// The console's six windows, created in start-up order: the main window first,
// so that the dialogs that work on its settings, scheduler and modem can refer
// to it. The dialogs belong to the main window (TfrmMain::Dialogs), and all of
// them live until the program ends.
struct ConsoleForms {
    ConsoleForms();
    ~ConsoleForms();

    std::unique_ptr<TfrmMain> frmMain;
};
