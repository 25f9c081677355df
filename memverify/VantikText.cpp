// The display text of every I2C link code. Kept apart from the wrapper's
// library calls so that a test stand-in for the wrapper can use the real texts.
#include <iterator>

#include "Vantik.h"

namespace {

struct EventTextEntry {
    uint32_t Code;
    const char *Text;
};

// Texts are shown to the user as they stand, spelling included.
const EventTextEntry EventTexts[] = {
    {I2C_OPEN_COMPLETE, "Link Open Successful"},
    {I2C_NOT_RESPONDING, "Not Responding. Check ComPort, Power..."},
    {I2C_ADAPTER_BUSY, "Busy"},
    {I2C_BUS_ERROR, "I2C Bus Error Detected"},
    {I2C_SLAVE_NACK, "Slave Not Aknowledging"},
    {I2C_ARB_LOSS, "I2C Bus Abritration Loss"},
    {I2C_BUS_TIMEOUT, "Bus Timeout Detected"},
    {I2C_MASTER_TX_COMPLETE, "I2C Master Tx Complete"},
    {I2C_MASTER_RX_COMPLETE, "I2C Master Rx Complete"},
    {I2C_SLAVE_RX_MSG, "I2C Slave Message Received"},
    {I2C_SLAVE_TX_REQUEST, "Slave Tx Message Request"},
    {I2C_SLAVE_ADDR_CHANGED, "I2C Slave Change Address Complete"},
    {I2C_SLAVE_GC_CHANGED, "I2C Slave Change Gen. Call Enable Complete"},
    {I2C_ERR_ALREADY_OPEN, "Link Already Open"},
    {I2C_ERR_IN_PROGRESS, "Link Operation in Progress"},
    {I2C_ERR_LOG_OPEN, "Log File Open Error"},
    {I2C_ERR_PORT, "Invalid Communications Port Number"},
    {I2C_ERR_OPEN_PARAM, "Invalid Open Parameter"},
    {I2C_ERR_MSG_NO, "Invalid Windows Msg Number"},
    {I2C_ERR_SLAVE_ADDR, "Invalid I2C Slave Address Assignment"},
    {I2C_ERR_BIT_RATE, "Invalid I2C Bit Rate Assignment"},
    {I2C_ERR_NO_MEMORY, "Unable to Allocate Memory Buffer"},
    {I2C_ERR_NOT_OPEN, "Link Not Open"},
    {I2C_ERR_OP_IN_PROGRESS, "Operation in Progress"},
    {I2C_ERR_NOT_ACCEPTED, "Operation Not Accepted"},
    {I2C_ERR_LENGTH, "Invalid Length Argument"},
    {I2C_ERR_SYSTEM, "System Failure, See Log File"},
    {I2C_ERR_NACK_STOP, "Invalid Nack/Stop Combination"},
    {I2C_ERR_FIRMWARE, "Requires Vantik Firmware Upgrade"},
    {I2C_ERR_NULL_POINTER, "Null Pointer Argument Detected"},
    {I2C_ERR_NOT_IMPLEMENTED, "Function Not Implemented"},
};

const char UnknownEventText[] = "Unknown Vantik Event Code";

}  // namespace

const char *CVantik::EventText(uint32_t code) {
    for (const EventTextEntry &e : EventTexts) {
        if (e.Code == code)
            return e.Text;
    }
    return UnknownEventText;
}
