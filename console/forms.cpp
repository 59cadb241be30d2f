#include "forms.h"

#include "about.h"
#include "dialup.h"
#include "mainwindow.h"
#include "param.h"
#include "selid.h"
#include "signtest.h"

#include <QIcon>

// The icon lives in a static library; its resources must be pulled in by name.
static void initIconResource()
{
    Q_INIT_RESOURCE(icons);
}

ConsoleForms::ConsoleForms()
{
    initIconResource();
    // Measured once, before the first window is built.
    frmMain = std::make_unique<TfrmMain>(TfrmMain::measureScale());
    TfrmMain* main = frmMain.get();
    main->setWindowIcon(QIcon(QStringLiteral(":/icons/balo.png")));
    // Owned by the main window, so they go when it goes; made in this order.
    main->setDialogs({
        .frmParam = new TfrmParam(main),
        .frmAbout = new TfrmAbout(main),
        .frmDialUp = new TfrmDialUp(
            main->modem(), main->settings(), [main] { main->callConnected(); }, main),
        .frmSelID = new TfrmSelID(main),
        .frmSignTest = new TfrmSignTest(main),
    });
}

ConsoleForms::~ConsoleForms() = default;
