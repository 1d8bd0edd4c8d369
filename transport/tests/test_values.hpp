#pragma once
// Values and helpers shared by the transport tests.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "transport/messages.hpp"

namespace qorb::transport::testing {

std::vector<std::uint8_t> hex(std::string_view text);  // "0a ff 10" → bytes; blanks ignored
std::string to_hex(const std::vector<std::uint8_t>& bytes);

inline constexpr RequestId kId = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
inline constexpr std::string_view kIdHex = "00 11 22 33 44 55 46 77 88 99 aa bb cc dd ee ff";

IpcMessage request(Command command, std::uint64_t timestamp = 1700000000000);
VpnConfig sample_config();

// Random values of every alternative, for round trips.
class Generator {
  public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}
    Command command(std::size_t index);
    Response response(std::size_t data_index);  // data_index 10: no data, 11: error
    IpcMessage message();

    std::uint64_t u64();
    std::string text();
    ConnectionStatus status();
    VpnConfig config();
    DnsFilters filters();

  private:
    template <class T>
    std::optional<T> maybe(T value) {
        return coin() ? std::optional<T>(std::move(value)) : std::nullopt;
    }
    bool coin() { return rng_() & 1; }
    std::mt19937 rng_;
};

}  // namespace qorb::transport::testing
