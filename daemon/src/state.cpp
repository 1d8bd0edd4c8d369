/*
 * Converts the service's persisted record to and from its JSON file and manages its WireGuard key
 * pair. serialize_daemon_state writes keys in field order through an ordered JSON object, and
 * parse_daemon_state reads them back one field at a time, defaulting optional ones and rejecting
 * the whole text on any bad value. load_daemon_state and save_daemon_state wrap these with file
 * access and swallow every failure, returning a default record or logging. ensure_keypair reuses a
 * stored pair or generates and saves a new one, using generate_keypair and the base64 helper over
 * libsodium.
 */
#include "daemon/src/state.hpp"

#include <sodium.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "transport/message_json.hpp"

namespace qorb::daemon {
namespace {

namespace json = common::json;
using OrderedJson = nlohmann::ordered_json;

// null and a missing key both read as absent for the optional fields.
std::expected<std::optional<std::string>, std::string> read_optional_text(const json::Json* v) {
    // A missing key and an explicit null both become an empty optional; any other non-string value
    // is an error.
    if (!v || v->is_null()) return std::optional<std::string>();
    auto text = json::read_string(*v);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

std::expected<FilledParts, std::string> read_filled_parts(const json::Json& value) {
    // Both flags are read with require, so a FilledParts missing either one is rejected rather
    // than defaulted.
    auto record = json::Record::open(value, "FilledParts", {"dns", "routes"}, 2);
    if (!record) return std::unexpected(record.error());
    FilledParts filled;
    bool* flags[] = {&filled.dns, &filled.routes};
    for (std::size_t i = 0; i < 2; ++i) {
        auto field = record->require(i);
        if (!field) return std::unexpected(field.error());
        auto flag = json::read_bool(**field);
        if (!flag) return std::unexpected(flag.error());
        *flags[i] = *flag;
    }
    return filled;
}

std::string base64(const unsigned char* bytes, std::size_t len) {
    // The encoded length counts the terminating NUL that libsodium writes, e.g. 32 bytes give a
    // 45-byte buffer; trimming at the NUL leaves the 44 base64 characters.
    std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, len, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

}  // namespace

std::filesystem::path daemon_state_path(const std::filesystem::path& data_dir) {
    return data_dir / kStateFileName;
}

std::string serialize_daemon_state(const DaemonState& state) {
    // An ordered object keeps insertion order, which is what gives the file its field order.
    OrderedJson doc = OrderedJson::object();
    doc["private_key"] = json::value_or_null(state.private_key);
    doc["public_key"] = json::value_or_null(state.public_key);
    doc["dns_filters"] = transport::to_json(state.dns_filters);
    doc["allow_local_network"] = state.allow_local_network;
    doc["session_token"] = json::value_or_null(state.session_token);
    doc["last_config"] =
        state.last_config ? transport::to_json(*state.last_config) : OrderedJson(nullptr);
    doc["auto_connect"] = state.auto_connect;
    // Omitted entirely when absent, so a record without it round-trips as absent.
    if (state.last_config_filled)
        doc["last_config_filled"] = {{"dns", state.last_config_filled->dns},
                                     {"routes", state.last_config_filled->routes}};
    // dump throws when a string holds invalid UTF-8; save_daemon_state catches that.
    return doc.dump(2);
}

std::expected<DaemonState, std::string> parse_daemon_state(std::string_view text) {
    auto doc = json::parse_strict(text, json::RepeatedKeys::LeaveToRecord);
    if (!doc) return std::unexpected(doc.error());
    // An array stands in for the object in field order; the leading keys carry no default
    // there, the rest do.
    auto record =
        json::Record::open(*doc, "DaemonState",
                           {"private_key", "public_key", "dns_filters", "allow_local_network",
                            "session_token", "last_config", "auto_connect", "last_config_filled"},
                           2);
    if (!record) return std::unexpected(record.error());

    DaemonState state;
    auto private_key = read_optional_text(record->get(0));
    if (!private_key) return std::unexpected(private_key.error());
    state.private_key = std::move(*private_key);

    auto public_key = read_optional_text(record->get(1));
    if (!public_key) return std::unexpected(public_key.error());
    state.public_key = std::move(*public_key);

    if (const json::Json* v = record->get(2)) {
        auto filters = transport::dns_filters_from_json(*v);
        if (!filters) return std::unexpected(filters.error());
        state.dns_filters = *filters;
    }

    // Only a missing key takes this default; the record type itself defaults to false, so loaded
    // and fresh records differ here.
    state.allow_local_network = true;  // a file written before the choice existed
    if (const json::Json* v = record->get(3)) {
        auto allow = json::read_bool(*v);
        if (!allow) return std::unexpected(allow.error());
        state.allow_local_network = *allow;
    }

    auto token = read_optional_text(record->get(4));
    if (!token) return std::unexpected(token.error());
    state.session_token = std::move(*token);

    // A null last_config reads as absent, just like a missing key.
    if (const json::Json* v = record->get(5); v && !v->is_null()) {
        auto config = transport::vpn_config_from_json(*v);
        if (!config) return std::unexpected(config.error());
        state.last_config = std::move(*config);
    }

    // A missing auto_connect keeps the record's false.
    if (const json::Json* v = record->get(6)) {
        auto auto_connect = json::read_bool(*v);
        if (!auto_connect) return std::unexpected(auto_connect.error());
        state.auto_connect = *auto_connect;
    }

    if (const json::Json* v = record->get(7); v && !v->is_null()) {
        auto filled = read_filled_parts(*v);
        if (!filled) return std::unexpected(filled.error());
        state.last_config_filled = *filled;
    }
    return state;
}

DaemonState load_daemon_state(const std::filesystem::path& file) {
    std::optional<std::string> read = common::read_file(file);
    // Unreadable and non-UTF-8 files fall back to the default record without a warning; only a
    // parse failure is logged.
    if (!read) return DaemonState{};
    std::string text = std::move(*read);
    if (!common::valid_utf8(text)) return DaemonState{};

    auto state = parse_daemon_state(text);
    if (!state) {
        log::warn(kStateTarget, "Failed to parse state file {}: {}", file.string(), state.error());
        return DaemonState{};
    }
    log::debug(kStateTarget, "Loaded daemon state from {}", file.string());
    return std::move(*state);
}

void save_daemon_state(const std::filesystem::path& file, const DaemonState& state) {
    // Each failure returns before touching the file, leaving any earlier state file as it was.
    if (auto made = common::ensure_dir(file.parent_path().string()); !made) {
        log::error(kStateTarget, "Failed to create state directory: {}", made.error().message());
        return;
    }
    std::string bytes;
    try {
        bytes = serialize_daemon_state(state);
    } catch (const nlohmann::json::exception& e) {
        // Texts that are not valid UTF-8 cannot be written as JSON.
        log::error(kStateTarget, "Failed to serialize state: {}", e.what());
        return;
    }
    // The private key lives in this file: it is root's alone, and fully synced before it
    // replaces the old one.
    if (auto written = common::write_file_atomically(file, bytes, 0600); !written) {
        const auto& failure = written.error();
        if (failure.step == common::WriteStep::Temporary)
            log::error(kStateTarget, "Failed to write temp state file: {}",
                       failure.error.message());
        else
            log::error(kStateTarget, "Failed to rename state file: {}", failure.error.message());
        return;
    }
    log::debug(kStateTarget, "Saved daemon state to {}", file.string());
}

Keypair generate_keypair() {
    // sodium_init returns 1 when already initialised, so only a negative result is a failure and
    // repeated calls are fine.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    unsigned char secret[crypto_scalarmult_SCALARBYTES];
    unsigned char pub[crypto_scalarmult_BYTES];
    randombytes_buf(secret, sizeof secret);
    // The raw bytes are the stored key; X25519 clamps the scalar whenever it is used.
    if (crypto_scalarmult_base(pub, secret) != 0)
        throw std::runtime_error("X25519 base-point multiplication failed");
    Keypair pair{base64(secret, sizeof secret), base64(pub, sizeof pub)};
    // The secret is wiped from the stack once its base64 copy exists; the returned strings are not
    // wiped.
    sodium_memzero(secret, sizeof secret);
    return pair;
}

Keypair ensure_keypair(DaemonState& state, const std::filesystem::path& file) {
    // Both keys must be present to be reused; a lone key is replaced together with its partner.
    if (state.private_key && state.public_key) return {*state.private_key, *state.public_key};
    Keypair pair = generate_keypair();
    state.private_key = pair.private_key;
    state.public_key = pair.public_key;
    // Save failures are only logged, so the new pair is returned even when it did not reach the
    // file.
    save_daemon_state(file, state);
    log::debug(kStateTarget, "Generated and persisted new WireGuard keypair");
    return pair;
}

}  // namespace qorb::daemon
