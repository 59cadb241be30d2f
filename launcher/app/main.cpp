#include "application.h"
#include "menuwindow.h"

int main(int argc, char** argv)
{
    Application app(argc, argv);
    // No display name is set: Qt would append it to every window title, and
    // the menu's title is to read "BALO Main Menu" alone.
    MenuWindow window;
    window.show();
    return app.exec();
}
