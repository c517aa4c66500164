/*
 * Checks read_whole against files of known text: an empty file at max 0, an exact fit, room to
 * spare, and one byte over the limit, which must fail with EFBIG.
 */
#include "common/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/fd.h"

namespace {

// A file of `text` that is gone once its descriptor closes.
UniqueFd FileOf(const std::string& text) {
  std::string path = std::string(AGENT_BIN_DIR) + "/../io-test.XXXXXX";
  UniqueFd fd(mkstemp(path.data()));
  // Unlinked at once, the file lives only through fd; the offset is rewound so that read_whole
  // starts at the first byte.
  unlink(path.c_str());
  if (fd.ok() && write_all(fd.get(), text.data(), text.size()) == 0) lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

TEST(ReadWhole, WholeFileUpToTheLimitAndNotAByteMore) {
  struct Case {
    std::string text;
    std::size_t max;
    int rc;
  } cases[] = {
      {"", 0, 0},
      {"four", 4, 0},
      {"four", 100, 0},
      {"five!", 4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UniqueFd fd = FileOf(c.text);
    ASSERT_TRUE(fd.ok());
    std::string out = "old";
    errno = 0;
    EXPECT_EQ(read_whole(fd.get(), c.max, &out), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out, c.text);
    } else {
      EXPECT_EQ(errno, EFBIG);
    }
  }
}

}  // namespace
