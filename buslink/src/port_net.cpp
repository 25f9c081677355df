// Network port names, the same on every platform.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "port_net.h"

namespace portnet {

namespace {

// Recognises a network port by its scheme prefix and splits the rest into host and service text.
// IsNetPort and ParseAddress share the SchemeOf lookup, so they agree on which prefixes count.
// Nothing is resolved or connected here, and no state is kept between calls.
struct SchemeName {
    std::string_view prefix;
    Scheme kind;
};
constexpr SchemeName SCHEMES[] = {{"tcp://", Scheme::Raw}, {"rfc2217://", Scheme::Rfc2217}};

const SchemeName *SchemeOf(std::string_view device) {
    for (const SchemeName &s : SCHEMES)
        if (device.substr(0, s.prefix.size()) == s.prefix)
            return &s;
    return nullptr;
}

bool ValidService(std::string_view digits) {
    // Digits only, because strtol would also take a sign or leading blanks; five at most keeps the
    // value within long and the text within Service.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const long n = std::strtol(std::string(digits).c_str(), nullptr, 10);
    return n >= 1 && n <= 65535;
}

}  // namespace

bool IsNetPort(const char *device) { return device != nullptr && SchemeOf(device) != nullptr; }

bool ParseAddress(const char *device, Address *out) {
    const SchemeName *scheme = device != nullptr ? SchemeOf(device) : nullptr;
    if (scheme == nullptr)
        return false;
    std::string_view rest = std::string_view(device).substr(scheme->prefix.size());
    // pyserial's URLs may carry options after '?' or a path; a serial port
    // on a server has neither here.
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    // Splitting at the last colon turns "[::1]:2217" into host "[::1]" and service "2217".
    std::string_view host = rest.substr(0, colon), service = rest.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos)
        return false;  // an IPv6 address needs its brackets
    if (host.empty() || host.size() >= sizeof out->Host || !ValidService(service) ||
        host.find_first_of("/?#@[] ") != std::string_view::npos)
        return false;
    *out = Address{};
    out->Kind = scheme->kind;
    // The copies carry no terminator: the zeroed Address supplies it, which is why a host may have
    // at most 255 characters.
    std::memcpy(out->Host, host.data(), host.size());
    std::memcpy(out->Service, service.data(), service.size());
    return true;
}

}  // namespace portnet
