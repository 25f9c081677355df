// The I2C link record most tests open with: COM1, the adapter's own address
// TEST_OWN_ADDR, bit rate 1, a 1 s bus timeout, 512-byte master buffers and
// slave transmit buffer, a 64-byte slave receive buffer. A test changes the
// fields it is about after the call.
#pragma once

#include <cstdint>

#include <buslink/buslink.h>

constexpr uint8_t TEST_OWN_ADDR = 0x70;

inline I2CLinkParams TestLinkParams(I2CCallBackProc callBack, const char *logPath = nullptr, uint8_t logLevel = 0) {
    I2CLinkParams p{};
    p.ComPortNo = 1;
    p.CallBack = callBack;
    p.LogFilePath = logPath;
    p.LogLevel = logLevel;
    p.LogRewindLines = 100000;
    p.HostSlaveAddr = TEST_OWN_ADDR;
    p.BusTimeOut = 1000;
    p.MasterBitRate = 1;
    p.MasterRxBufSize = 512;
    p.MasterTxBufSize = 512;
    p.SlaveRxBufSize = 64;
    p.SlaveTxBufSize = 512;
    return p;
}
