// CMemverifyDlg: the program's one dialog under Qt, a thin view of
// CMemverifyCore: it builds template 102 from its table, routes the buttons
// to the commands and shows the two fields.
#pragma once

#include <vector>

#include <QDialog>
#include <QIcon>
#include <QRect>

#include "MemverifyCore.h"

class QLineEdit;

class CMemverifyDlg : public QDialog, public CMemverifyCore {
    Q_OBJECT

public:
    explicit CMemverifyDlg(QWidget *parent = nullptr);

    // The control with this identifier, or null.
    QWidget *GetDlgItem(int id) const;
    // Every control in template order (which is also the tab order).
    const std::vector<QWidget *> &Controls() const { return m_Controls; }
    // Pixels per 4 horizontal and per 8 vertical dialog units in font.
    static QSize DialogBaseUnits(const QFont &font);
    // Dialog units to pixels, from the metrics of font.
    static QRect MapDialogRect(const QRect &units, const QFont &font);

    // OK: takes the edit texts into the fields first.
    void accept() override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void ShowFields() override { UpdateData(false); }
    MSGWnd LinkWindow() const override { return m_hWnd; }
    uintptr_t ModuleInstance() const override;

private:
    void CreateControls();
    void OnInitDialog();
    // Moves the fields into the edit controls (and redraws them at once), or back.
    void UpdateData(bool saveAndValidate = true);

    QIcon m_hIcon;
    MSGWnd m_hWnd = nullptr;
    std::vector<QWidget *> m_Controls;
    QLineEdit *m_VerifyStatusEdit = nullptr;
    QLineEdit *m_StatusEdit = nullptr;
};
