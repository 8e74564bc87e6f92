/*
 * Converts bytes to printable ASCII and back. escapeText and quoteText share appendEscaped, which
 * picks a short escape, \xHH or the byte itself; to keep outer spaces, one writes them in hex and
 * the other adds quotes. unescapeText reads more than they write: \0, capital hex digits and raw
 * bytes pass too.
 */
#include "common/text_escape.h"

namespace kivo_tools {
namespace {

// 0x1b becomes \x1b: the high four bits choose the first digit, the low four the second.
void appendHex(std::string* out, unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  out->append("\\x");
  out->push_back(kDigits[byte >> 4]);
  out->push_back(kDigits[byte & 0x0f]);
}

// Appends one byte in the written form; `quote` also escapes the double quote.
void appendEscaped(std::string* out, unsigned char byte, bool quote) {
  switch (byte) {
    case '\\':
      out->append("\\\\");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '"':
      if (quote) {
        out->append("\\\"");
        return;
      }
      // Without `quote`, the double quote is an ordinary printable byte and is written as itself
      // below.
      break;
    default:
      break;
  }
  if (byte < 0x20 || byte >= 0x7f) {
    appendHex(out, byte);
  } else {
    out->push_back(static_cast<char>(byte));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string escapeText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // A lone space meets both tests but is written once, as \x20; spaces between other bytes stay
    // as they are.
    if (byte == ' ' && (i == 0 || i + 1 == bytes.size())) {
      appendHex(&out, byte);
    } else {
      appendEscaped(&out, byte, false);
    }
  }
  return out;
}

std::string quoteText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 10);
  out.push_back('"');
  for (const char c : bytes) appendEscaped(&out, static_cast<unsigned char>(c), true);
  out.push_back('"');
  return out;
}

// `text` must not view `*bytes`, which is cleared first. On failure `bytes` keeps what was decoded
// before the bad escape.
bool unescapeText(std::string_view text, std::string* bytes, std::string* error) {
  bytes->clear();
  bytes->reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      bytes->push_back(c);
      continue;
    }
    if (i + 1 == text.size()) {
      *error = "backslash at the end of the text";
      return false;
    }
    const char e = text[++i];
    switch (e) {
      case '\\':
        bytes->push_back('\\');
        break;
      case 'n':
        bytes->push_back('\n');
        break;
      case 't':
        bytes->push_back('\t');
        break;
      case 'r':
        bytes->push_back('\r');
        break;
      case '"':
        bytes->push_back('"');
        break;
      // Takes no further digits: \01 is a zero byte and then the character 1.
      case '0':
        bytes->push_back('\0');
        break;
      case 'x': {
        // The bounds are tested before each digit is read, so a text ending in \x4 fails here.
        // \x41 gives 4 * 16 + 1 = 65, the letter A.
        const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
          *error = "\\x needs two hex digits";
          return false;
        }
        bytes->push_back(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      default: {
        *error = "unknown escape \\" + escapeText(std::string_view(&e, 1));
        return false;
      }
    }
  }
  return true;
}

}  // namespace kivo_tools
