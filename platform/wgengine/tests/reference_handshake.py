#!/usr/bin/env python3
"""Independent reference for the engine's known-answer tests.

Computes HMAC-BLAKE2s, the KDF and one complete handshake from fixed keys with Python's
hashlib/hmac and the `cryptography` package (a different code base from the engine's
libb2/libsodium), and prints the values pasted into noise_vectors.hpp. Run it again to check
the constants: python3 reference_handshake.py
"""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def HASH(*parts):
    return hashlib.blake2s(b"".join(parts)).digest()


def MAC(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def HMAC(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def KDF(n, key, data):
    t0 = HMAC(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i]))
        out.append(prev)
    return out


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(*RAW)


def DH(priv, pub_):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub_))


def AEAD(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, ad)


def key(byte):
    return bytes([byte]) * 32


def show(name, value):
    print(f'inline constexpr std::string_view {name} = "{value.hex()}";')


# KDF vectors.
show("kHmacKey", b"qorb hmac key")
show("kHmacInput", b"qorb hmac input")
show("kHmacOut", HMAC(b"qorb hmac key", b"qorb hmac input"))
ck = key(0x11)
for n, outs in ((1, KDF(1, ck, b"in")), (2, KDF(2, ck, b"in")), (3, KDF(3, ck, b"in"))):
    for i, o in enumerate(outs):
        show(f"kKdf{n}Out{i}", o)
show("kKdfEmptyOut0", KDF(2, ck, b"")[0])
show("kMacOut", MAC(key(0x22)[:16], b"qorb mac input"))

# One handshake. Initiator i, responder r.
Si, Sr, Ei, Er, psk = key(0x01), key(0x02), key(0x03), key(0x04), key(0x05)
Si_pub, Sr_pub, Ei_pub, Er_pub = pub(Si), pub(Sr), pub(Ei), pub(Er)
timestamp = bytes.fromhex("400000006553f1000000002a")
sender_i, sender_r = 0x01020304, 0xA0B0C0D0

C = HASH(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")
H = HASH(C + b"WireGuard v1 zx2c4 Jason@zx2c4.com")
H = HASH(H + Sr_pub)
C = KDF(1, C, Ei_pub)[0]
H = HASH(H + Ei_pub)
C, k = KDF(2, C, DH(Ei, Sr_pub))
static = AEAD(k, 0, Si_pub, H)
H = HASH(H + static)
C, k = KDF(2, C, DH(Si, Sr_pub))
ts = AEAD(k, 0, timestamp, H)
H = HASH(H + ts)
show("kStep3Chain", C)
show("kStep3Hash", H)
init = struct.pack("<I", 1) + struct.pack("<I", sender_i) + Ei_pub + static + ts
init += MAC(HASH(b"mac1----" + Sr_pub), init) + b"\0" * 16
show("kInitiation", init)

C = KDF(1, C, Er_pub)[0]
H = HASH(H + Er_pub)
C = KDF(1, C, DH(Er, Ei_pub))[0]
C = KDF(1, C, DH(Er, Si_pub))[0]
C, tau, k = KDF(3, C, psk)
H = HASH(H + tau)
empty = AEAD(k, 0, b"", H)
H = HASH(H + empty)
show("kStep5Chain", C)
show("kStep5Hash", H)
resp = struct.pack("<I", 2) + struct.pack("<II", sender_r, sender_i) + Er_pub + empty
resp += MAC(HASH(b"mac1----" + Si_pub), resp) + b"\0" * 16
show("kResponse", resp)

send_i, recv_i = KDF(2, C, b"")
show("kInitiatorSendKey", send_i)
show("kInitiatorReceiveKey", recv_i)
# First transport message of the initiator: a 20-byte IPv4 header padded to 32 bytes.
packet = bytes.fromhex("4500001400000000401100000a4200020a420001")
padded = packet + b"\0" * 12
show("kTransportPacket", packet)
show("kTransport", struct.pack("<IIQ", 4, sender_r, 0) + AEAD(send_i, 0, padded, b""))
