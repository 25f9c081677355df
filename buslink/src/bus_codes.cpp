// The one table of the library's code space: name, display text and what a
// person can do about it, for every program and binding alike.
#include <buslink/bus.h>

namespace {

// Turns a numeric result or notification code into fixed strings: a display text, the symbolic
// name and a hint for the user. The three exported functions share one lookup over a constant
// table and differ only in the field they return and in their answer to a code without a row. They
// need no handle, no open link and no service thread, so a code from a failed open can be
// explained too. The strings are literals owned by the library: callers never free them, and they
// stay valid as long as the library is loaded.
struct CodeEntry {
    uint32_t Code;
    // The constant's own spelling, kept as a string because a program cannot recover it from the
    // number at run time.
    const char *Name;
    const char *Text;  // shown to users as it stands, spelling included
    // Must be set in each row: a row ending after Text would still compile and leave this null,
    // and BusCodeHint would pass that null on.
    const char *Hint;  // "" when there is nothing to do
};

// The order of rows carries no meaning for the lookup, but a code may stand here only once, as a
// second row for it would never be reached. Some hints repeat limits enforced in bus.cpp: COM
// numbers 1..9 are MAX_COM_PORT, and 65535 ms is MAX_BUS_TIMEOUT_MS (0xFFFF). Changing a limit
// there means changing its wording here.
const CodeEntry Codes[] = {
    {BUS_OK, "BUS_OK", "Done", ""},
    {I2C_MASTER_IDLE, "I2C_MASTER_IDLE", "Master Idle", ""},
    {I2C_MASTER_BUSY, "I2C_MASTER_BUSY", "Master Busy", ""},
    {I2C_SLAVE_IDLE, "I2C_SLAVE_IDLE", "Slave Idle", ""},
    {I2C_OPEN_COMPLETE, "I2C_OPEN_COMPLETE", "Link Open Successful", ""},
    {I2C_NOT_RESPONDING, "I2C_NOT_RESPONDING", "Not Responding. Check ComPort, Power...", "check the cable and power"},
    {I2C_ADAPTER_BUSY, "I2C_ADAPTER_BUSY", "Busy", "the adapter is serving another master; try again"},
    {I2C_BUS_ERROR, "I2C_BUS_ERROR", "I2C Bus Error Detected", "check the bus wiring and pull-up resistors"},
    {I2C_SLAVE_NACK, "I2C_SLAVE_NACK", "Slave Not Aknowledging", "check the address and that the device is powered"},
    {I2C_ARB_LOSS, "I2C_ARB_LOSS", "I2C Bus Abritration Loss", "another master is using the bus; try again"},
    {I2C_BUS_TIMEOUT, "I2C_BUS_TIMEOUT", "Bus Timeout Detected",
     "a device holds the bus; check it or raise the bus timeout"},
    {I2C_MASTER_TX_COMPLETE, "I2C_MASTER_TX_COMPLETE", "I2C Master Tx Complete", ""},
    {I2C_MASTER_RX_COMPLETE, "I2C_MASTER_RX_COMPLETE", "I2C Master Rx Complete", ""},
    {I2C_SLAVE_RX_MSG, "I2C_SLAVE_RX_MSG", "I2C Slave Message Received", ""},
    {I2C_SLAVE_TX_REQUEST, "I2C_SLAVE_TX_REQUEST", "Slave Tx Message Request", ""},
    {I2C_SLAVE_ADDR_CHANGED, "I2C_SLAVE_ADDR_CHANGED", "I2C Slave Change Address Complete", ""},
    {I2C_SLAVE_GC_CHANGED, "I2C_SLAVE_GC_CHANGED", "I2C Slave Change Gen. Call Enable Complete", ""},
    {I2C_ERR_ALREADY_OPEN, "I2C_ERR_ALREADY_OPEN", "Link Already Open", "close the open link first"},
    {I2C_ERR_IN_PROGRESS, "I2C_ERR_IN_PROGRESS", "Link Operation in Progress", ""},
    {I2C_ERR_LOG_OPEN, "I2C_ERR_LOG_OPEN", "Log File Open Error", "check that the log file can be written"},
    {I2C_ERR_PORT, "I2C_ERR_PORT", "Invalid Communications Port Number", "use a COM number 1..9 or a device path"},
    {I2C_ERR_OPEN_PARAM, "I2C_ERR_OPEN_PARAM", "Invalid Open Parameter",
     "check that the port exists and that no other program uses it"},
    {I2C_ERR_MSG_NO, "I2C_ERR_MSG_NO", "Invalid Windows Msg Number", ""},
    {I2C_ERR_SLAVE_ADDR, "I2C_ERR_SLAVE_ADDR", "Invalid I2C Slave Address Assignment", "check the address"},
    {I2C_ERR_BIT_RATE, "I2C_ERR_BIT_RATE", "Invalid I2C Bit Rate Assignment", "use bit rate 1 or 2"},
    {I2C_ERR_NO_MEMORY, "I2C_ERR_NO_MEMORY", "Unable to Allocate Memory Buffer", ""},
    {I2C_ERR_NOT_OPEN, "I2C_ERR_NOT_OPEN", "Link Not Open", "open the link first"},
    {I2C_ERR_OP_IN_PROGRESS, "I2C_ERR_OP_IN_PROGRESS", "Operation in Progress", ""},
    {I2C_ERR_NOT_ACCEPTED, "I2C_ERR_NOT_ACCEPTED", "Operation Not Accepted",
     "the adapter did not take the command; check the cable"},
    {I2C_ERR_LENGTH, "I2C_ERR_LENGTH", "Invalid Length Argument", ""},
    {I2C_ERR_SYSTEM, "I2C_ERR_SYSTEM", "System Failure, See Log File", "run again with a log file"},
    {I2C_ERR_NACK_STOP, "I2C_ERR_NACK_STOP", "Invalid Nack/Stop Combination", ""},
    {I2C_ERR_FIRMWARE, "I2C_ERR_FIRMWARE", "Requires Vantik Firmware Upgrade",
     "this needs adapter firmware 2.00 or later"},
    {I2C_ERR_NULL_POINTER, "I2C_ERR_NULL_POINTER", "Null Pointer Argument Detected", ""},
    {BUS_ERR_TIMEOUT, "BUS_ERR_TIMEOUT", "No Outcome Within the Timeout",
     "the adapter is slow or stuck; allow more time or check it"},
    {BUS_ERR_HANDLE, "BUS_ERR_HANDLE", "Invalid or Closed Bus Handle", "open the bus first"},
    {BUS_ERR_OPTION, "BUS_ERR_OPTION", "Invalid Bus Option",
     "check ReceiveMode (I2C_RX_TICK or I2C_RX_WIRE) and the bus timeout (at most 65535 ms)"},
    {BUS_ERR_NESTED, "BUS_ERR_NESTED", "Bus Call Inside Another Bus Call",
     "wait until the running bus call has returned"},
    {BUS_ERR_NO_FREE_PORT, "BUS_ERR_NO_FREE_PORT", "No Free COM Port Number for the Device",
     "unset one of BUSLINK_COM1..BUSLINK_COM9 or give a COM number"},
    {BUS_ERR_PORT_MISSING, "BUS_ERR_PORT_MISSING", "Port Not Found",
     "check the port name; 'buslink ports' lists the serial ports there are"},
    {BUS_ERR_PORT_NOT_SERIAL, "BUS_ERR_PORT_NOT_SERIAL", "Not a Serial Port", "give the adapter's serial port"},
    {BUS_ERR_PORT_ACCESS, "BUS_ERR_PORT_ACCESS", "Permission to Open the Port Denied",
     "join the group that owns the port (dialout, say) and log in again"},
    {BUS_ERR_PORT_BUSY, "BUS_ERR_PORT_BUSY", "Port in Use by Another Program",
     "close the other program, or share the adapter through it"},
    {BUS_ERR_CANCELLED, "BUS_ERR_CANCELLED", "Cancelled", ""},
    {BUS_ERR_OTHER_PORT, "BUS_ERR_OTHER_PORT", "Bus Open on Another Port: One Adapter per Process",
     "close the bus on the other port first; the library drives one adapter per process"},
    {BUS_ERR_OPTIONS_DIFFER, "BUS_ERR_OPTIONS_DIFFER", "Bus Open With Other Link Options",
     "open it with the same bit rate, bus timeout, own address, general call and receive mode"},
    {BUS_ERR_NO_DAEMON, "BUS_ERR_NO_DAEMON", "No Daemon Serves the Port",
     "start buslinkd for the port, or open the device directly"},
    {BUS_ERR_DAEMON, "BUS_ERR_DAEMON", "Connection to the Daemon Lost",
     "check that buslinkd runs (its log is on its standard error); open the bus again"},
    {I2C_ERR_NOT_IMPLEMENTED, "I2C_ERR_NOT_IMPLEMENTED", "Function Not Implemented", ""},
};

// Holds no number, so a caller that wants to show which code was unknown has to print it
// alongside.
const char UnknownText[] = "Unknown Vantik Event Code";

// Compares row by row from the top and returns a pointer into the table, not a copy, so the result
// stays valid after the call.
const CodeEntry *Find(uint32_t code) {
    for (const CodeEntry &e : Codes)
        if (e.Code == code)
            return &e;
    // Null is the sole sign of a missing row; each exported function replaces it or passes it on
    // in its own way.
    return nullptr;
}

}  // namespace

// Never returns null, so the result can go straight into a message. I2C_ADAPTER_BUSY gives "Busy";
// a number without a row gives UnknownText.
extern "C" BUSLINK_API const char *BusCodeText(uint32_t code) {
    const CodeEntry *e = Find(code);
    return e ? e->Text : UnknownText;
}

// Returns null for a code without a row, unlike the other two lookups, so test the result before
// printing it. This also makes it the plain way to ask whether a code is known.
extern "C" BUSLINK_API const char *BusCodeName(uint32_t code) {
    const CodeEntry *e = Find(code);
    return e ? e->Name : nullptr;
}

// An empty string has two meanings: the code is known but has no advice, as with BUS_OK, or it has
// no row. Callers can test for the empty string to leave out the hint, and need BusCodeName to
// tell the two cases apart.
extern "C" BUSLINK_API const char *BusCodeHint(uint32_t code) {
    const CodeEntry *e = Find(code);
    return e ? e->Hint : "";
}
