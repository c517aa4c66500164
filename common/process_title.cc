#include "common/process_title.h"

#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The room: from argv[0] to the end of the last string that follows it
// without a gap. Written only by init_process_title, before any fork.
char* title_start = nullptr;
std::size_t title_room = 0;

}  // namespace

char** process_arguments = nullptr;

char** init_process_title(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return argv;
  // Options keep pointers into the arguments: the program reads a copy.
  auto** copy = static_cast<char**>(calloc(static_cast<std::size_t>(argc) + 1, sizeof(char*)));
  if (copy == nullptr) return argv;
  process_arguments = copy;
  for (int i = 0; i < argc; ++i) {
    copy[i] = strdup(argv[i]);
    if (copy[i] == nullptr) return argv;
  }
  char* end = argv[0] + strlen(argv[0]) + 1;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != end) break;
    end = argv[i] + strlen(argv[i]) + 1;
  }
  // The environment usually follows: moved away, its room is ours too.
  std::size_t count = 0;
  while (environ != nullptr && environ[count] != nullptr) ++count;
  if (count > 0 && environ[0] == end) {
    auto** moved = static_cast<char**>(calloc(count + 1, sizeof(char*)));
    char* env_end = end;
    bool whole = moved != nullptr;
    for (std::size_t i = 0; whole && i < count; ++i) {
      moved[i] = strdup(environ[i]);
      if (moved[i] == nullptr) whole = false;
      if (environ[i] == env_end) env_end = environ[i] + strlen(environ[i]) + 1;
    }
    if (whole) {
      environ = moved;
      end = env_end;
    }
  }
  // The C library's names of the program point into the arguments too:
  // the system log's tag would become the title's tail.
  program_invocation_name = copy[0];
  const char* slash = strrchr(copy[0], '/');
  program_invocation_short_name = slash != nullptr ? const_cast<char*>(slash + 1) : copy[0];
  title_start = argv[0];
  title_room = static_cast<std::size_t>(end - argv[0]);
  return copy;
}

void set_process_title(const char* format, ...) {
  if (title_start == nullptr || title_room < 2) return;
  char text[256];
  int n = snprintf(text, sizeof text, "agent: ");
  va_list ap;
  va_start(ap, format);
  vsnprintf(text + n, sizeof text - static_cast<std::size_t>(n), format, ap);
  va_end(ap);
  std::size_t len = strnlen(text, title_room - 1);
  memcpy(title_start, text, len);
  // The rest zeroed: ps reads up to the room's end and joins strings.
  memset(title_start + len, 0, title_room - len);
}
