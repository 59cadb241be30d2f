// The least a Qt 6 program with six masked edits costs to start: the yardstick
// the console's start-up is measured against.
#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    auto* layout = new QVBoxLayout(&window);
    for (int i = 0; i < 6; ++i) {
        auto* edit = new QLineEdit(&window);
        edit->setInputMask(QStringLiteral("0000\\.00;_"));
        layout->addWidget(edit);
    }
    window.show();
    return app.exec();
}
