// The protocol between buslinkd and its clients (docs/daemon-protocol.md):
// length-prefixed frames on a Unix stream socket, each one request or one
// reply. Pure: it turns bytes into requests and replies and back, and checks
// every length and count it reads against the bounds below, so that neither
// side trusts what the other sends. The daemon (daemon/) and the library's
// client of it (bus_remote.cpp) both speak it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <buslink/bus.h>

namespace wire {

// The version a peer speaks; the hello exchange tells each side the other's.
constexpr uint16_t VERSION = 1;

// Bounds of a transfer: messages in it, and bytes in each message.
constexpr uint32_t MAX_MESSAGES = 4096;
constexpr uint32_t MAX_MESSAGE_BYTES = BUS_BUFFER_SIZE;
// Longest text in a frame: a device path, an error text.
constexpr uint32_t MAX_TEXT = 1024;

// Every frame: a 4-byte length, then that many bytes of body (kind, tag,
// payload). The length field does not count itself.
constexpr size_t LENGTH_BYTES = 4;
constexpr size_t BODY_HEAD = 5;  // kind (1) and tag (4)
// The longest body of each side: a transfer of MAX_MESSAGES messages of
// MAX_MESSAGE_BYTES each, with its head and per-message fields.
constexpr size_t MAX_REQUEST_BODY = BODY_HEAD + 8 + MAX_MESSAGES * (7 + size_t{MAX_MESSAGE_BYTES});
constexpr size_t MAX_REPLY_BODY = BODY_HEAD + 12 + MAX_MESSAGES * (4 + size_t{MAX_MESSAGE_BYTES});

// Kinds: a request's; its reply is the same kind with REPLY set, or Error.
enum class Kind : uint8_t {
    Hello = 1,
    Transfer = 2,
    Status = 3,
    SetOwnAddress = 4,
    SetGeneralCall = 5,
    SlaveWait = 6,
    SlaveReply = 7,
    Error = 0xFF,  // a reply only: the request was refused as malformed, the sender is disconnected
};
constexpr uint8_t REPLY = 0x80;

// What a decoder found.
enum class Fault : uint8_t {
    None,
    NeedMore,   // the frame is not complete yet
    TooLong,    // the length field is 0 or beyond the side's bound
    Malformed,  // a field out of range, too few bytes, or bytes left over
    UnknownKind,
};
const char *FaultText(Fault f);

struct Message {
    uint16_t Flags = 0;  // 0, BUS_MSG_READ or BUS_MSG_READ | BUS_MSG_RECV_LEN
    uint8_t Address = 0;
    uint32_t Length = 0;        // bytes to write, or room to read
    std::vector<uint8_t> Data;  // a write's bytes (Length of them); empty for a read
};

struct Request {
    Kind kind = Kind::Hello;
    uint32_t Tag = 0;               // chosen by the client, echoed in the reply
    uint16_t Version = VERSION;     // Hello
    int32_t TimeoutMs = -1;         // Transfer, SetOwnAddress, SetGeneralCall, SlaveWait
    std::vector<Message> Messages;  // Transfer: 1..MAX_MESSAGES
    uint8_t Value = 0;              // SetOwnAddress: the address; SetGeneralCall: on (1) or off (0)
    uint32_t Room = 0;              // SlaveWait: bytes the client takes, up to MAX_MESSAGE_BYTES
    std::vector<uint8_t> Data;      // SlaveReply: 1..MAX_MESSAGE_BYTES bytes
};

// A read message's outcome in a transfer reply: the bytes read (a count-
// prefixed read may give fewer than its room).
struct ReadBack {
    std::vector<uint8_t> Data;
};

// Every reply kind's fields; each kind uses the ones named beside them.
struct Reply {
    Kind kind = Kind::Hello;  // the request's kind (or Error)
    uint32_t Tag = 0;
    uint32_t Result = BUS_OK;  // every kind: the bus.h code of the call; Error: why
    // Hello
    uint16_t Version = VERSION;
    uint32_t LibraryVersion = 0;  // DllVersion of the daemon's library
    uint32_t Firmware = 0;        // the adapter's, 0 while the link is down
    uint8_t LinkUp = 0;           // 1 while the adapter is connected
    uint64_t DeviceId = 0;        // the serial device's st_rdev, so a client knows which device it is
    std::string Text;             // Hello: the device path; Error: what was wrong
    // Transfer: messages before Failed were done; Failed is the one whose
    // code Result is (count when Result is BUS_OK); one entry per message,
    // with the bytes of each read (empty for writes and for reads not done).
    uint32_t Failed = 0;
    std::vector<ReadBack> Messages;
    // Status
    uint32_t Clients = 0;
    BusLineStats Line{};
    std::vector<uint8_t> Params;  // the daemon's I2CLinkParams, pointers cleared
    // SlaveWait
    BusSlaveEvent Event{};
    std::vector<uint8_t> Data;
};

// The body length in a frame's first LENGTH_BYTES bytes: None with *length
// set, NeedMore when fewer bytes are there, TooLong when it is 0 or above max.
Fault FrameLength(std::span<const uint8_t> bytes, size_t max, size_t *length);

// A whole frame (length field included) for each direction.
std::vector<uint8_t> EncodeRequest(const Request &r);
std::vector<uint8_t> EncodeReply(const Reply &r);

// Decodes a body (without its length field).
Fault DecodeRequest(std::span<const uint8_t> body, Request *r);
// A reply is checked against its request: the kind and tag it answers and,
// for a transfer, the messages it was sent with. An error of tag 0 answers
// any request: the daemon refused the connection (too many clients).
Fault DecodeReply(std::span<const uint8_t> body, const Request &request, Reply *r);

}  // namespace wire
