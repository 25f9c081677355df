// The daemon protocol's codec: little-endian fields written by a Writer and
// read by a Reader that refuses to read past its end.
#include "wire.h"

#include <cstring>

namespace wire {
namespace {

// Bounds the Params block of a Status reply in DecodeReply only. EncodeReply writes the block at
// whatever size it has, and a longer one is Malformed to the receiver.
constexpr uint32_t MAX_PARAMS = 512;  // an I2CLinkParams, with room for wider pointers

// Builds one whole frame: the constructor reserves the length field and writes the head, the
// caller adds the payload fields in protocol order, and Done fills in the length.
class Writer {
public:
    Writer(Kind kind, uint32_t tag) {
        // Four zero bytes hold the place of the length, which is unknown until the payload is
        // written.
        out.resize(LENGTH_BYTES);
        U8(static_cast<uint8_t>(kind));
        U32(tag);
    }
    void U8(uint8_t v) { out.push_back(v); }
    void U16(uint16_t v) { Le(v, 2); }
    void U32(uint32_t v) { Le(v, 4); }
    void U64(uint64_t v) { Le(v, 8); }
    void Bytes(const uint8_t *p, size_t n) { out.insert(out.end(), p, p + n); }
    // A counted block: its length, then its bytes.
    void Block(const std::vector<uint8_t> &b) {
        U32(static_cast<uint32_t>(b.size()));
        Bytes(b.data(), b.size());
    }
    void Text(const std::string &s) {
        // Longer text is cut to MAX_TEXT bytes, because Reader::Text refuses a longer block and
        // the whole frame would then be Malformed. The cut counts bytes, so it can split a
        // multi-byte character.
        const size_t n = s.size() < MAX_TEXT ? s.size() : MAX_TEXT;
        U32(static_cast<uint32_t>(n));
        Bytes(reinterpret_cast<const uint8_t *>(s.data()), n);
    }
    // Ends the frame and moves the buffer out, so the Writer must not be used afterwards. A Status
    // request has no payload: its length is 9 - 4 = 5, sent as 05 00 00 00.
    std::vector<uint8_t> Done() {
        const uint32_t body = static_cast<uint32_t>(out.size() - LENGTH_BYTES);
        for (size_t i = 0; i < LENGTH_BYTES; ++i)
            out[i] = static_cast<uint8_t>(body >> (8 * i));
        return std::move(out);
    }

private:
    // Writes the low n bytes of v, lowest first, whatever the host's byte order: 0x1234 as two
    // bytes goes out as 34 12.
    void Le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t> out;
};

// Reads fields in order; after the first short read every read gives 0 and
// ok() stays false, so a decoder checks once at its end.
class Reader {
public:
    // The span only refers to the caller's bytes, which must outlive the Reader.
    explicit Reader(std::span<const uint8_t> b) : bytes(b) {}
    uint8_t U8() { return static_cast<uint8_t>(Le(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
    // Takes back a signed value sent as U32: a timeout of -1 travels as FF FF FF FF.
    int32_t I32() { return static_cast<int32_t>(U32()); }
    uint64_t U64() { return Le(8); }
    // n bytes, when that many are left.
    bool Take(size_t n, std::vector<uint8_t> *to) {
        // On a short read the target keeps its old content and the Reader turns bad for good.
        if (!Have(n))
            return false;
        to->assign(bytes.begin() + at, bytes.begin() + at + n);
        at += n;
        return true;
    }
    // A counted block of at most max bytes.
    bool Block(size_t max, std::vector<uint8_t> *to) {
        const uint32_t n = U32();
        // The bound is checked before Take allocates, so a huge count costs no memory. A count
        // above max returns false but leaves good set, so callers must use the result and not rely
        // on Good() alone.
        return good && n <= max && Take(n, to);
    }
    bool Text(std::string *to) {
        std::vector<uint8_t> b;
        if (!Block(MAX_TEXT, &b))
            return false;
        to->assign(b.begin(), b.end());
        return true;
    }
    // Every field was there and nothing is left over.
    bool Finished() const { return good && at == bytes.size(); }
    bool Good() const { return good; }

private:
    bool Have(size_t n) {
        // Since at never passes bytes.size(), the subtraction cannot wrap, whereas at + n could
        // for a large n.
        if (!good || bytes.size() - at < n)
            good = false;
        return good;
    }
    uint64_t Le(int n) {
        if (!Have(static_cast<size_t>(n)))
            return 0;
        uint64_t v = 0;
        // Each byte is widened to 64 bits before the shift, since shifts here go up to 56.
        for (int i = 0; i < n; ++i)
            v |= uint64_t{bytes[at + i]} << (8 * i);
        at += static_cast<size_t>(n);
        return v;
    }
    std::span<const uint8_t> bytes;
    size_t at = 0;
    bool good = true;
};

// BUS_MSG_RECV_LEN is accepted only together with BUS_MSG_READ, and any other bit makes the
// message invalid.
bool ValidFlags(uint16_t f) { return f == 0 || f == BUS_MSG_READ || f == (BUS_MSG_READ | BUS_MSG_RECV_LEN); }
bool ValidTimeoutField(int32_t t) { return t >= -1; }

bool ReadMessages(Reader &in, std::vector<Message> *messages) {
    const uint32_t count = in.U32();
    // The count is checked before the resize, so a frame cannot make the vector grow beyond
    // MAX_MESSAGES entries.
    if (!in.Good() || count == 0 || count > MAX_MESSAGES)
        return false;
    messages->resize(count);
    for (Message &m : *messages) {
        m.Flags = in.U16();
        m.Address = in.U8();
        m.Length = in.U32();
        if (!in.Good() || !ValidFlags(m.Flags) || m.Length > MAX_MESSAGE_BYTES)
            return false;
        // Only a write is followed by its bytes; a read sends just its room. A write of length 0
        // is valid, a read of length 0 is refused below.
        if ((m.Flags & BUS_MSG_READ) == 0 && !in.Take(m.Length, &m.Data))
            return false;
        if ((m.Flags & BUS_MSG_READ) != 0 && m.Length == 0)
            return false;
    }
    return true;
}

// Must read the same fields in the same order as WriteLine: nine 4-byte counters, then two 8-byte
// totals, 52 bytes in all. A swapped pair would still decode, with wrong numbers.
bool ReadLine(Reader &in, BusLineStats *s) {
    uint32_t *counts[] = {&s->FramesSent, &s->FramesResent,  &s->NacksSent,      &s->NacksReceived, &s->ChecksumErrors,
                          &s->RacksSent,  &s->RacksAnswered, &s->RepeatsDropped, &s->SendsRefused};
    for (uint32_t *c : counts)
        *c = in.U32();
    s->BytesSent = in.U64();
    s->BytesReceived = in.U64();
    return in.Good();
}

void WriteLine(Writer &out, const BusLineStats &s) {
    for (uint32_t c : {s.FramesSent, s.FramesResent, s.NacksSent, s.NacksReceived, s.ChecksumErrors, s.RacksSent,
                       s.RacksAnswered, s.RepeatsDropped, s.SendsRefused})
        out.U32(c);
    out.U64(s.BytesSent);
    out.U64(s.BytesReceived);
}

bool KnownRequest(uint8_t k) {
    // Relies on the request kinds being contiguous, 1 to 7. Error (0xFF) and kinds with the REPLY
    // bit set fall outside, so a reply is never taken for a request.
    return k >= static_cast<uint8_t>(Kind::Hello) && k <= static_cast<uint8_t>(Kind::SlaveReply);
}

// A transfer reply fits its request: one entry per message, no read longer
// than its room, no bytes for a write.
bool ReadTransferReply(Reader &in, const Request &request, Reply *r) {
    r->Failed = in.U32();
    const uint32_t count = in.U32();
    // Failed may equal count, which means that no message failed: for three messages, 0 to 3 are
    // valid.
    if (!in.Good() || count != request.Messages.size() || r->Failed > count)
        return false;
    r->Messages.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const Message &m = request.Messages[i];
        // A write has room 0, so only an empty block passes for it. A read with room for 4 bytes
        // accepts a block of 0 to 4.
        const size_t room = (m.Flags & BUS_MSG_READ) != 0 ? m.Length : 0;
        if (!in.Block(room, &r->Messages[i].Data))
            return false;
    }
    return true;
}

}  // namespace

const char *FaultText(Fault f) {
    switch (f) {
    case Fault::None:
        return "no fault";
    case Fault::NeedMore:
        return "frame incomplete";
    case Fault::TooLong:
        return "frame length out of bounds";
    case Fault::Malformed:
        return "malformed frame";
    case Fault::UnknownKind:
        return "unknown request kind";
    }
    return "unknown fault";
}

// None means only that the length is known and in bounds; the body itself may still be arriving.
// On any other result *length is left unset.
Fault FrameLength(std::span<const uint8_t> bytes, size_t max, size_t *length) {
    if (bytes.size() < LENGTH_BYTES)
        return Fault::NeedMore;
    uint32_t n = 0;
    for (size_t i = 0; i < LENGTH_BYTES; ++i)
        n |= uint32_t{bytes[i]} << (8 * i);
    // A body must at least hold kind and tag, so lengths 0 to 4 are refused as TooLong too.
    if (n < BODY_HEAD || n > max)
        return Fault::TooLong;
    *length = n;
    return Fault::None;
}

std::vector<uint8_t> EncodeRequest(const Request &r) {
    Writer out(r.kind, r.Tag);
    switch (r.kind) {
    case Kind::Hello:
        out.U16(r.Version);
        break;
    case Kind::Transfer:
        out.U32(static_cast<uint32_t>(r.TimeoutMs));
        out.U32(static_cast<uint32_t>(r.Messages.size()));
        for (const Message &m : r.Messages) {
            out.U16(m.Flags);
            out.U8(m.Address);
            out.U32(m.Length);
            // The receiver takes exactly Length bytes for a write, so Data must hold that many, or
            // every later field is read from the wrong place.
            if ((m.Flags & BUS_MSG_READ) == 0)
                out.Bytes(m.Data.data(), m.Data.size());
        }
        break;
    case Kind::SetOwnAddress:
    case Kind::SetGeneralCall:
        out.U8(r.Value);
        out.U32(static_cast<uint32_t>(r.TimeoutMs));
        break;
    case Kind::SlaveWait:
        out.U32(r.Room);
        out.U32(static_cast<uint32_t>(r.TimeoutMs));
        break;
    case Kind::SlaveReply:
        out.Block(r.Data);
        break;
    case Kind::Status:
    case Kind::Error:
        break;
    }
    return out.Done();
}

Fault DecodeRequest(std::span<const uint8_t> body, Request *r) {
    Reader in(body);
    const uint8_t kind = in.U8();
    // The tag is stored before the kind is judged, so it is already in r when UnknownKind is
    // returned.
    r->Tag = in.U32();
    if (!in.Good())
        return Fault::Malformed;
    if (!KnownRequest(kind))
        return Fault::UnknownKind;
    r->kind = static_cast<Kind>(kind);
    bool ok = true;
    switch (r->kind) {
    case Kind::Hello:
        r->Version = in.U16();
        break;
    case Kind::Transfer:
        r->TimeoutMs = in.I32();
        ok = ValidTimeoutField(r->TimeoutMs) && ReadMessages(in, &r->Messages);
        break;
    case Kind::SetOwnAddress:
    case Kind::SetGeneralCall:
        r->Value = in.U8();
        r->TimeoutMs = in.I32();
        // SetGeneralCall takes only 0 or 1 as its value; for SetOwnAddress this check leaves the
        // value to the caller.
        ok = ValidTimeoutField(r->TimeoutMs) && (r->kind != Kind::SetGeneralCall || r->Value <= 1);
        break;
    case Kind::SlaveWait:
        r->Room = in.U32();
        r->TimeoutMs = in.I32();
        ok = r->Room <= MAX_MESSAGE_BYTES && ValidTimeoutField(r->TimeoutMs);
        break;
    case Kind::SlaveReply:
        ok = in.Block(MAX_MESSAGE_BYTES, &r->Data) && !r->Data.empty();
        break;
    case Kind::Status:
    case Kind::Error:
        break;
    }
    // Short reads in the cases above need no check of their own: they clear good, and Finished
    // then fails. It also refuses bytes left over after the last field.
    return ok && in.Finished() ? Fault::None : Fault::Malformed;
}

std::vector<uint8_t> EncodeReply(const Reply &r) {
    // A Transfer reply goes out as 0x02 | 0x80 = 0x82, while Error keeps its own number, 0xFF.
    Writer out(r.kind == Kind::Error ? Kind::Error : static_cast<Kind>(static_cast<uint8_t>(r.kind) | REPLY), r.Tag);
    out.U32(r.Result);
    switch (r.kind) {
    case Kind::Hello:
        out.U16(r.Version);
        out.U32(r.LibraryVersion);
        out.U32(r.Firmware);
        out.U8(r.LinkUp);
        out.U64(r.DeviceId);
        out.Text(r.Text);
        break;
    case Kind::Transfer:
        out.U32(r.Failed);
        out.U32(static_cast<uint32_t>(r.Messages.size()));
        for (const ReadBack &m : r.Messages)
            out.Block(m.Data);
        break;
    case Kind::Status:
        out.U8(r.LinkUp);
        out.U32(r.Firmware);
        out.U32(r.Clients);
        WriteLine(out, r.Line);
        out.Block(r.Params);
        break;
    case Kind::SlaveWait:
        out.U32(r.Event.Event);
        out.U32(r.Event.Length);
        out.U32(r.Event.Info);
        out.Block(r.Data);
        break;
    case Kind::Error:
        out.Text(r.Text);
        break;
    case Kind::SetOwnAddress:
    case Kind::SetGeneralCall:
    case Kind::SlaveReply:
        break;
    }
    return out.Done();
}

// The request must be the one that was sent: its kind picks the payload layout, and its messages
// and Room bound what is accepted. After a fault, r may be partly filled.
Fault DecodeReply(std::span<const uint8_t> body, const Request &request, Reply *r) {
    Reader in(body);
    const uint8_t kind = in.U8();
    r->Tag = in.U32();
    r->Result = in.U32();
    const bool error = kind == static_cast<uint8_t>(Kind::Error);
    // An error of tag 0 refuses the connection, whatever request was sent.
    if (!in.Good() || (r->Tag != request.Tag && !(error && r->Tag == 0)))
        return Fault::Malformed;
    // The tag was checked first, so UnknownKind here means a reply with the right tag but another
    // kind.
    if (!error && kind != (static_cast<uint8_t>(request.kind) | REPLY))
        return Fault::UnknownKind;
    r->kind = error ? Kind::Error : request.kind;
    bool ok = true;
    switch (r->kind) {
    case Kind::Hello:
        r->Version = in.U16();
        r->LibraryVersion = in.U32();
        r->Firmware = in.U32();
        r->LinkUp = in.U8();
        r->DeviceId = in.U64();
        ok = in.Text(&r->Text);
        break;
    case Kind::Transfer:
        ok = ReadTransferReply(in, request, r);
        break;
    case Kind::Status:
        r->LinkUp = in.U8();
        r->Firmware = in.U32();
        r->Clients = in.U32();
        ok = ReadLine(in, &r->Line) && in.Block(MAX_PARAMS, &r->Params);
        break;
    case Kind::SlaveWait:
        r->Event.Event = in.U32();
        r->Event.Length = in.U32();
        r->Event.Info = in.U32();
        // The event's data may not exceed the room this client asked for, even where the
        // protocol's own limit is higher.
        ok = in.Block(request.Room, &r->Data);
        break;
    case Kind::Error:
        ok = in.Text(&r->Text);
        break;
    case Kind::SetOwnAddress:
    case Kind::SetGeneralCall:
    case Kind::SlaveReply:
        break;
    }
    return ok && in.Finished() ? Fault::None : Fault::Malformed;
}

}  // namespace wire
