// qorb-bundle: publishes a folder of front-end files as a signed bundle.
//
//   qorb-bundle public-key KEY
//   qorb-bundle sign KEY [OPTIONS] DIR OUT     writes OUT/check.json and OUT/updates/...
//   qorb-bundle serve KEY [OPTIONS] DIR        serves the bundle on 127.0.0.1 until stdin ends
//
// KEY is `--seed-file FILE` (64 hexadecimal digits: the 32-byte Ed25519 seed) or `--test-key`
// (the tests' fixed key). OPTIONS: --version V, --assets-url U, --notes TEXT, --created-at T.
// `serve` prints "base=<origin>", "key=<public key>" and "bundle=<hash>" lines, then serves
// until its standard input is closed; a maintainer checks a build against it, tests drive the
// application with it.
#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/tools/bundle_signing.hpp"

namespace {

using namespace qorb::tests::bundle;

int usage() {
    std::fputs(
        "usage: qorb-bundle public-key KEY\n"
        "       qorb-bundle sign KEY [OPTIONS] DIR OUT\n"
        "       qorb-bundle serve KEY [OPTIONS] DIR\n"
        "KEY: --seed-file FILE (64 hex digits) | --test-key\n"
        "OPTIONS: --version V --assets-url U --notes TEXT --created-at T\n",
        stderr);
    return 2;
}

std::optional<SigningKey> read_seed_file(const std::string& path) {
    std::ifstream in(path);
    std::string hex;
    in >> hex;
    std::string seed(32, '\0');
    std::size_t len = 0;
    if (hex.size() != 64 ||
        sodium_hex2bin(reinterpret_cast<unsigned char*>(seed.data()), seed.size(), hex.data(),
                       hex.size(), nullptr, &len, nullptr) != 0 ||
        len != 32)
        return std::nullopt;
    return key_from_seed(seed);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || sodium_init() < 0) return usage();
    const std::string mode = argv[1];
    std::optional<SigningKey> key;
    BundleSpec spec;
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--test-key") {
            key = test_key();
        } else if (arg == "--seed-file") {
            auto path = value();
            if (!path || !(key = read_seed_file(*path))) {
                std::fputs("qorb-bundle: the seed file must hold 64 hexadecimal digits\n", stderr);
                return 1;
            }
        } else if (arg == "--version" || arg == "--assets-url" || arg == "--notes" ||
                   arg == "--created-at") {
            auto v = value();
            if (!v) return usage();
            if (arg == "--version") spec.version = *v;
            if (arg == "--assets-url") spec.assets_url = *v;
            if (arg == "--notes") spec.release_notes = *v;
            if (arg == "--created-at") spec.created_at = *v;
        } else if (arg.starts_with("--")) {
            return usage();
        } else {
            positional.push_back(arg);
        }
    }
    if (!key) return usage();

    try {
        if (mode == "public-key" && positional.empty()) {
            std::cout << key->public_key_base64() << "\n";
            return 0;
        }
        if (mode == "sign" && positional.size() == 2) {
            Bundle bundle = make_bundle(read_folder(positional[0]), spec, *key);
            write_tree(positional[1], bundle, spec);
            std::cout << "bundle=" << bundle.bundle_hash << "\n";
            return 0;
        }
        if (mode == "serve" && positional.size() == 1) {
            Bundle bundle = make_bundle(read_folder(positional[0]), spec, *key);
            qorb::http::testing::FixtureServer server;
            publish(server, bundle, spec);
            std::cout << "base=" << server.url("") << "\n"
                      << "key=" << key->public_key_base64() << "\n"
                      << "bundle=" << bundle.bundle_hash << std::endl;
            std::string ignored;
            while (std::getline(std::cin, ignored)) {
            }
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qorb-bundle: %s\n", e.what());
        return 1;
    }
    return usage();
}
