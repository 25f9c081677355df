// The code table.
#include "codes.h"

#include "format.h"
#include <buslink/buslink.h>

namespace tools {

namespace {

constexpr CodeInfo CODES[] = {
    {I2C_MASTER_IDLE, "I2C_MASTER_IDLE", "Master Idle", "", EXIT_DONE},
    {I2C_MASTER_BUSY, "I2C_MASTER_BUSY", "Master Busy", "", EXIT_LINK},
    {I2C_SLAVE_IDLE, "I2C_SLAVE_IDLE", "Slave Idle", "", EXIT_DONE},
    {I2C_OPEN_COMPLETE, "I2C_OPEN_COMPLETE", "Link Open Successful", "", EXIT_DONE},
    {I2C_NOT_RESPONDING, "I2C_NOT_RESPONDING", "Not Responding. Check ComPort, Power...", "check the cable and power",
     EXIT_LINK},
    {I2C_ADAPTER_BUSY, "I2C_ADAPTER_BUSY", "Busy", "the adapter is serving another master; try again", EXIT_LINK},
    {I2C_BUS_ERROR, "I2C_BUS_ERROR", "I2C Bus Error Detected", "check the bus wiring and pull-up resistors", EXIT_LINK},
    {I2C_SLAVE_NACK, "I2C_SLAVE_NACK", "Slave Not Aknowledging", "check the address and that the device is powered",
     EXIT_MISMATCH},
    {I2C_ARB_LOSS, "I2C_ARB_LOSS", "I2C Bus Abritration Loss", "another master is using the bus; try again", EXIT_LINK},
    {I2C_BUS_TIMEOUT, "I2C_BUS_TIMEOUT", "Bus Timeout Detected",
     "a device holds the bus; check it or raise --bus-timeout", EXIT_LINK},
    {I2C_MASTER_TX_COMPLETE, "I2C_MASTER_TX_COMPLETE", "I2C Master Tx Complete", "", EXIT_DONE},
    {I2C_MASTER_RX_COMPLETE, "I2C_MASTER_RX_COMPLETE", "I2C Master Rx Complete", "", EXIT_DONE},
    {I2C_SLAVE_RX_MSG, "I2C_SLAVE_RX_MSG", "I2C Slave Message Received", "", EXIT_DONE},
    {I2C_SLAVE_TX_REQUEST, "I2C_SLAVE_TX_REQUEST", "Slave Tx Message Request", "", EXIT_DONE},
    {I2C_SLAVE_ADDR_CHANGED, "I2C_SLAVE_ADDR_CHANGED", "I2C Slave Change Address Complete", "", EXIT_DONE},
    {I2C_SLAVE_GC_CHANGED, "I2C_SLAVE_GC_CHANGED", "I2C Slave Change Gen. Call Enable Complete", "", EXIT_DONE},
    {I2C_ERR_ALREADY_OPEN, "I2C_ERR_ALREADY_OPEN", "Link Already Open", "", EXIT_LINK},
    {I2C_ERR_IN_PROGRESS, "I2C_ERR_IN_PROGRESS", "Link Operation in Progress", "", EXIT_LINK},
    {I2C_ERR_LOG_OPEN, "I2C_ERR_LOG_OPEN", "Log File Open Error", "check that the --log file can be written",
     EXIT_LINK},
    {I2C_ERR_PORT, "I2C_ERR_PORT", "Invalid Communications Port Number", "use --port 1..9 or a device path", EXIT_LINK},
    {I2C_ERR_OPEN_PARAM, "I2C_ERR_OPEN_PARAM", "Invalid Open Parameter",
     "check that the port exists and that no other program uses it", EXIT_LINK},
    {I2C_ERR_MSG_NO, "I2C_ERR_MSG_NO", "Invalid Windows Msg Number", "", EXIT_LINK},
    {I2C_ERR_SLAVE_ADDR, "I2C_ERR_SLAVE_ADDR", "Invalid I2C Slave Address Assignment", "check the address", EXIT_LINK},
    {I2C_ERR_BIT_RATE, "I2C_ERR_BIT_RATE", "Invalid I2C Bit Rate Assignment", "use --bitrate 1 or 2", EXIT_LINK},
    {I2C_ERR_NO_MEMORY, "I2C_ERR_NO_MEMORY", "Unable to Allocate Memory Buffer", "", EXIT_LINK},
    {I2C_ERR_NOT_OPEN, "I2C_ERR_NOT_OPEN", "Link Not Open", "", EXIT_LINK},
    {I2C_ERR_OP_IN_PROGRESS, "I2C_ERR_OP_IN_PROGRESS", "Operation in Progress", "", EXIT_LINK},
    {I2C_ERR_NOT_ACCEPTED, "I2C_ERR_NOT_ACCEPTED", "Operation Not Accepted",
     "the adapter did not take the command; check the cable", EXIT_LINK},
    {I2C_ERR_LENGTH, "I2C_ERR_LENGTH", "Invalid Length Argument", "", EXIT_LINK},
    {I2C_ERR_SYSTEM, "I2C_ERR_SYSTEM", "System Failure, See Log File", "run again with --log FILE", EXIT_LINK},
    {I2C_ERR_NACK_STOP, "I2C_ERR_NACK_STOP", "Invalid Nack/Stop Combination", "", EXIT_LINK},
    {I2C_ERR_FIRMWARE, "I2C_ERR_FIRMWARE", "Requires Vantik Firmware Upgrade",
     "this needs adapter firmware 2.00 or later", EXIT_LINK},
    {I2C_ERR_NULL_POINTER, "I2C_ERR_NULL_POINTER", "Null Pointer Argument Detected", "", EXIT_LINK},
    {I2C_ERR_NOT_IMPLEMENTED, "I2C_ERR_NOT_IMPLEMENTED", "Function Not Implemented", "", EXIT_LINK},
};

constexpr CodeInfo UNKNOWN = {0, "UNKNOWN", "Unknown Vantik Event Code", "", EXIT_LINK};

}  // namespace

const CodeInfo &codeInfo(uint32_t code) {
    for (const CodeInfo &info : CODES)
        if (info.code == code)
            return info;
    return UNKNOWN;
}

std::string codeText(uint32_t code) {
    const CodeInfo &info = codeInfo(code);
    return std::string(info.text) + " (" + info.name + ", " + hex(code, 3) + ")";
}

}  // namespace tools
