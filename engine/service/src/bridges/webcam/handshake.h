#pragma once
// The page server's arithmetic: SHA-1 and base64 for the WebSocket opening
// handshake (which only proves that the server read the key), and
// HMAC-SHA-256 for the proofs that the page and the engine know the run's
// token. Written here because the Linux build links no crypto library, and
// one portable function, held to the standards' vectors, serves both
// systems where the platform's own (BCrypt on Windows) would need a file per
// platform.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace gazeengine::service::webcam {

std::array<std::uint8_t, 20> Sha1(std::string_view bytes);
std::string Base64(std::string_view bytes);
// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view key);
// Whether `key` is what a client must send: the base64 of 16 bytes.
bool ValidWebSocketKey(std::string_view key);

std::array<std::uint8_t, 32> Sha256(std::string_view bytes);
// HMAC-SHA-256 (RFC 2104) of `message` under `key`, as lowercase hex: the
// form the page's Web Crypto result is compared in.
std::string HmacSha256Hex(std::string_view key, std::string_view message);
// Whether `a` and `b` are equal, in a time that depends on their length
// only, so a guess at a secret learns nothing from how soon it is refused.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// Lowercase hex of `bytes`.
std::string Hex(std::string_view bytes);

}  // namespace gazeengine::service::webcam
