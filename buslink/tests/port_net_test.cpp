// The pure parts of network ports: the Telnet codec of rfc2217 ports, as
// tables of bytes, and the names of network ports.
#include <gtest/gtest.h>

#include <string>

#include "port_net.h"
#include "telnet.h"

namespace {

using telnet::Bytes;
using telnet::DO;
using telnet::DONT;
using telnet::IAC;
using telnet::SB;
using telnet::SE;
using telnet::WILL;
using telnet::WONT;
// Feeds byte lists to the Telnet functions and compares what comes out; no connection is opened. A
// Session is started first: Start writes the opening requests and leaves those options awaiting an
// answer, which decides what Decode later has to reply. Decode appends user data and replies to
// separate buffers, carries an unfinished sequence over to its next call, and stores port answers
// that Answer reads until Forget drops them. The last test splits port names into scheme, host and
// service.
constexpr uint8_t ECHO = 1, NOP = 241, COM = telnet::OPT_COM_PORT, BIN = telnet::OPT_BINARY, SGA = telnet::OPT_SGA;

TEST(Telnet, DataIsEscapedAndPortCommandsAreFramed) {
    // Only 0xFF is special and is doubled wherever it stands, so the four bytes of the last row
    // become seven.
    const struct {
        Bytes data, wire;
    } escapes[] = {
        {{}, {}},
        {{0x41, 0x00, 0x0D}, {0x41, 0x00, 0x0D}},  // binary mode: CR needs no NUL after it
        {{0xFF}, {0xFF, 0xFF}},
        {{0xFF, 0x5B, 0xFF, 0xFF}, {0xFF, 0xFF, 0x5B, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : escapes) {
        Bytes out;
        telnet::Escape(c.data.data(), c.data.size(), out);
        EXPECT_EQ(out, c.wire);
    }
    // A value is sent high byte first in the given number of bytes: 19200 is 0x4B00, so it goes
    // out as 00 00 4B 00. Escaping applies inside the frame too: 0x0001FFFF has four bytes but
    // takes six on the wire.
    const struct {
        uint8_t command;
        uint32_t value;
        unsigned bytes;
        Bytes wire;
    } commands[] = {
        {telnet::SET_BAUDRATE, 19200, 4, {IAC, SB, COM, 1, 0x00, 0x00, 0x4B, 0x00, IAC, SE}},
        {telnet::SET_BAUDRATE, 0x0001FFFF, 4, {IAC, SB, COM, 1, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, IAC, SE}},
        {telnet::SET_DATASIZE, 8, 1, {IAC, SB, COM, 2, 8, IAC, SE}},
        {telnet::SET_CONTROL, telnet::CONTROL_DTR_OFF, 1, {IAC, SB, COM, 5, 9, IAC, SE}},
    };
    for (const auto &c : commands) {
        Bytes out;
        telnet::AppendPortCommand(c.command, c.value, c.bytes, out);
        // The cast makes a failure print the command as a number, since a uint8_t would be printed
        // as a character.
        EXPECT_EQ(out, c.wire) << int(c.command);
    }
}

TEST(Telnet, StartAsksForBinaryAndGoAheadSuppressionAndOffersComPortControl) {
    telnet::Session s;
    Bytes out;
    s.Start(out);
    EXPECT_EQ(out, (Bytes{IAC, WILL, BIN, IAC, WILL, SGA, IAC, WILL, COM, IAC, DO, BIN, IAC, DO, SGA}));
    // WantYes means asked for and not yet answered; only the peer's DO or DONT moves it on.
    EXPECT_EQ(s.ComPort(), telnet::OptionState::WantYes);
}

// Every case is decoded after Start, whole and cut in two at every point:
// a sequence split between two reads decodes the same.
TEST(Telnet, DecodesDataAnswersNegotiationAndReadsPortAnswers) {
    const struct {
        const char *what;
        // The reply holds only what Decode adds after the greeting. A peer that agrees to a
        // request from Start settles it silently, so in ser2net's opening only WILL ECHO draws a
        // reply; its DONT ECHO names an option that is already off.
        Bytes in, data, reply;
        telnet::OptionState comPort;
    } cases[] = {
        {"plain data", {0x5B, 0x41, 0x5D}, {0x5B, 0x41, 0x5D}, {}, telnet::OptionState::WantYes},
        {"a doubled IAC is one data byte",
         {0x41, IAC, IAC, 0x42},
         {0x41, 0xFF, 0x42},
         {},
         telnet::OptionState::WantYes},
        {"commands without options carry nothing",
         {0x41, IAC, NOP, 0x42},
         {0x41, 0x42},
         {},
         telnet::OptionState::WantYes},
        // ser2net's opening, as it comes: only its echo is refused.
        {"ser2net's opening",
         {IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, ECHO, IAC, DONT, ECHO, IAC, DO, BIN, IAC, WILL, BIN, IAC, DO, COM},
         {},
         {IAC, DONT, ECHO},
         telnet::OptionState::Yes},
        {"an option we do not offer", {IAC, DO, ECHO, 0x41}, {0x41}, {IAC, WONT, ECHO}, telnet::OptionState::WantYes},
        {"COM port control refused", {IAC, DONT, COM}, {}, {}, telnet::OptionState::No},
        // Once on, a repeated request is not answered (no loop); a switch off is.
        {"repeated and withdrawn",
         {IAC, DO, BIN, IAC, DO, BIN, IAC, DONT, BIN, IAC, WILL, SGA, IAC, WONT, SGA},
         {},
         {IAC, WONT, BIN, IAC, DONT, SGA},
         telnet::OptionState::WantYes},
        {"a port answer between data",
         {0x41, IAC, SB, COM, 101, 0x00, 0x00, 0x4B, 0x00, IAC, SE, 0x42},
         {0x41, 0x42},
         {},
         telnet::OptionState::WantYes},
        // A subnegotiation without its SE ends at the next command.
        {"a lost SE",
         {IAC, SB, COM, 107, 0x00, IAC, WILL, ECHO, 0x41},
         {0x41},
         {IAC, DONT, ECHO},
         telnet::OptionState::WantYes},
    };
    for (const auto &c : cases) {
        // Cuts at 0 and at the full size give one empty and one whole read, which covers the uncut
        // case. A cut between the two bytes of a doubled IAC leaves the first read ending in a
        // lone IAC, whose meaning the session can only settle with the next byte.
        for (size_t cut = 0; cut <= c.in.size(); ++cut) {
            // Option states outlive a Decode call, so each cut needs a fresh session; a reused one
            // would treat the same requests as repeats.
            telnet::Session s;
            Bytes greeting, data, reply;
            s.Start(greeting);
            s.Decode(c.in.data(), cut, data, reply);
            s.Decode(c.in.data() + cut, c.in.size() - cut, data, reply);
            EXPECT_EQ(data, c.data) << c.what << ", cut at " << cut;
            EXPECT_EQ(reply, c.reply) << c.what << ", cut at " << cut;
            EXPECT_EQ(s.ComPort(), c.comPort) << c.what;
        }
    }
}

TEST(Telnet, PortAnswersAreKeptUntilForgotten) {
    telnet::Session s;
    Bytes data, reply;
    uint32_t value = 0;
    EXPECT_FALSE(s.Answer(telnet::SET_BAUDRATE, &value));
    // An answer carries the command's number plus 100, so 101 answers command 1. The plain 5 in
    // the last frame is therefore not stored as an answer to SET_CONTROL.
    const Bytes in = {IAC, SB, COM, 101, 0x00, 0x00, 0x4B, 0x00, IAC, SE,  // baud rate 19200
                      IAC, SB, COM, 102, IAC,  IAC,  IAC,  SE,             // data size 0xFF, escaped
                      IAC, SB, COM, 5,   2,    IAC,  SE};                  // a client's command: no answer
    s.Decode(in.data(), in.size(), data, reply);
    ASSERT_TRUE(s.Answer(telnet::SET_BAUDRATE, &value));
    EXPECT_EQ(value, 19200u);
    ASSERT_TRUE(s.Answer(telnet::SET_DATASIZE, &value));
    EXPECT_EQ(value, 0xFFu);
    EXPECT_FALSE(s.Answer(telnet::SET_CONTROL, &value));
    // Without this an old value could pass for the answer to a later command of the same kind.
    s.Forget(telnet::SET_BAUDRATE);
    EXPECT_FALSE(s.Answer(telnet::SET_BAUDRATE, &value));
    // The frames are consumed whole, and none of their bytes may leak into the user's data.
    EXPECT_TRUE(data.empty());
}

TEST(NetPortNames, SchemeHostAndPort) {
    // Ports run from 1 to 65535, so 0 and 65536 are refused, as is a number with trailing text.
    // The brackets around an IPv6 address separate its colons from the one before the port, and
    // are stripped from the host.
    const struct {
        const char *name;
        bool ok;
        portnet::Scheme kind;
        const char *host, *service;
    } cases[] = {
        {"tcp://127.0.0.1:3001", true, portnet::Scheme::Raw, "127.0.0.1", "3001"},
        {"rfc2217://rack7.lab:2217", true, portnet::Scheme::Rfc2217, "rack7.lab", "2217"},
        {"rfc2217://[::1]:65535", true, portnet::Scheme::Rfc2217, "::1", "65535"},
        {"tcp://host", false, portnet::Scheme::Raw, "", ""},
        {"tcp://:3001", false, portnet::Scheme::Raw, "", ""},
        {"tcp://host:0", false, portnet::Scheme::Raw, "", ""},
        {"tcp://host:65536", false, portnet::Scheme::Raw, "", ""},
        {"tcp://host:30x", false, portnet::Scheme::Raw, "", ""},
        {"tcp://::1:3001", false, portnet::Scheme::Raw, "", ""},  // IPv6 needs brackets
        {"tcp://host:3001/path", false, portnet::Scheme::Raw, "", ""},
        {"rfc2217://host:2217?timeout=3", false, portnet::Scheme::Raw, "", ""},
        {"TCP://host:3001", false, portnet::Scheme::Raw, "", ""},  // not a network name at all: a path
        {"/dev/ttyUSB0", false, portnet::Scheme::Raw, "", ""},
    };
    for (const auto &c : cases) {
        portnet::Address a;
        EXPECT_EQ(portnet::ParseAddress(c.name, &a), c.ok) << c.name;
        // In refused rows the scheme, host and service are only fillers, so they are not compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(a.Kind, c.kind) << c.name;
        EXPECT_STREQ(a.Host, c.host) << c.name;
        EXPECT_STREQ(a.Service, c.service) << c.name;
    }
    // IsNetPort does not require the port that ParseAddress insists on, so a mistyped network name
    // can be reported as such instead of being opened as a device.
    EXPECT_TRUE(portnet::IsNetPort("rfc2217://host"));  // malformed, yet no device path
    EXPECT_FALSE(portnet::IsNetPort("/dev/pts/3"));
}

}  // namespace
