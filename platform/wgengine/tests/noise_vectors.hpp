/*
 * Fixed expected outputs, as lower-case hex text, that noise_test.cpp compares with to_hex of the
 * engine's results. The first group covers HMAC, the three KDF widths and the MAC. The second
 * follows one handshake: the chain key and hash after each message, both wire messages, the
 * initiator's transport keys, and one sealed transport packet with its plaintext. These values
 * hold only together with the keys, indices and time stamp that the test passes.
 */
#pragma once
// Known answers computed by reference_handshake.py with Python's hashlib/hmac and the
// `cryptography` package: HMAC-BLAKE2s, the KDF, MAC, and one handshake between fixed keys
// (initiator static 01.., responder static 02.., ephemerals 03.. and 04.., pre-shared 05..).
#include <string_view>

namespace qorb::wgengine::vectors {

inline constexpr std::string_view kHmacKey = "7101f35013b89a69fab538190e";
inline constexpr std::string_view kHmacInput = "716f726220686d616320696e707574";
inline constexpr std::string_view kHmacOut =
    "752287701303cfff7ee8030645e807010b848c7bf16dfeae75873c2f5a5f5e10";
// kKdf1Out0, kKdf2Out0 and kKdf3Out0 are the same text, as are kKdf2Out1 and kKdf3Out1. Each wider
// derivation therefore extends the narrower one for the same key and input.
inline constexpr std::string_view kKdf1Out0 =
    "078af974fd37cfd6aef5dde702793798a6d2c289ae0a16b473af14bd7dee50aa";
inline constexpr std::string_view kKdf2Out0 =
    "078af974fd37cfd6aef5dde702793798a6d2c289ae0a16b473af14bd7dee50aa";
inline constexpr std::string_view kKdf2Out1 =
    "93fa5cc52e0ee1f2adec6771306e2e2e57509263b1bd0be552a71686cfb596f7";
inline constexpr std::string_view kKdf3Out0 =
    "078af974fd37cfd6aef5dde702793798a6d2c289ae0a16b473af14bd7dee50aa";
inline constexpr std::string_view kKdf3Out1 =
    "93fa5cc52e0ee1f2adec6771306e2e2e57509263b1bd0be552a71686cfb596f7";
inline constexpr std::string_view kKdf3Out2 =
    "2735808a478d07c2a2c58291fa5d5fb3fe7fe069f313ba7cefb2baa81f783503";
inline constexpr std::string_view kKdfEmptyOut0 =
    "d927742402ed71d8c026cececc54caf94252982b3c00a9a6895682e42b6e61b1";
inline constexpr std::string_view kMacOut = "5e061726c292cb2a829da5a6f7feb9de";
// Each step value is checked on both sides, so one constant serves the initiator and the
// responder.
inline constexpr std::string_view kStep3Chain =
    "4696b0ed00cff9c62cf447eb5f9c899d508e66b889a8cef23c4ae5c60f902b5e";
inline constexpr std::string_view kStep3Hash =
    "d073541fb592e8f522d4d2e42edda01de8c4965bf87f854a36f814c280eb54bd";
// The message includes the MACs, since the test compares it only after add_macs.
inline constexpr std::string_view kInitiation =
    "01000000040302015dfedd3b6bd47f6fa28ee15d969d5bb0ea53774d488bdaf9df1c6e0124b3ef220a26599fb2188b"
    "b723276fc173af67616c817fc32fd04d686d87ec152fac10eed2bda3bb3b6f1eded6977684082284d817fb46b3a99b"
    "6be9bd273efca44c3cf2c3695977529153c6bbfdb8a889e422bcb62ccbf7269a3f22c9d163ce000000000000000000"
    "00000000000000";
inline constexpr std::string_view kStep5Chain =
    "3d0fb6de8bdff0e5f3eb777d9ce6ba3252d233cf1b68aafe0a3a385c293d4b66";
inline constexpr std::string_view kStep5Hash =
    "fe9326b4e07c384da71dbb249aaf958c024af0384dc6c33171a05e3ddb94755d";
inline constexpr std::string_view kResponse =
    "02000000d0c0b0a004030201ac01b2209e86354fb853237b5de0f4fab13c7fcbf433a61c019369617fecf10b8fbe89"
    "455d8a0fd7b8a2ba7f9d617e93ebedeb40f8853dc59be6a4822d1703d300000000000000000000000000000000";
// Only the initiator's keys are stored. The responder's keys are checked as their mirror.
inline constexpr std::string_view kInitiatorSendKey =
    "a18cc809fd05b6b5f99644cf506f89dce368c2f54a9dbeb9a384f36c274317ef";
inline constexpr std::string_view kInitiatorReceiveKey =
    "b1aa1b797d3a45da97552b8084ade493aa767f15af95854bc86557f6dacd851d";
// The initiator seals this 20-byte plaintext, and it must come back unchanged from the responder.
inline constexpr std::string_view kTransportPacket = "4500001400000000401100000a4200020a420001";
inline constexpr std::string_view kTransport =
    "04000000d0c0b0a00000000000000000caaa96b07055e3d3743a5f23e9f044d2de7445dba0f75a0756ae3fa0241352"
    "3fb9d86a1c449738b75cbb9a0f8c952918";

}  // namespace qorb::wgengine::vectors
