// Telnet for a serial line: escaping, the negotiation answers and the COM
// port control answers. The negotiation follows the rule that keeps two
// Telnet peers from answering each other for ever: a request is answered
// only when it changes the option's state, and the answer to our own
// request is taken without a reply.
#include "telnet.h"

namespace telnet {

namespace {

bool WeOffer(uint8_t option) { return option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT; }
bool WeAccept(uint8_t option) { return option == OPT_BINARY || option == OPT_SGA; }

void Append(Bytes &out, uint8_t command, uint8_t option) { out.insert(out.end(), {IAC, command, option}); }

}  // namespace

void Escape(const uint8_t *data, size_t count, Bytes &out) {
    for (size_t i = 0; i < count; ++i) {
        out.push_back(data[i]);
        if (data[i] == IAC)
            out.push_back(IAC);
    }
}

void AppendPortCommand(uint8_t command, uint32_t value, unsigned valueBytes, Bytes &out) {
    out.insert(out.end(), {IAC, SB, OPT_COM_PORT, command});
    for (unsigned i = valueBytes; i-- > 0;) {
        const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
        Escape(&b, 1, out);
    }
    out.insert(out.end(), {IAC, SE});
}

void Session::Start(Bytes &out) {
    for (uint8_t option : {OPT_BINARY, OPT_SGA, OPT_COM_PORT}) {
        Us[option] = OptionState::WantYes;
        Append(out, WILL, option);
    }
    for (uint8_t option : {OPT_BINARY, OPT_SGA}) {
        Them[option] = OptionState::WantYes;
        Append(out, DO, option);
    }
}

void Session::Negotiate(uint8_t verb, uint8_t option, Bytes &reply) {
    const bool ours = verb == DO || verb == DONT;  // about our side of the option
    const bool enable = verb == DO || verb == WILL;
    OptionState &state = ours ? Us[option] : Them[option];
    const bool acceptable = ours ? WeOffer(option) : WeAccept(option);
    const uint8_t yes = ours ? WILL : DO, no = ours ? WONT : DONT;
    if (enable) {
        if (state == OptionState::No)
            Append(reply, acceptable ? yes : no, option);
        if (state == OptionState::WantYes || (state == OptionState::No && acceptable))
            state = OptionState::Yes;
        return;
    }
    if (state == OptionState::Yes)
        Append(reply, no, option);
    state = OptionState::No;
}

void Session::EndSub() {
    if (SubLen < 2 || Sub[0] != OPT_COM_PORT || Sub[1] < SERVER_OFFSET || Sub[1] - SERVER_OFFSET >= PORT_COMMANDS)
        return;
    const uint8_t command = Sub[1] - SERVER_OFFSET;
    uint32_t value = 0;
    for (size_t i = 2; i < SubLen && i < 6; ++i)
        value = value << 8 | Sub[i];
    Answered[command] = true;
    Values[command] = value;
}

void Session::Decode(const uint8_t *in, size_t count, Bytes &data, Bytes &reply) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = in[i];
        switch (State) {
        case Rx::Data:
            if (b == IAC)
                State = Rx::Iac;
            else
                data.push_back(b);
            break;
        case Rx::Iac:
            State = Rx::Data;
            if (b == IAC)
                data.push_back(IAC);
            else if (b >= WILL && b <= DONT) {
                Verb = b;
                State = Rx::Option;
            } else if (b == SB) {
                SubLen = 0;
                State = Rx::Sub;
            }
            break;  // other commands (NOP, go-ahead, ...) carry nothing for a serial line
        case Rx::Option:
            Negotiate(Verb, b, reply);
            State = Rx::Data;
            break;
        case Rx::Sub:
        case Rx::SubIac:
            if (State == Rx::Sub && b == IAC) {
                State = Rx::SubIac;
                break;
            }
            if (State == Rx::SubIac && b != IAC) {
                // IAC SE ends it; any other command ends it too, and is read
                // as a command, so that a lost SE does not swallow the data.
                EndSub();
                State = Rx::Iac;
                --i;
                break;
            }
            if (SubLen < sizeof Sub)
                Sub[SubLen++] = b;
            State = Rx::Sub;
            break;
        }
    }
}

bool Session::Answer(uint8_t command, uint32_t *value) const {
    if (command >= PORT_COMMANDS || !Answered[command])
        return false;
    *value = Values[command];
    return true;
}

void Session::Forget(uint8_t command) {
    if (command < PORT_COMMANDS)
        Answered[command] = false;
}

}  // namespace telnet
