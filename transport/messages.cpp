/*
 * Produces the display names and log forms of VpnState and Command values. CommandDebug is visited
 * over a Command: a generic overload prints the alternative's static name, and specific overloads
 * add the fields of the commands that carry data. SetSessionToken shows only whether a token is
 * present, and SetConfig shows only its name.
 */
#include "transport/messages.hpp"

#include <fmt/format.h>

#include "common/debug_text.hpp"

namespace qorb::transport {
namespace {

std::string filters_debug(const DnsFilters& f) {
    return fmt::format(
        "DnsFilters {{ ads: {}, trackers: {}, malware: {}, adult: {}, gambling: {}, social: {} }}",
        f.ads, f.trackers, f.malware, f.adult, f.gambling, f.social);
}

struct CommandDebug {
    // Catches the commands without an overload of their own, printing their static name; the
    // non-template overloads below win for exact matches.
    template <class C>
    std::string operator()(const C&) const {
        return std::string(C::name);
    }
    std::string operator()(const command::SetConfig&) const { return "SetConfig"; }
    std::string operator()(const command::GetLogs& c) const {
        return fmt::format("GetLogs {{ count: {} }}", c.count);
    }
    std::string operator()(const command::SetCrashReporting& c) const {
        return fmt::format("SetCrashReporting {{ enabled: {} }}", c.enabled);
    }
    std::string operator()(const command::SetDnsFilters& c) const {
        return fmt::format("SetDnsFilters {{ filters: {} }}", filters_debug(c.filters));
    }
    std::string operator()(const command::SetAllowLocalNetwork& c) const {
        return fmt::format("SetAllowLocalNetwork {{ allow: {} }}", c.allow);
    }
    std::string operator()(const command::SetSessionToken& c) const {
        return fmt::format("SetSessionToken {{ has_token: {} }}", c.token.has_value());
    }
};

}  // namespace

std::string_view VpnState::name() const {
    switch (kind_) {
        case Kind::Disconnected:
            return "Disconnected";
        case Kind::Connecting:
            return "Connecting";
        case Kind::Handshaking:
            return "Handshaking";
        case Kind::Connected:
            return "Connected";
        case Kind::Reconnecting:
            return "Reconnecting";
        case Kind::Disconnecting:
            return "Disconnecting";
        case Kind::Error:
            return "Error";
    }
    // Only reached for a kind_ outside the listed enumerators.
    return "Error";
}

std::string VpnState::debug() const {
    if (kind_ == Kind::Error) return fmt::format("Error({})", common::debug_quoted(error_));
    return std::string(name());
}

std::string_view command_name(const Command& command) {
    // remove_cvref_t turns the visited const reference back into the alternative type, so its
    // static name can be read.
    return std::visit([](const auto& c) { return std::remove_cvref_t<decltype(c)>::name; },
                      command);
}

std::string command_debug(const Command& command) {
    return std::visit(CommandDebug{}, command);
}

}  // namespace qorb::transport
