// The client side of a Telnet session that carries a serial line, with the
// COM port control option that lets the client set the server's port (the
// rfc2217:// ports). Pure: bytes in, bytes out, no sockets, so that every
// rule can be tested with tables of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace telnet {

using Bytes = std::vector<uint8_t>;

// Telnet commands.
constexpr uint8_t IAC = 255;
constexpr uint8_t DONT = 254;
constexpr uint8_t DO = 253;
constexpr uint8_t WONT = 252;
constexpr uint8_t WILL = 251;
constexpr uint8_t SB = 250;  // subnegotiation begins
constexpr uint8_t SE = 240;  // subnegotiation ends

// The options this client takes part in.
constexpr uint8_t OPT_BINARY = 0;     // 8-bit data, no CR NUL padding
constexpr uint8_t OPT_SGA = 3;        // suppress go-ahead: a full-duplex line
constexpr uint8_t OPT_COM_PORT = 44;  // COM port control

// COM port control commands from client to server; the server acknowledges
// each with the same number plus SERVER_OFFSET and the value it now uses.
enum PortCommand : uint8_t {
    SET_BAUDRATE = 1,          // 4 bytes, network order
    SET_DATASIZE = 2,          // 1 byte: 5..8
    SET_PARITY = 3,            // 1 byte: PARITY_*
    SET_STOPSIZE = 4,          // 1 byte: 1, 2, or 3 for 1.5
    SET_CONTROL = 5,           // 1 byte: CONTROL_*
    SET_LINESTATE_MASK = 10,   // 1 byte: which line state changes are notified
    SET_MODEMSTATE_MASK = 11,  // 1 byte: which modem line changes are notified
};
constexpr uint8_t SERVER_OFFSET = 100;
constexpr uint8_t PORT_COMMANDS = 13;  // commands 0..12 (and their answers 100..112)

constexpr uint8_t PARITY_NONE = 1, PARITY_ODD = 2, PARITY_EVEN = 3;
constexpr uint8_t CONTROL_XON_XOFF = 2;  // XON/XOFF flow control, both directions
constexpr uint8_t CONTROL_DTR_OFF = 9;
constexpr uint8_t CONTROL_RTS_OFF = 12;

// Data for the line: each IAC byte doubled, appended to out.
void Escape(const uint8_t *data, size_t count, Bytes &out);

// The COM port command with its value (1 or 4 bytes, escaped), appended to out.
void AppendPortCommand(uint8_t command, uint32_t value, unsigned valueBytes, Bytes &out);

// Where an option stands on one side of the session.
enum class OptionState : uint8_t { No, WantYes, Yes };

// One session: the negotiation state and the decoder of the server's bytes.
class Session {
public:
    // Asks for binary mode and suppressed go-ahead both ways and offers COM
    // port control: the bytes to send first, appended to out.
    void Start(Bytes &out);

    // Decodes bytes from the server. Data bytes are appended to data; the
    // answers the negotiation needs, to reply (to be sent at once). A
    // sequence cut between two calls goes on in the next.
    void Decode(const uint8_t *in, size_t count, Bytes &data, Bytes &reply);

    // Our side of COM port control: Yes once the server took it, No when it
    // refused, WantYes while it has not answered.
    OptionState ComPort() const { return Us[OPT_COM_PORT]; }

    // The server's answer to a COM port command since Forget(command): the
    // value it now uses, or false when none came.
    bool Answer(uint8_t command, uint32_t *value) const;
    void Forget(uint8_t command);

private:
    enum class Rx : uint8_t { Data, Iac, Option, Sub, SubIac };
    void Negotiate(uint8_t command, uint8_t option, Bytes &reply);
    void EndSub();

    OptionState Us[256] = {};    // options on our side (we WILL)
    OptionState Them[256] = {};  // options on the server's side (it WILL)
    Rx State = Rx::Data;
    uint8_t Verb = 0;  // the WILL/WONT/DO/DONT being read
    // The subnegotiation being read; longer ones (a signature text) are cut,
    // which no command this client reads needs.
    uint8_t Sub[8] = {};
    size_t SubLen = 0;
    bool Answered[PORT_COMMANDS] = {};
    uint32_t Values[PORT_COMMANDS] = {};
};

}  // namespace telnet
