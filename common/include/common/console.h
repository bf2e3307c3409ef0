#pragma once
// Console output for every thread: each call writes one whole message at once.
// Texts come from the table in texts.h and are encoded for the platform's
// console; arguments are written as the bytes they are.

#include <string>
#include <string_view>

#include "common/texts.h"

void Print(TextId id);
void Print(TextId id, std::string_view argument);  // the text's "%s"
void Print(TextId id, int argument);               // the text's "%d"

// UTF-8 to Windows-1252 for the characters the texts use; any other character
// outside ASCII becomes '?'.
std::string EncodeWindows1252(std::string_view utf8);
