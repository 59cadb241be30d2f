#include "application.h"
#include "main.h"

int main(int argc, char** argv)
{
    Application app(argc, argv);
    // No display name is set: Qt would append it to every window title, and
    // the menu's title is to read "BALO Main Menu" alone.
    TForm1 Form1;
    Form1.show();
    return app.exec();
}
