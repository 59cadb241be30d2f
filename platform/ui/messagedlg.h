#pragma once

#include <QString>
#include <exception>

class QWidget;

// The standard modal message dialog, centred on the screen, with the captions and
// button texts of the shipped build ("資訊", "警告", "錯誤"; "確定", "取消", "是(&Y)", "否(&N)").
// OK, where present, is the default button, otherwise Yes; Esc answers Cancel,
// otherwise No, otherwise OK. Closing the dialog by its close box answers like Esc.
enum class MsgDlgType { Warning, Error, Information, Confirmation };

enum MsgDlgButton { mbYes = 0x1, mbNo = 0x2, mbOK = 0x4, mbCancel = 0x8 };
using MsgDlgButtons = int;

enum ModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

// detail, when given, stands below the text in smaller type (plain text, line
// breaks kept): the particulars behind a short message, such as which device
// failed and what to do about it.
ModalResult messageDlg(const QString& text, MsgDlgType type, MsgDlgButtons buttons,
                       const QString& detail = {});

// The plain message box: no icon, the application title as caption, one OK button.
void showMessage(const QString& text);

// The default error report: the error's message with a full stop appended, in an
// error box with the application title as caption.
void showException(const std::exception& error);

// The application title when none is set: the executable's file name without
// directory, cut at its first dot, first letter as is and the rest in lower case.
QString defaultApplicationTitle(const QString& executablePath);
QString applicationTitle();
