// The escaped text form shared by the tools: how the simulator's scenario lines write message
// bytes, and how the monitor quotes the texts it prints.
//
// Printable ASCII stands for itself, except the backslash. Escapes: \\ \n \t \r \" \0 and \xHH
// (exactly two hex digits) for any byte. The written form uses \xHH for every other byte below
// 0x20, for 0x7f and for bytes from 0x80 on, so it is plain ASCII whatever the bytes are.
#ifndef KIVO_TOOLS_COMMON_TEXT_ESCAPE_H_
#define KIVO_TOOLS_COMMON_TEXT_ESCAPE_H_

#include <string>
#include <string_view>

namespace kivo_tools {

// The written form of `bytes` for a scenario line. A space at the start or at the end is written
// \x20, since a scenario line's surrounding white space is not part of its text.
std::string escapeText(std::string_view bytes);

// `bytes` between double quotes, with the quote escaped as \": an unambiguous value in a line
// of words, also when the text is empty or holds spaces.
std::string quoteText(std::string_view bytes);

// Decodes the written form into `bytes`. False, with a short reason in `error`, on a backslash at
// the end, an unknown escape or a \x without two hex digits.
bool unescapeText(std::string_view text, std::string* bytes, std::string* error);

}  // namespace kivo_tools

#endif  // KIVO_TOOLS_COMMON_TEXT_ESCAPE_H_
