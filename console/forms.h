#pragma once

#include <memory>

class TfrmMain;
class TfrmParam;
class TfrmAbout;
class TfrmDialUp;
class TfrmSelID;
class TfrmSignTest;

// The console's six windows, created in start-up order: the main window first,
// so that the dialogs that work on its settings, scheduler and modem can refer
// to it. They live until the program ends.
struct ConsoleForms {
    ConsoleForms();
    ~ConsoleForms();

    std::unique_ptr<TfrmMain> frmMain;
    TfrmParam* frmParam = nullptr;
    TfrmAbout* frmAbout = nullptr;
    TfrmDialUp* frmDialUp = nullptr;
    TfrmSelID* frmSelID = nullptr;
    TfrmSignTest* frmSignTest = nullptr;
};
