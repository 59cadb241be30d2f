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
    frmMain = std::make_unique<TfrmMain>(TfrmMain::BuildWhenShown{});
    TfrmMain* main = frmMain.get();
    main->setWindowIcon(QIcon(QStringLiteral(":/icons/balo.png")));
    // Owned by the main window, so they go when it goes. None is seen before it
    // is first opened, so each is made then: the Sign ID dialog at once, the
    // others when the operator first asks for them.
    main->setDialogs({
        .frmParam = [main] { return new TfrmParam(main); },
        .frmAbout = [main] { return new TfrmAbout(main); },
        .frmDialUp =
            [main] {
                return new TfrmDialUp(
                    main->modem(), main->settings(), [main] { main->callConnected(); }, main);
            },
        .frmSelID = [main] { return new TfrmSelID(main); },
        .frmSignTest = [main] { return new TfrmSignTest(main); },
    });
}

ConsoleForms::~ConsoleForms() = default;
