// The scenario lines (scenario.h): the parser reads a line left to right, the time, the step word
// and what the step takes, and stops at the first part that is bad with the message that names it;
// the formatters write the canonical form, a client name escaped to one word.
#include "hal_sim/scenario.h"

#include <cstdio>
#include <cstdlib>

#include "common/text_escape.h"

namespace kivo_tools {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  return text;
}

// Splits off the first word of `text` (which starts at a non-blank) and the rest after the
// blanks that follow it.
std::string_view takeWord(std::string_view* text) {
  // The word is a view into the caller's text, not a copy. With "sendto a hi" it is "sendto" and
  // *text becomes "a hi"; on empty text both end up empty.
  std::string_view::size_type end = 0;
  while (end < text->size() && !isBlank((*text)[end])) ++end;
  const std::string_view word = text->substr(0, end);
  *text = skipBlanks(text->substr(end));
  return word;
}

ParsedLine error(std::string message) {
  ParsedLine parsed;
  parsed.kind = ParsedLine::kError;
  parsed.error = std::move(message);
  return parsed;
}

// Seconds in decimal with at most one point and three decimals' worth of meaning.
bool parseSeconds(std::string_view text, double* seconds) {
  int digits = 0;
  int points = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return false;
    }
  }
  // Signs and exponents have already been refused above, so the value cannot be negative. "5",
  // ".5" and "5." pass; an empty text, "." and "1.2.3" do not. The upper bound below is one day.
  if (digits == 0 || points > 1 || text.size() > 16) return false;
  *seconds = std::strtod(std::string(text).c_str(), nullptr);
  return *seconds <= 86400.0;
}

bool decode(std::string_view text, const char* what, std::string* bytes, std::string* message) {
  std::string why;
  if (unescapeText(text, bytes, &why)) return true;
  *message = std::string("bad escape in the ") + what + ": " + why;
  return false;
}

bool decodeName(std::string_view word, std::string* name, std::string* message) {
  // The emptiness test has to follow the decoding, since it is the decoded name that must not be
  // empty.
  if (!decode(word, "client name", name, message)) return false;
  if (name->empty()) {
    *message = "empty client name";
    return false;
  }
  return true;
}

struct StepWord {
  const char* word;
  Step step;
};
constexpr StepWord kStepWords[] = {
    {"send", Step::kSend},     {"sendto", Step::kSendTo},
    {"status", Step::kStatus}, {"connection", Step::kConnection},
    {"set", Step::kSet},       {"target", Step::kTarget},
    {"wait", Step::kWait},     {"recv", Step::kRecv},
    {"end", Step::kEnd},
};

struct KeyWord {
  const char* word;
  StateKey key;
};
constexpr KeyWord kKeyWords[] = {
    {"gpslock", StateKey::kGpsLock}, {"connections", StateKey::kConnections},
    {"entry", StateKey::kEntry},     {"tac", StateKey::kTac},
    {"mccmnc", StateKey::kMccMnc},   {"known", StateKey::kKnown},
};

const char* keyWord(StateKey key) {
  for (const KeyWord& k : kKeyWords) {
    if (k.key == key) return k.word;
  }
  return "?";
}

// The escaped form of a client name: one word.
std::string escapeName(const std::string& name) {
  std::string escaped;
  // takeWord ends a name at the first blank, so a space left as it is would cut the name short
  // when the line is played again. "a b" becomes "a\x20b", still one word.
  for (const char c : escapeText(name)) {
    if (c == ' ') {
      escaped += "\\x20";
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

// Each step below reads a part of a line into `step`; false, with `message` saying why, when the
// part is bad.

// The time before a step, "@SECONDS" or "+SECONDS", taken off `rest`.
bool takeTime(std::string_view* rest, ScenarioStep* step, std::string* message) {
  step->when = rest->front() == '@' ? When::kAt : When::kAfter;
  const std::string_view time = takeWord(rest);
  if (parseSeconds(time.substr(1), &step->seconds)) return true;
  *message = "bad time \"" + escapeText(time) + "\" (want @SECONDS or +SECONDS, e.g. +0.5)";
  return false;
}

// The step word, taken off `rest`.
bool takeStepWord(std::string_view* rest, ScenarioStep* step, std::string* message) {
  const std::string_view word = takeWord(rest);
  bool known = false;
  for (const StepWord& s : kStepWords) {
    if (word == s.word) {
      step->step = s.step;
      known = true;
    }
  }
  if (!known) *message = "unknown step \"" + escapeText(word) + "\"";
  return known;
}

// What follows "set": the key, the index of an entry, the value.
bool parseSetArguments(std::string_view rest, ScenarioStep* step, std::string* message) {
  if (rest.empty()) {
    *message = "set needs a key";
    return false;
  }
  const std::string_view key = takeWord(&rest);
  bool knownKey = false;
  for (const KeyWord& k : kKeyWords) {
    if (key == k.word) {
      step->key = k.key;
      knownKey = true;
    }
  }
  if (!knownKey) {
    *message = "unknown key \"" + escapeText(key) +
               "\" (want gpslock, connections, entry, tac, mccmnc or known)";
    return false;
  }
  if (step->key == StateKey::kEntry) {
    const std::string_view index = takeWord(&rest);
    if (index.size() != 1 || index[0] < '0' || index[0] > '9') {
      *message = "set entry needs an index from 0 to 9, not \"" + escapeText(index) + "\"";
      return false;
    }
    step->entryIndex = index[0] - '0';
  }
  return decode(rest, "value", &step->text, message);
}

// What follows a step that takes a client name: "target" needs one, "status" and "connection"
// take one or none.
bool parseNameArgument(std::string_view rest, ScenarioStep* step, std::string* message) {
  if (rest.empty()) {
    if (step->step != Step::kTarget) return true;
    *message = "target needs a client name";
    return false;
  }
  if (!decodeName(takeWord(&rest), &step->client, message)) return false;
  if (rest.empty()) return true;
  *message = "more than one client name: \"" + escapeText(rest) + "\"";
  return false;
}

// What follows the step word.
bool parseArguments(std::string_view rest, ScenarioStep* step, std::string* message) {
  switch (step->step) {
    case Step::kSend:
      return decode(rest, "message", &step->text, message);
    case Step::kSendTo:
      if (rest.empty()) {
        *message = "sendto needs a client name";
        return false;
      }
      return decodeName(takeWord(&rest), &step->client, message) &&
             decode(rest, "message", &step->text, message);
    case Step::kStatus:
    case Step::kConnection:
    case Step::kTarget:
      return parseNameArgument(rest, step, message);
    case Step::kSet:
      return parseSetArguments(rest, step, message);
    case Step::kWait:
    case Step::kRecv:
      return decode(rest, "request text", &step->text, message);
    case Step::kEnd:
      if (rest.empty()) return true;
      *message = "end takes nothing after it";
      return false;
  }
  return true;
}

}  // namespace

ParsedLine parseScenarioLine(std::string_view line) {
  while (!line.empty() && (isBlank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() > kMaxScenarioLine) {
    return error("line longer than " + std::to_string(kMaxScenarioLine) + " bytes");
  }
  std::string_view rest = skipBlanks(line);
  if (rest.empty() || rest.front() == '#') return ParsedLine{};

  ParsedLine parsed;
  parsed.kind = ParsedLine::kStep;
  std::string message;
  if (rest.front() == '@' || rest.front() == '+') {
    if (!takeTime(&rest, &parsed.step, &message)) return error(message);
    if (rest.empty()) return error("a time without a step");
    if (rest.front() == '#') return ParsedLine{};
  }
  if (!takeStepWord(&rest, &parsed.step, &message) ||
      !parseArguments(rest, &parsed.step, &message)) {
    return error(message);
  }
  return parsed;
}

std::string formatTime(double seconds) {
  char text[32];
  // 1.25 becomes "@1.250", a form that parseScenarioLine reads back as a time from the start.
  std::snprintf(text, sizeof text, "@%.3f", seconds);
  return text;
}

std::string formatSendTo(const std::string& client, std::string_view bytes) {
  std::string line = "sendto " + escapeName(client);
  // Without bytes the separating space is left out too, as it would be dropped as trailing white
  // space on reading.
  if (!bytes.empty()) line += " " + escapeText(bytes);
  return line;
}

std::string formatRecv(std::string_view bytes) {
  return bytes.empty() ? std::string("recv") : "recv " + escapeText(bytes);
}

std::string formatTarget(const std::string& client) { return "target " + escapeName(client); }

std::string formatSet(StateKey key, int entryIndex, const std::string& value) {
  std::string line = std::string("set ") + keyWord(key);
  // The index goes before the value, in the order in which the parser takes them: "set entry 3
  // 5:1".
  if (key == StateKey::kEntry) line += " " + std::to_string(entryIndex);
  if (!value.empty()) line += " " + escapeText(value);
  return line;
}

}  // namespace kivo_tools
