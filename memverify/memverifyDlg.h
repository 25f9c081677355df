// CMemverifyDlg: the program's one dialog, and the page-wise write and the
// read-back verify of an I2C memory device that it runs.
#pragma once

#include <cstdint>
#include <vector>

#include <QDialog>
#include <QIcon>
#include <QRect>
#include <QString>

#include "Vantik.h"

class QLineEdit;

// Largest page that WriteMemory takes and largest block that VerifyMemory reads.
constexpr uint32_t MEMORY_MAX = 0x4000;

extern uint8_t DataBuffer[MEMORY_MAX];    // the pattern written and expected
extern uint8_t RxBuffer[MEMORY_MAX];      // the read-back
extern uint8_t TxBuffer[2 + MEMORY_MAX];  // one page message: address bytes, then data
extern QString StatusText;                // result or progress of the last procedure
extern QString VerifyStatusText;          // "PASS", "FAIL", "READ?" or empty

// Control identifiers of the dialog; IDC_STATIC marks controls without one.
enum : int {
    IDC_STATIC = -1,
    IDOK = 1,
    IDCANCEL = 2,
    IDC_OPEN_LINK = 1000,
    IDC_WRITE_MEMORY = 1001,
    IDC_VERIFY_MEMORY = 1002,
    IDC_CLOSE_LINK = 1003,
    IDC_VERIFY_STATUS = 1005,
    IDC_STATUS = 1006,
    IDC_FILL_00 = 1007,
    IDC_FILL_55 = 1008,
};

class CMemverifyDlg : public QDialog {
    Q_OBJECT

public:
    explicit CMemverifyDlg(QWidget *parent = nullptr);

    // Writes Count bytes of Data from MemAddr, one page per bus transaction,
    // retrying a page on a refused address or lost arbitration. Outcome in StatusText.
    void WriteMemory(uint8_t SlaveAddr, uint8_t AddrSize, uint32_t MemAddr, const uint8_t *Data, uint32_t Count,
                     uint32_t PageSize);
    // Reads Count bytes from MemAddr in one transaction and compares them with
    // Data. Outcome in StatusText and VerifyStatusText.
    void VerifyMemory(uint8_t SlaveAddr, uint8_t AddrSize, uint32_t MemAddr, const uint8_t *Data, uint32_t Count);

    // Command handlers, one per button.
    void OnOpenLink();
    void OnFillBuffer00();
    void OnFillBuffer55();
    void OnWriteMemory();
    void OnVerifyMemory();
    void OnCloseLink();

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

private:
    void CreateControls();
    void OnInitDialog();
    // Moves the fields into the edit controls (and redraws them at once), or back.
    void UpdateData(bool saveAndValidate = true);
    void FillBuffer(uint8_t value, const char *doneText);

    CVantik m_Vantik;
    QString m_VerifyStatus;
    QString m_Status;
    QIcon m_hIcon;
    MSGWnd m_hWnd = nullptr;
    std::vector<QWidget *> m_Controls;
    QLineEdit *m_VerifyStatusEdit = nullptr;
    QLineEdit *m_StatusEdit = nullptr;
};
