/*
 * Qt must be running before the forms and their widgets are made.
 */
#include "application.h"
#include "forms.h"
#include "mainwindow.h"

int main(int argc, char** argv)
{
    Application app(argc, argv);
    ConsoleForms forms;
    forms.frmMain->show();
    return app.exec();
}
