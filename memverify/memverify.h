// CMemverifyApp: the application object. Its whole run is one modal dialog.
#pragma once

#include <QApplication>

class CMemverifyApp : public QApplication {
public:
    CMemverifyApp(int &argc, char **argv);

    // Runs the dialog; false: the program ends when it closes.
    bool InitInstance();

    QWidget *m_pMainWnd = nullptr;
};
