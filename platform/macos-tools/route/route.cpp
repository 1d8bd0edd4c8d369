// Linux stand-in for the macOS `route` command, on rtnetlink. Only the forms the service runs
// are accepted:
//
//   route -n get -inet|-inet6 HOST              route query, printed as macOS prints it
//   route add -inet|-inet6 HOST GATEWAY         host route via a gateway
//   route add -inet|-inet6 DEST -interface IF   route through an interface
//   route delete -inet|-inet6 DEST
//
// A refusal is told as iproute2 tells it ("RTNETLINK answers: File exists", "... No such
// process", "... Operation not permitted", or the kernel's own "Error: ...."): those carry the
// words the service looks for in macOS's messages, so no text needs translating.
//
// An IPv6 link-local gateway is printed with its scope ("fe80::1%eth0"), as macOS does, and the
// scope is turned back into the device when such a gateway is added. macOS masks an IPv4
// destination's host bits ("10.66.0.5/24" is 10.66.0.0/24); the kernel refuses such a prefix, so
// it is masked here first.
//
// The service runs one of these per route, one after the other (a tunnel that leaves the local
// network out has 36), and the application waits at most 10 s for a connect or a disconnect: so
// each is one short process that asks the kernel itself, rather than a script that starts `ip`.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kUsage = 64;
// iproute2's statuses: a value it cannot read, and a refusal of the kernel.
constexpr int kBadValue = 1;
constexpr int kRefused = 2;
// No answer from the kernel within this is a refusal too.
constexpr int kAnswerSeconds = 5;

struct Address {
    int family = AF_INET;
    std::array<unsigned char, 16> bytes{};
    int size() const { return family == AF_INET ? 4 : 16; }
};

struct Prefix {
    Address address;
    int bits = 0;
};

std::optional<Address> parse_address(int family, const std::string& text) {
    Address a;
    a.family = family;
    if (::inet_pton(family, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
}

// "10.66.0.0/24", or a bare address: one host.
std::optional<Prefix> parse_prefix(int family, std::string_view text) {
    const auto slash = text.find('/');
    auto address = parse_address(family, std::string(text.substr(0, slash)));
    if (!address) return std::nullopt;
    Prefix p{*address, address->size() * 8};
    if (slash == std::string_view::npos) return p;
    const auto digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    p.bits = std::stoi(std::string(digits));
    if (p.bits > p.address.size() * 8) return std::nullopt;
    return p;
}

void clear_ipv4_host_bits(Prefix& p) {
    if (p.address.family != AF_INET) return;
    for (int i = 0; i < 4; ++i) {
        const int kept = std::max(0, std::min(8, p.bits - 8 * i));
        p.address.bytes[i] &= static_cast<unsigned char>(0xff00 >> kept);
    }
}

std::string text_of(const Address& a) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    ::inet_ntop(a.family, a.bytes.data(), text.data(), text.size());
    return text.data();
}

int usage(int argc, char** argv) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
    std::fprintf(stderr,
                 "route: unsupported arguments: %s\n"
                 "usage: route -n get -inet|-inet6 host\n"
                 "       route add -inet|-inet6 host gateway\n"
                 "       route add -inet|-inet6 destination -interface name\n"
                 "       route delete -inet|-inet6 destination\n",
                 args.c_str());
    return kUsage;
}

int bad_value(const char* what, std::string_view value) {
    std::fprintf(stderr, "Error: %s is expected rather than \"%.*s\".\n", what,
                 static_cast<int>(value.size()), value.data());
    return kBadValue;
}

std::optional<int> family_of(std::string_view option) {
    if (option == "-inet") return AF_INET;
    if (option == "-inet6") return AF_INET6;
    return std::nullopt;
}

// One request to the kernel: a route message and its attributes.
struct Request {
    nlmsghdr header;
    rtmsg route;
    std::array<char, 128> attributes;

    Request(std::uint16_t type, std::uint16_t flags, int family) : header{}, route{}, attributes{} {
        header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        header.nlmsg_type = type;
        header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        header.nlmsg_seq = 1;
        route.rtm_family = static_cast<unsigned char>(family);
        route.rtm_table = RT_TABLE_MAIN;
    }

    void add(unsigned short type, const void* data, std::size_t size) {
        auto* at = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(this) +
                                             NLMSG_ALIGN(header.nlmsg_len));
        at->rta_type = type;
        at->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(at), data, size);
        header.nlmsg_len = NLMSG_ALIGN(header.nlmsg_len) + RTA_ALIGN(at->rta_len);
    }

    void add(unsigned short type, const Address& a) { add(type, a.bytes.data(), a.size()); }
};

// The kernel's answer: 0 or an errno with its own message, and the route it found for a query.
struct Answer {
    int error = 0;
    std::string message;
    std::vector<char> route;
};

std::string extended_message(const nlmsghdr* h) {
    if (!(h->nlmsg_flags & NLM_F_ACK_TLVS)) return {};
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    std::size_t skip = sizeof(nlmsgerr);
    if (!(h->nlmsg_flags & NLM_F_CAPPED)) skip += e->msg.nlmsg_len - NLMSG_HDRLEN;
    if (NLMSG_HDRLEN + skip > h->nlmsg_len) return {};
    auto* at = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(h)) + skip);
    auto left = static_cast<int>(h->nlmsg_len - NLMSG_HDRLEN - skip);
    for (; RTA_OK(at, left); at = RTA_NEXT(at, left))
        if (at->rta_type == NLMSGERR_ATTR_MSG)
            return std::string(static_cast<const char*>(RTA_DATA(at)),
                               strnlen(static_cast<const char*>(RTA_DATA(at)), RTA_PAYLOAD(at)));
    return {};
}

Answer ask(Request& request) {
    Answer answer;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return {errno, {}, {}};
    const int one = 1;
    ::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    const timeval limit{kAnswerSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        answer.error = errno;
        ::close(fd);
        return answer;
    }
    std::vector<char> buffer(32768);
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            answer.error = got < 0 ? errno : EPROTO;
            break;
        }
        auto left = static_cast<unsigned>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                answer.error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                if (answer.error != 0) answer.message = extended_message(h);
                ::close(fd);
                return answer;
            }
            if (h->nlmsg_type == RTM_NEWROUTE) {
                const auto* data = static_cast<const char*>(NLMSG_DATA(h));
                answer.route.assign(data, data + (h->nlmsg_len - NLMSG_HDRLEN));
                ::close(fd);
                return answer;
            }
        }
    }
    ::close(fd);
    return answer;
}

// As iproute2 says it: the kernel's own message when it gave one, else the errno's text.
int refused(const Answer& answer) {
    if (!answer.message.empty())
        std::fprintf(stderr, "Error: %s.\n", answer.message.c_str());
    else
        std::fprintf(stderr, "RTNETLINK answers: %s\n", std::strerror(answer.error));
    return kRefused;
}

int done(const Answer& answer) {
    return answer.error == 0 ? 0 : refused(answer);
}

int get(int family, const std::string& host_text) {
    auto host = parse_address(family, host_text);
    if (!host) return bad_value("an inet address", host_text);
    Request request(RTM_GETROUTE, 0, family);
    request.route.rtm_dst_len = static_cast<unsigned char>(host->size() * 8);
    request.add(RTA_DST, *host);
    const Answer answer = ask(request);
    if (answer.error != 0 || answer.route.size() < sizeof(rtmsg)) return refused(answer);

    std::optional<Address> gateway;
    std::string device;
    auto* at = reinterpret_cast<const rtattr*>(answer.route.data() + NLMSG_ALIGN(sizeof(rtmsg)));
    auto left = static_cast<int>(answer.route.size() - NLMSG_ALIGN(sizeof(rtmsg)));
    for (; RTA_OK(at, left); at = RTA_NEXT(at, left)) {
        if (at->rta_type == RTA_GATEWAY && RTA_PAYLOAD(at) == static_cast<unsigned>(host->size())) {
            gateway = Address{family, {}};
            std::memcpy(gateway->bytes.data(), RTA_DATA(at), host->size());
        } else if (at->rta_type == RTA_OIF && RTA_PAYLOAD(at) >= sizeof(int)) {
            int index = 0;
            std::memcpy(&index, RTA_DATA(at), sizeof index);
            std::array<char, IF_NAMESIZE> name{};
            if (::if_indextoname(static_cast<unsigned>(index), name.data())) device = name.data();
        }
    }
    std::string gateway_text = gateway ? text_of(*gateway) : "";
    const bool link_local = gateway && family == AF_INET6 && gateway->bytes[0] == 0xfe &&
                            (gateway->bytes[1] & 0xc0) == 0x80;
    if (link_local && !device.empty()) gateway_text += "%" + device;

    std::printf("   route to: %s\ndestination: %s\n", host_text.c_str(), host_text.c_str());
    // An on-link destination has no gateway line, as on macOS.
    if (gateway) std::printf("    gateway: %s\n", gateway_text.c_str());
    if (!device.empty()) std::printf("  interface: %s\n", device.c_str());
    std::printf("      flags: %s\n",
                gateway ? "<UP,GATEWAY,HOST,DONE,STATIC>" : "<UP,HOST,DONE,LLINFO,WASCLONED>");
    return 0;
}

int add_via_gateway(int family, const std::string& host_text, const std::string& gateway_text) {
    auto host = parse_prefix(family, host_text);
    if (!host) return bad_value("an inet prefix", host_text);
    const auto scope = gateway_text.find('%');
    auto gateway = parse_address(family, gateway_text.substr(0, scope));
    if (!gateway) return bad_value("an inet address", gateway_text);
    Request request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, family);
    request.route.rtm_dst_len = static_cast<unsigned char>(host->bits);
    request.route.rtm_protocol = RTPROT_BOOT;
    request.route.rtm_scope = RT_SCOPE_UNIVERSE;
    request.route.rtm_type = RTN_UNICAST;
    request.add(RTA_DST, host->address);
    request.add(RTA_GATEWAY, *gateway);
    if (scope != std::string::npos) {
        const std::string device = gateway_text.substr(scope + 1);
        const unsigned index = ::if_nametoindex(device.c_str());
        if (index == 0) {
            std::fprintf(stderr, "Cannot find device \"%s\"\n", device.c_str());
            return kBadValue;
        }
        request.add(RTA_OIF, &index, sizeof index);
    }
    return done(ask(request));
}

int add_on_interface(int family, const std::string& destination_text, const std::string& device) {
    auto destination = parse_prefix(family, destination_text);
    if (!destination) return bad_value("an inet prefix", destination_text);
    clear_ipv4_host_bits(*destination);
    const unsigned index = ::if_nametoindex(device.c_str());
    if (index == 0) {
        std::fprintf(stderr, "Cannot find device \"%s\"\n", device.c_str());
        return kBadValue;
    }
    Request request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, family);
    request.route.rtm_dst_len = static_cast<unsigned char>(destination->bits);
    request.route.rtm_protocol = RTPROT_BOOT;
    // As iproute2 does for a route without a gateway: on the link for IPv4.
    request.route.rtm_scope = family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    request.route.rtm_type = RTN_UNICAST;
    request.add(RTA_DST, destination->address);
    request.add(RTA_OIF, &index, sizeof index);
    return done(ask(request));
}

int remove(int family, const std::string& destination_text) {
    auto destination = parse_prefix(family, destination_text);
    if (!destination) return bad_value("an inet prefix", destination_text);
    clear_ipv4_host_bits(*destination);
    Request request(RTM_DELROUTE, NLM_F_ACK, family);
    request.route.rtm_dst_len = static_cast<unsigned char>(destination->bits);
    // Any route to the destination in the main table, whoever added it, as iproute2 asks.
    request.route.rtm_scope = family == AF_INET ? RT_SCOPE_NOWHERE : RT_SCOPE_UNIVERSE;
    request.add(RTA_DST, destination->address);
    return done(ask(request));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    const auto n = a.size();
    if (n == 4 && a[0] == "-n" && a[1] == "get") {
        if (auto family = family_of(a[2])) return get(*family, a[3]);
    } else if (n >= 2 && a[0] == "add") {
        if (auto family = family_of(a[1])) {
            if (n == 5 && a[3] == "-interface") return add_on_interface(*family, a[2], a[4]);
            if (n == 4) return add_via_gateway(*family, a[2], a[3]);
        }
    } else if (n == 3 && a[0] == "delete") {
        if (auto family = family_of(a[1])) return remove(*family, a[2]);
    }
    return usage(argc, argv);
}
