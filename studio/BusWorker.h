// All bus work of the studio, on a thread of its own: the blocking calls
// (bus.h, through the buslink program's link and EEPROM operations) run
// here, so that the window never waits for the bus. Its slots are invoked
// queued from the window, one job at a time; every job ends with
// finished(). Transfers and the line's counts are reported as they happen.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <buslink/bus.h>

#include "LogModel.h"

Q_DECLARE_METATYPE(BusLineStats)

// How to open the link, as the connect bar sets it.
struct LinkChoice {
    QString port;             // a port name as the port rule takes it
    int bitRate = 2;          // the adapter's bit-rate selector, 1 or 2
    int busTimeoutMs = 1000;  // the adapter's bus timeout
    bool tickPaced = false;   // the library's tick-paced receive mode instead of the wire's pace
};
Q_DECLARE_METATYPE(LinkChoice)

class BusWorker : public QObject {
    Q_OBJECT

public:
    explicit BusWorker(QObject *parent = nullptr);
    ~BusWorker() override;

    // From any thread: the job under way stops at its next step, after the
    // transfer in flight (a page write is never cut in two).
    static void cancel();

    // Rewrite-and-verify rounds after the first verify of a write, as the
    // buslink program does.
    static constexpr int REPAIR_PASSES = 3;

public slots:
    void open(const LinkChoice &choice);
    void close();
    // Probes first..last (7-bit) as buslink detect does, reporting each address.
    void scan(int first, int last);
    void readRegisters(int addr7);
    // Writes one register, then reads it back.
    void writeRegister(int addr7, int reg, int value);
    // type: index into the chip table; addr7: the chip's base address.
    void readEeprom(int type, int addr7);
    // Writes image over the whole memory, then verifies and repairs.
    void writeEeprom(int type, int addr7, const QByteArray &image);
    void verifyEeprom(int type, int addr7, const QByteArray &image);

signals:
    // viaDaemon: the link goes through a buslinkd that holds the adapter.
    void opened(bool ok, const QString &message, uint firmware, bool viaDaemon);
    void closed();
    void probed(int addr7, bool present);
    void progress(qint64 done, qint64 total, const QString &label);
    void registersRead(int addr7, const QByteArray &values);
    void registerReadBack(int reg, int value);
    void eepromRead(const QByteArray &bytes);
    // What the chip holds after a write or verify (its read-back bytes).
    void eepromChip(const QByteArray &bytes);
    // The end of every job: ok, and the line that says how it went.
    void finished(bool ok, const QString &message);
    void transferred(const LogEntry &entry);
    void lineStatsChanged(const BusLineStats &stats);

private:
    QString portName;        // of the open link, for messages
    bool linkShown = false;  // the window was told that the link is open
    BusLineStats last{};     // line counts last reported
    void start();            // before each job
    // The end of each job: closed() first when the link is gone.
    void finish(bool ok, const QString &message);
    void reportLine();  // the line counts, when they changed
    QString failure(const QString &action, uint32_t code) const;
};
