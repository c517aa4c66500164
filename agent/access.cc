#include "agent/access.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/strict_modes.h"
#include "common/fd.h"
#include "common/io.h"
#include "common/strings.h"

AllowList allowed_managers;

namespace {

using U128 = unsigned __int128;

// The longest item: an IPv6 text (45 bytes), "/128" and a terminator.
constexpr std::size_t kItemSize = INET6_ADDRSTRLEN + 4;

// Reads a prefix length of at most `max` (32 or 128), in no more digits
// than `max` has: "08" is a length, "008" is not.
int ParseLength(std::string_view text, int max, int* len) {
  std::size_t digits = max >= 100 ? 3 : 2;
  if (text.empty() || text.size() > digits) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  if (value > max) return -1;
  *len = value;
  return 0;
}

uint32_t Bits4(const IpAddress& a) {
  return uint32_t{a.bytes[0]} << 24 | uint32_t{a.bytes[1]} << 16 | uint32_t{a.bytes[2]} << 8 |
         uint32_t{a.bytes[3]};
}

U128 Bits6(const IpAddress& a) {
  U128 v = 0;
  for (uint8_t b : a.bytes) v = v << 8 | b;
  return v;
}

// The run of addresses of the network `len` bits long around `bits`; a
// shift by the key's whole width is undefined, so /0 is the empty mask.
template <typename K>
void Run(K bits, int len, K* first, K* last) {
  constexpr int kWidth = sizeof(K) * 8;
  K mask = len == 0 ? K{0} : ~K{0} << (kWidth - len);
  *first = bits & mask;
  *last = *first | ~mask;
}

// One item of a list, "address" or "address/len", added to `v4` or `v6`.
int ParseItem(std::string_view item, std::vector<AllowRange4>* v4, std::vector<AllowRange6>* v6) {
  if (item.empty() || item.size() >= kItemSize) return -1;
  std::size_t slash = item.find('/');
  IpAddress a;
  if (address_parse(item.substr(0, slash), &a) != 0 || address_is_mapped(a)) return -1;
  int max = a.family == AF_INET ? 32 : 128;
  int len = max;
  if (slash != std::string_view::npos && ParseLength(item.substr(slash + 1), max, &len) != 0)
    return -1;
  if (a.family == AF_INET) {
    AllowRange4 r;
    Run(Bits4(a), len, &r.first, &r.last);
    v4->push_back(r);
  } else {
    AllowRange6 r;
    Run(Bits6(a), len, &r.first, &r.last);
    v6->push_back(r);
  }
  return 0;
}

// Sorts the runs by their first address and joins those that overlap or
// touch, so that at most one run can hold an address.
template <typename R>
void Merge(std::vector<R>* runs) {
  using K = decltype(R::first);
  std::sort(runs->begin(), runs->end(), [](const R& a, const R& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (const R& r : *runs) {
    if (kept > 0) {
      R& prev = (*runs)[kept - 1];
      // prev.last + 1 would wrap at the family's last address.
      if (prev.last == ~K{0} || r.first <= prev.last + 1) {
        if (r.last > prev.last) prev.last = r.last;
        continue;
      }
    }
    (*runs)[kept++] = r;
  }
  runs->resize(kept);
}

// True when a run of `runs` (merged) holds `key`.
template <typename R, typename K>
bool InRuns(const std::vector<R>& runs, K key) {
  // The last run that begins at or before the key is the only candidate.
  auto after =
      std::upper_bound(runs.begin(), runs.end(), key, [](K k, const R& r) { return k < r.first; });
  return after != runs.begin() && key <= std::prev(after)->last;
}

}  // namespace

int AddAllowed(AllowList* list, const char* text, int* bad_item) {
  std::vector<AllowRange4> v4;
  std::vector<AllowRange6> v6;
  std::string_view rest(text);
  int items = 0;
  for (;;) {
    std::size_t comma = rest.find(',');
    ++items;
    if (list->count + items > kAllowMax) {
      if (bad_item != nullptr) *bad_item = 0;
      return -1;
    }
    if (ParseItem(rest.substr(0, comma), &v4, &v6) != 0) {
      if (bad_item != nullptr) *bad_item = items;
      return -1;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  list->v4.insert(list->v4.end(), v4.begin(), v4.end());
  list->v6.insert(list->v6.end(), v6.begin(), v6.end());
  Merge(&list->v4);
  Merge(&list->v6);
  list->count += items;
  list->restricts = true;
  return 0;
}

int AddAllowedText(AllowList* list, std::string_view text, int* bad_line) {
  AllowList added;
  added.count = list->count;
  int line_no = 0;
  while (!text.empty()) {
    ++line_no;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = line.substr(0, line.find('#'));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.empty()) continue;
    char item[kItemSize * 4];
    int bad = 0;
    if (line.size() >= sizeof item) {
      *bad_line = line_no;
      return -1;
    }
    memcpy(item, line.data(), line.size());
    item[line.size()] = '\0';
    if (AddAllowed(&added, item, &bad) != 0) {
      *bad_line = bad == 0 ? 0 : line_no;
      return -1;
    }
  }
  list->v4.insert(list->v4.end(), added.v4.begin(), added.v4.end());
  list->v6.insert(list->v6.end(), added.v6.begin(), added.v6.end());
  Merge(&list->v4);
  Merge(&list->v6);
  list->count = added.count;
  list->restricts = true;
  return 0;
}

int LoadAllowFile(AllowList* list, const char* path, uid_t self, std::span<char> why) {
  // Its folder first: whoever may write there may put another file in
  // its place.
  char folder[4200];
  snprintf(folder, sizeof folder, "%s", path);
  char* slash = strrchr(folder, '/');
  if (slash != nullptr) {
    if (slash == folder)
      slash[1] = '\0';
    else
      *slash = '\0';
    if (CheckPathModes(folder, StrictKind::kFolder, self, false, why) != 0) return kExitModes;
  }
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    snprintf(why.data(), why.size(), "%s: %s", path, strerror(errno));
    return 64;
  }
  if (CheckStrictModes(path, st, StrictKind::kFile, self, why) != 0) return kExitModes;
  // Every entry is at most a line of kItemSize: the file's bound follows.
  std::string text;
  if (read_whole(fd.get(), static_cast<std::size_t>(kAllowMax) * kItemSize, &text) != 0) {
    snprintf(why.data(), why.size(), "%s: %s", path, strerror(errno));
    return 64;
  }
  int bad = 0;
  if (AddAllowedText(list, text, &bad) != 0) {
    if (bad == 0)
      snprintf(why.data(), why.size(), "%s: more than %d entries", path, kAllowMax);
    else
      snprintf(why.data(), why.size(), "%s: line %d: not an IPv4 or IPv6 address or network", path,
               bad);
    return 64;
  }
  return 0;
}

bool IsAllowed(const AllowList* list, const IpAddress& addr) {
  if (addr.family == AF_INET) return InRuns(list->v4, Bits4(addr));
  if (addr.family == AF_INET6) return InRuns(list->v6, Bits6(addr));
  return false;
}

int AllowOption(const char* text) {
  int bad = 0;
  if (AddAllowed(&allowed_managers, text, &bad) == 0) return 0;
  char shown[kEchoSize];
  echo_text(shown, text);
  if (bad == 0) {
    fprintf(stderr, "agent: invalid value '%s' for -a: more than %d entries\n", shown, kAllowMax);
    return -1;
  }
  if (std::strchr(text, ',') == nullptr) {
    fprintf(stderr, "agent: invalid value '%s' for -a\n", shown);
    return -1;
  }
  // In a long list, the item at fault is what the administrator needs.
  std::string_view item(text);
  for (int i = 1; i < bad; ++i) item.remove_prefix(item.find(',') + 1);
  item = item.substr(0, item.find(','));
  char item_shown[kEchoSize];
  echo_text(item_shown, item);
  fprintf(stderr, "agent: invalid value '%s' for -a: item %d '%s'\n", shown, bad, item_shown);
  return -1;
}

int ParseListenAddress(const char* text, IpAddress* out) {
  IpAddress a;
  // A mapped address would bind an IPv6 socket to what is an IPv4 address:
  // the IPv4 text says that plainly.
  if (address_parse(text, &a) != 0 || address_is_mapped(a)) return -1;
  *out = a;
  return 0;
}
