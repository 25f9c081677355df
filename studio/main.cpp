// buslink-studio: a desktop workbench for an I2C bus through a Vantik adapter.
#include <QApplication>
#include <QCommandLineParser>

#include "MainWindow.h"

// Sets up the Qt application, reads the command line and shows the window; the event loop's result
// becomes the exit code.
int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("buslink-studio"));
    QApplication::setApplicationVersion(QStringLiteral(BUSLINK_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("buslink-studio"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QApplication::translate(
        "main", "A workbench for an I2C bus: scan, registers, EEPROM hex editor and a transaction log."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption port(QStringLiteral("port"),
                                  QApplication::translate("main", "The adapter's serial port (COM1..9, N, a path "
                                                                  "or a name under /dev)."),
                                  QStringLiteral("PORT"));
    parser.addOption(port);
    // Ends the program here for help, version or an unknown option, before a window is built. The
    // version text uses the name and version set above, so those calls must come first.
    parser.process(app);
    MainWindow window(parser.value(port));
    window.show();
    return app.exec();
}
