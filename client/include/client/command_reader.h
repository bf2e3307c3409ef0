#pragma once
// The command reader: takes in the client's bytes one at a time, assembles
// them into lines and carries out each line as soon as its CR LF arrives.
//
// Threads: main only. The switches and ServingClient it writes are atomics
// read by the tracker handlers, which send on ClientSocket meanwhile.
//
// Choices where the protocol leaves room, each with its reason:
// - A line is kept as bytes with an explicit count, never as C text, so a NUL
//   from the client is an ordinary byte and the count and the bytes agree
//   ("E" NUL is E with an argument other than '+': off).
// - Bytes past kCommandLineCapacity are counted but not stored, and CR LF is
//   still recognised after them, so memory stays bounded whatever the client
//   sends and the buffer is never overrun. Such a line is judged by its first
//   byte and its true (64-bit) length, so it cannot act as a shorter command:
//   E, G, H and P lines are ignored, X ends the service, anything else is
//   invalid. Its echo shows the first kMaxCommandLength bytes.
// - The echo shows the client's bytes, but each byte that the console would
//   not show as a character as "\xNN" in upper-case hex: a network client must
//   not be able to drive the operator's terminal with escape sequences. On a
//   UTF-8 console (POSIX) that is every byte outside a well-formed character
//   other than a control, so C0, DEL and C1 controls, raw or encoded, are all
//   shown in hex; on a Windows-1252 console the C0 controls and DEL, since it
//   shows bytes 0x80 and up as characters.
// - H where there is no console window (standard output not a terminal) is
//   echoed and validated as usual and then does nothing.

#include <array>
#include <cstdint>
#include <string_view>

#include "client/protocol.h"

struct CommandLineBuffer {
  std::array<char, kCommandLineCapacity> text{};
  // Every byte received since the last complete line, stored or not; after the
  // CR LF has been cut off, the command's own length.
  std::uint64_t length = 0;
  char last_byte = '\0';  // the byte before the newest, for CR LF past capacity

  // The stored bytes of the command line once its CR LF has been cut off.
  std::string_view Command() const;
};

// The line being assembled; main thread only.
extern CommandLineBuffer CommandLine;

// Serves the client on ClientSocket until it sends X or disconnects
// ("Cliente desconectado!\n"), or the wait on the socket fails (silently).
// Prints "IdleLoop()\n" and turns ServingClient on first.
void IdleLoop();

// Echoes the current CommandLine on the console and carries it out.
void HandleCommand();

// For an E, G, H or P line: prints the echo's tail (" - INCOMPLETO!" for the
// letter alone, then the newline) and returns whether the line takes effect.
bool CheckCommandLength();
