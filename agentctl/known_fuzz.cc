// The two key lists a manager's host and an agent's host read: agentctl's
// known agents and the agent's managers.pins, from the same arbitrary text.
// Nothing may crash; every name read leads to a key read; every key read
// writes back as the text it is read from; a line known_line writes for a
// read agent is read back to the same key.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agentctl/known.h"
#include "transport/keys.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "known_fuzz: %s\n", what);
  abort();
}

void CheckPinText(const KeyPin& pin) {
  char text[kFingerprintSize];
  key_pin_text(pin, text);
  KeyPin again{};
  Check(key_pin_parse(text, &again) == 0 && again == pin, "a key does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  KnownAgents known;
  char err[512];
  int n = known_parse(text, "fuzz", &known, err);
  Check(n == -1 || n >= 0, "known_parse: a result out of range");
  if (n >= 0) {
    for (const auto& [name, index] : known.names)
      Check(index < known.keys.size(), "a name without its key");
    for (const KnownKey& k : known.keys) {
      Check(k.line >= 1, "a key without its line");
      CheckPinText(k.pin);
    }
    // One read name written back alone is read to the same key (unless it
    // begins with "#": first on a line, that is a comment).
    if (!known.names.empty() && known.names.begin()->first[0] != '#') {
      const auto& [name, index] = *known.names.begin();
      KnownAgent a;
      size_t colon = name.rfind(':');
      a.host = name.substr(0, colon);
      a.port = atoi(name.c_str() + colon + 1);
      a.pin = known.keys[index].pin;
      KnownAgents again;
      std::string line = known_line(a) + "\n";
      Check(known_parse(line, "again", &again, err) >= 1, "a written line does not read");
      const KnownKey* k = known_find(again, a.host, a.port);
      Check(k != nullptr && k->pin == a.pin, "a written line reads another key");
    }
  }

  std::vector<KeyPin> pins;
  int bad_line = 0;
  int count = key_pins_parse(text, &pins, &bad_line);
  if (count < 0) {
    Check(bad_line >= 1, "key_pins_parse: a failure without its line");
  } else {
    Check(static_cast<size_t>(count) == pins.size(), "key_pins_parse: pins miscounted");
    for (const KeyPin& p : pins) CheckPinText(p);
  }
  return 0;
}
