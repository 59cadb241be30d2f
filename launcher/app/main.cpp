#include "application.h"
#include "main.h"
#include "messagedlg.h"

int main(int argc, char** argv)
{
    Application app(argc, argv);
    QGuiApplication::setApplicationDisplayName(
        defaultApplicationTitle(QCoreApplication::applicationFilePath()));
    TForm1 Form1;
    Form1.show();
    return app.exec();
}
