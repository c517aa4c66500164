// Arbitrary -a values and -A files through the allow-list, and arbitrary
// texts through the name normalisation: nothing may crash; an accepted list keeps its
// runs sorted, apart and inside their family, each run admits its ends and
// nothing just outside them; a normalised name normalises to itself.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "agent/access.h"
#include "common/address.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "access_fuzz: %s\n", what);
  abort();
}

IpAddress V4(uint32_t bits) {
  IpAddress a;
  a.family = AF_INET;
  for (int i = 0; i < 4; ++i) a.bytes[i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
  return a;
}

IpAddress V6(unsigned __int128 bits) {
  IpAddress a;
  a.family = AF_INET6;
  for (int i = 0; i < 16; ++i) a.bytes[i] = static_cast<uint8_t>(bits >> (120 - 8 * i));
  return a;
}

template <typename R, typename Make>
void CheckRuns(const AllowList& list, const std::vector<R>& runs, Make make) {
  using K = decltype(R::first);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const R& r = runs[i];
    Check(r.first <= r.last, "a run ends before it begins");
    // Merged: a gap of at least one address between neighbours.
    if (i > 0) Check(runs[i - 1].last + 1 < r.first, "runs overlap or touch");
    Check(IsAllowed(&list, make(r.first)) && IsAllowed(&list, make(r.last)), "a run's end refused");
    if (r.first != K{0}) Check(!IsAllowed(&list, make(r.first - 1)), "before a run admitted");
    if (r.last != ~K{0}) Check(!IsAllowed(&list, make(r.last + 1)), "after a run admitted");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // A NUL ends what the command line could carry.
  text.resize(strnlen(text.c_str(), text.size()));

  AllowList list;
  int bad = -1;
  if (AddAllowed(&list, text.c_str(), &bad) == 0) {
    Check(
        list.count >= 1 && list.v4.size() + list.v6.size() <= static_cast<std::size_t>(list.count),
        "more runs than entries");
    CheckRuns(list, list.v4, V4);
    CheckRuns(list, list.v6, V6);
  } else {
    Check(list.count == 0 && list.v4.empty() && list.v6.empty(), "a refused list kept something");
    Check(bad >= 1, "a refused list names no item");
  }

  // The same bytes as an -A file: the same invariants, and a refusal names
  // a line of the text (or none, for too many entries).
  AllowList from_file;
  int bad_line = -1;
  if (AddAllowedText(&from_file, text, &bad_line) == 0) {
    Check(from_file.restricts, "a file's list does not restrict");
    Check(from_file.v4.size() + from_file.v6.size() <= static_cast<std::size_t>(from_file.count),
          "more runs than a file's entries");
    CheckRuns(from_file, from_file.v4, V4);
    CheckRuns(from_file, from_file.v6, V6);
  } else {
    Check(from_file.count == 0 && from_file.v4.empty() && from_file.v6.empty(),
          "a refused file kept something");
    long lines = 1 + std::count(text.begin(), text.end(), '\n');
    Check(bad_line >= 1 && bad_line <= lines, "a refused file names no line of it");
  }

  char name[kManagerNameSize];
  int n = normalise_name(text, name);
  if (n >= 0) {
    Check(static_cast<std::size_t>(n) == strlen(name), "a name's length is wrong");
    char again[kManagerNameSize];
    Check(normalise_name(name, again) == n && strcmp(name, again) == 0, "a name is not its own");
  } else {
    Check(name[0] == '\0', "no name, yet text written");
  }
  return 0;
}
