#pragma once
// The WebSocket opening handshake's arithmetic: SHA-1 and base64, written
// here because the Linux build links no crypto library, and one portable
// function, held to the standard's vectors, serves both systems where the
// platform's own (BCrypt on Windows) would need a file per platform. SHA-1
// serves only to prove that the server read the key; nothing here is for
// secrecy.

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

}  // namespace gazeengine::service::webcam
