// The daemon protocol's codec: every kind survives a round trip, and every
// frame that breaks a bound or is cut short is refused, never read past.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire.h"

using Bytes = std::vector<uint8_t>;

namespace {

// The data makes this a write, since Flags is left at its default. Length must be taken before
// data is moved from, because a moved-from vector no longer has a dependable size.
wire::Message Write(uint8_t address, Bytes data) {
    wire::Message m;
    m.Address = address;
    m.Length = static_cast<uint32_t>(data.size());
    m.Data = std::move(data);
    return m;
}

// A read carries no bytes of its own: Length is the room asked for, and Data stays empty. The
// extra flags are added to BUS_MSG_READ and do not replace it.
wire::Message Read(uint8_t address, uint32_t length, uint16_t extra = 0) {
    wire::Message m;
    m.Flags = static_cast<uint16_t>(BUS_MSG_READ | extra);
    m.Address = address;
    m.Length = length;
    return m;
}

// Tag 7 is what the reply tests rely on: a reply must repeat it, and tag 8 stands there for an
// answer to some other request.
wire::Request Transfer(std::vector<wire::Message> messages) {
    wire::Request r;
    r.kind = wire::Kind::Transfer;
    r.Tag = 7;
    r.TimeoutMs = 250;
    r.Messages = std::move(messages);
    return r;
}

// The span points into the frame and owns nothing, so the frame must outlive it. A temporary frame
// is fine as long as the span is used within the same full expression, as in the DecodeReply calls
// below.
std::span<const uint8_t> Body(const Bytes &frame) { return std::span(frame).subspan(wire::LENGTH_BYTES); }

// Goes straight to the body without calling FrameLength, so a fault seen through this helper comes
// from the fields and not from the length field.
wire::Fault Decode(const Bytes &frame, wire::Request *r) { return wire::DecodeRequest(Body(frame), r); }

// A frame whose body is given byte by byte, its length field computed.
Bytes Frame(Bytes body) {
    Bytes f(wire::LENGTH_BYTES);
    const uint32_t n = static_cast<uint32_t>(body.size());
    // The length goes out lowest byte first and counts the body alone: a body of 22 bytes gives
    // 22, 0, 0, 0.
    for (size_t i = 0; i < wire::LENGTH_BYTES; ++i)
        f[i] = static_cast<uint8_t>(n >> (8 * i));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// One valid request of each kind, with Transfer covering a write, a plain read and a read with
// BUS_MSG_RECV_LEN. A new kind has to be added here by hand to get the round trip and the cuts.
std::vector<wire::Request> EveryKind() {
    std::vector<wire::Request> all;
    // The kind is not set because a default request is already a Hello; the reply test below pairs
    // such a request with a Hello reply.
    wire::Request hello;
    hello.Tag = 1;
    all.push_back(hello);
    all.push_back(Transfer({Write(0xA0, {0x00, 0x10}), Read(0xA0, 4), Read(0x20, 33, BUS_MSG_RECV_LEN)}));
    wire::Request status;
    status.kind = wire::Kind::Status;
    all.push_back(status);
    wire::Request own;
    own.kind = wire::Kind::SetOwnAddress;
    own.Value = 0x40;
    // -1 is the lowest timeout the decoder takes; -2 is refused in the bounds test.
    own.TimeoutMs = -1;
    all.push_back(own);
    wire::Request gc;
    gc.kind = wire::Kind::SetGeneralCall;
    gc.Value = 1;
    all.push_back(gc);
    wire::Request wait;
    wait.kind = wire::Kind::SlaveWait;
    wait.Room = 64;
    wait.TimeoutMs = 0;
    all.push_back(wait);
    wire::Request reply;
    reply.kind = wire::Kind::SlaveReply;
    reply.Data = {1, 2, 3};
    all.push_back(reply);
    return all;
}

}  // namespace

TEST(WireRequest, EveryKindSurvivesARoundTripAndEveryCutIsRefused) {
    for (const wire::Request &sent : EveryKind()) {
        const Bytes frame = wire::EncodeRequest(sent);
        size_t length = 0;
        ASSERT_EQ(wire::FrameLength(frame, wire::MAX_REQUEST_BODY, &length), wire::Fault::None);
        ASSERT_EQ(length, frame.size() - wire::LENGTH_BYTES);
        wire::Request got;
        ASSERT_EQ(Decode(frame, &got), wire::Fault::None) << int(sent.kind);
        EXPECT_EQ(got.kind, sent.kind);
        EXPECT_EQ(got.Tag, sent.Tag);
        EXPECT_EQ(got.Value, sent.Value);
        EXPECT_EQ(got.Room, sent.Room);
        EXPECT_EQ(got.Data, sent.Data);
        // This has to be fatal: the loop below indexes got.Messages by the count sent and would
        // run past the end of a shorter list.
        ASSERT_EQ(got.Messages.size(), sent.Messages.size());
        for (size_t i = 0; i < sent.Messages.size(); ++i) {
            EXPECT_EQ(got.Messages[i].Flags, sent.Messages[i].Flags);
            EXPECT_EQ(got.Messages[i].Address, sent.Messages[i].Address);
            EXPECT_EQ(got.Messages[i].Length, sent.Messages[i].Length);
            EXPECT_EQ(got.Messages[i].Data, sent.Messages[i].Data);
        }
        // Every shorter body lacks a field; a longer one has bytes left over.
        const auto body = Body(frame);
        // The cuts run from the empty body to one byte short. For the slave reply with data 1, 2,
        // 3, the last cut leaves 1, 2 and must still be refused, so the decoder cannot simply take
        // whatever bytes remain as the data.
        for (size_t n = 0; n < body.size(); ++n) {
            wire::Request cut;
            EXPECT_EQ(wire::DecodeRequest(body.first(n), &cut), wire::Fault::Malformed) << int(sent.kind) << " " << n;
        }
        Bytes longer(body.begin(), body.end());
        longer.push_back(0);
        wire::Request extra;
        EXPECT_EQ(wire::DecodeRequest(longer, &extra), wire::Fault::Malformed);
    }
}

// EncodeRequest writes these values as they are, so the refusal has to come from the decoder. Most
// cases sit just past a bound, such as MAX_MESSAGE_BYTES + 1 or a timeout of -2, so a bound that
// moves by one shows up here.
TEST(WireRequest, FieldsOutsideTheirBoundsAreRefused) {
    struct Case {
        const char *what;
        wire::Request request;
    };
    wire::Request gcTwo;
    gcTwo.kind = wire::Kind::SetGeneralCall;
    gcTwo.Value = 2;
    wire::Request bigRoom;
    bigRoom.kind = wire::Kind::SlaveWait;
    bigRoom.Room = wire::MAX_MESSAGE_BYTES + 1;
    wire::Request emptyReply;
    emptyReply.kind = wire::Kind::SlaveReply;
    wire::Request badTimeout = Transfer({Read(0xA0, 1)});
    badTimeout.TimeoutMs = -2;
    wire::Message badFlags = Read(0xA0, 1);
    // BUS_MSG_RECV_LEN is accepted together with BUS_MSG_READ, as the round trip shows; on its own
    // it is not a valid set of flags.
    badFlags.Flags = BUS_MSG_RECV_LEN;
    wire::Message longWrite = Write(0xA0, Bytes(wire::MAX_MESSAGE_BYTES + 1));
    const Case cases[] = {
        {"no messages", Transfer({})},
        {"more messages than the bound", Transfer(std::vector<wire::Message>(wire::MAX_MESSAGES + 1, Read(0xA0, 1)))},
        {"a read of 0 bytes", Transfer({Read(0xA0, 0)})},
        {"a read longer than a message", Transfer({Read(0xA0, wire::MAX_MESSAGE_BYTES + 1)})},
        {"a write longer than a message", Transfer({longWrite})},
        {"unknown flags", Transfer({badFlags})},
        {"a timeout below -1", badTimeout},
        {"general call 2", gcTwo},
        {"a slave wait with too much room", bigRoom},
        {"an empty slave reply", emptyReply},
    };
    for (const Case &c : cases) {
        wire::Request got;
        EXPECT_EQ(Decode(wire::EncodeRequest(c.request), &got), wire::Fault::Malformed) << c.what;
    }
    // The largest transfer allowed is taken.
    wire::Request got;
    // Both bounds are met at once, MAX_MESSAGES writes of MAX_MESSAGE_BYTES each, which shows that
    // the limits themselves are still allowed.
    EXPECT_EQ(Decode(wire::EncodeRequest(Transfer(
                         std::vector<wire::Message>(wire::MAX_MESSAGES, Write(0xA0, Bytes(wire::MAX_MESSAGE_BYTES))))),
                     &got),
              wire::Fault::None);
}

// The frame is built by hand because Write always sets Length to the size of its data. After the
// kind, tag, timeout of -1 and count of 1 come zero flags, address 0xA0 and a length of 9,
// followed by only the bytes 1 and 2.
TEST(WireRequest, AWriteLengthBeyondTheBytesSentIsRefused) {
    // One write message claiming 9 bytes with 2 present.
    const Bytes frame = Frame({2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0xA0, 9, 0, 0, 0, 1, 2});
    wire::Request got;
    EXPECT_EQ(Decode(frame, &got), wire::Fault::Malformed);
}

TEST(WireFrame, LengthFieldsOutsideTheBoundAreRefusedBeforeAnyBodyIsRead) {
    size_t length = 99;
    // Three bytes do not complete the length field, so the caller is told to read more and not
    // that the frame is bad.
    EXPECT_EQ(wire::FrameLength(Bytes{5, 0, 0}, 100, &length), wire::Fault::NeedMore);
    EXPECT_EQ(wire::FrameLength(Bytes{0, 0, 0, 0}, 100, &length), wire::Fault::TooLong);
    // TooLong also covers lengths that are too small: a body needs at least the kind byte and the
    // four tag bytes, so 4 is refused just as 0 is.
    EXPECT_EQ(wire::FrameLength(Bytes{4, 0, 0, 0}, 100, &length), wire::Fault::TooLong);
    EXPECT_EQ(wire::FrameLength(Bytes{101, 0, 0, 0}, 100, &length), wire::Fault::TooLong);
    EXPECT_EQ(wire::FrameLength(Bytes{0xFF, 0xFF, 0xFF, 0xFF}, wire::MAX_REQUEST_BODY, &length), wire::Fault::TooLong);
    // The bound itself is allowed. None speaks only of the length field: no body byte is present
    // here, so the caller still has to wait for the 100 bytes before decoding.
    EXPECT_EQ(wire::FrameLength(Bytes{100, 0, 0, 0}, 100, &length), wire::Fault::None);
    EXPECT_EQ(length, 100u);
    wire::Request got;
    // Both kind bytes are the known kind 2 with one higher bit set, so the decoder must compare
    // the whole byte. The body is long enough for kind and tag, which makes the answer UnknownKind
    // and not Malformed.
    EXPECT_EQ(wire::DecodeRequest(Bytes{0x42, 1, 0, 0, 0}, &got), wire::Fault::UnknownKind);
    EXPECT_EQ(wire::DecodeRequest(Bytes{0x82, 1, 0, 0, 0}, &got), wire::Fault::UnknownKind);
}

// DecodeReply takes the request as well, because a reply is valid only against what was asked: the
// same tag and message count, no bytes for a write, and no more bytes for a read than its length.
TEST(WireReply, ATransferReplyMustFitItsRequest) {
    const wire::Request request = Transfer({Write(0xA0, {0x00}), Read(0xA0, 4)});
    wire::Reply reply;
    reply.kind = wire::Kind::Transfer;
    reply.Tag = request.Tag;
    // Failed is the index of the message that failed; the message count, here 2, means that none
    // did. That makes 2 the highest value allowed and 3 the first one refused.
    reply.Failed = 2;
    reply.Messages = {{}, {{1, 2, 3, 4}}};
    wire::Reply got;
    ASSERT_EQ(wire::DecodeReply(Body(wire::EncodeReply(reply)), request, &got), wire::Fault::None);
    EXPECT_EQ(got.Messages[1].Data, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(got.Failed, 2u);

    struct Case {
        const char *what;
        wire::Reply reply;
    };
    std::vector<Case> cases;
    // Each case starts as a copy of the valid reply and then has one thing changed through
    // cases.back(), so reply itself stays valid for the next copy.
    cases.push_back({"a read longer than its room", reply});
    cases.back().reply.Messages[1].Data.push_back(5);
    cases.push_back({"bytes for a write", reply});
    cases.back().reply.Messages[0].Data = {9};
    cases.push_back({"another count of messages", reply});
    cases.back().reply.Messages.pop_back();
    cases.push_back({"another tag", reply});
    cases.back().reply.Tag = 8;
    cases.push_back({"a failed index beyond the messages", reply});
    cases.back().reply.Failed = 3;
    cases.push_back({"another kind", reply});
    cases.back().reply.kind = wire::Kind::Status;
    for (const Case &c : cases)
        EXPECT_NE(wire::DecodeReply(Body(wire::EncodeReply(c.reply)), request, &got), wire::Fault::None) << c.what;
}

TEST(WireReply, HelloStatusSlaveAndErrorRepliesSurviveARoundTrip) {
    wire::Request hello;
    hello.Tag = 3;
    wire::Reply h;
    h.kind = wire::Kind::Hello;
    h.Tag = 3;
    h.LibraryVersion = 211;
    h.Firmware = 200;
    h.LinkUp = 1;
    // The value needs 40 bits, so a codec that carried only 32 of them would return 0x12345678 and
    // fail the comparison.
    h.DeviceId = 0x8812345678ull;
    h.Text = "/dev/ttyUSB0";
    wire::Reply got;
    ASSERT_EQ(wire::DecodeReply(Body(wire::EncodeReply(h)), hello, &got), wire::Fault::None);
    EXPECT_EQ(got.Firmware, 200u);
    EXPECT_EQ(got.DeviceId, h.DeviceId);
    EXPECT_EQ(got.Text, h.Text);

    wire::Request status;
    status.kind = wire::Kind::Status;
    wire::Reply s;
    s.kind = wire::Kind::Status;
    s.Clients = 3;
    s.Line.FramesSent = 11;
    // For the same reason this counter is 2 to the power of 40: its low 32 bits are all zero, so a
    // shortened field would come back as 0.
    s.Line.BytesReceived = 1ull << 40;
    // The codec carries Params as plain bytes and accepts a size unrelated to any structure; the
    // daemon fills it with a copy of its I2CLinkParams.
    s.Params = Bytes(107, 0xEE);
    ASSERT_EQ(wire::DecodeReply(Body(wire::EncodeReply(s)), status, &got), wire::Fault::None);
    EXPECT_EQ(got.Clients, 3u);
    EXPECT_EQ(got.Line.FramesSent, 11u);
    EXPECT_EQ(got.Line.BytesReceived, 1ull << 40);
    EXPECT_EQ(got.Params, s.Params);

    wire::Request wait;
    wait.kind = wire::Kind::SlaveWait;
    // The room limits the reply: two data bytes just fit, and the third one added below makes the
    // same reply Malformed.
    wait.Room = 2;
    wire::Reply w;
    w.kind = wire::Kind::SlaveWait;
    w.Event = {I2C_SLAVE_RX_MSG, 2, 0x10};
    w.Data = {5, 6};
    ASSERT_EQ(wire::DecodeReply(Body(wire::EncodeReply(w)), wait, &got), wire::Fault::None);
    EXPECT_EQ(got.Event.Info, 0x10u);
    w.Data.push_back(7);  // more than the room asked for
    EXPECT_EQ(wire::DecodeReply(Body(wire::EncodeReply(w)), wait, &got), wire::Fault::Malformed);

    // An error answers any request.
    wire::Reply e;
    // The kind differs from the request's, which is refused for other replies, but Error is
    // exempt. The tag still repeats the 3 of the hello request.
    e.kind = wire::Kind::Error;
    e.Tag = 3;
    e.Result = I2C_ERR_LENGTH;
    e.Text = "malformed frame";
    ASSERT_EQ(wire::DecodeReply(Body(wire::EncodeReply(e)), hello, &got), wire::Fault::None);
    EXPECT_EQ(got.kind, wire::Kind::Error);
    EXPECT_EQ(got.Result, I2C_ERR_LENGTH);
    EXPECT_EQ(got.Text, e.Text);
}
