// Drives the dialog as its user does: clicks its buttons and reads its two
// edit controls.
#pragma once

#include <QByteArray>
#include <QLineEdit>
#include <QString>
#include <QTest>

#include "memverifyDlg.h"

inline QString Text(CMemverifyDlg &dlg, int id) { return qobject_cast<QLineEdit *>(dlg.GetDlgItem(id))->text(); }

inline void Click(CMemverifyDlg &dlg, int id) { QTest::mouseClick(dlg.GetDlgItem(id), Qt::LeftButton); }

// The pattern of a freshly started dialog: byte i is i mod 256.
inline QByteArray Counting(int n) {
    QByteArray b(n, 0);
    for (int i = 0; i < n; ++i)
        b[i] = char(i);
    return b;
}
