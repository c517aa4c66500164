/*
 * Checks channel.cc over a channel_pair. Two sends keep their boundaries, and the second one's two
 * descriptors arrive open on the same files and close-on-exec. A closed peer reads as 0. An
 * oversized message, or a descriptor the receiver did not ask for, fails with EMSGSIZE and leaks
 * nothing, and the channel then carries the next message.
 */
#include "channel/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "channel/messages.h"
#include "common/fd.h"

namespace {

// When channel_pair fails both ends stay unset, which is why each test asserts a.ok() first.
struct Pair {
  UniqueFd a, b;
  Pair() {
    int fds[2];
    if (channel_pair(fds) == 0) {
      a.reset(fds[0]);
      b.reset(fds[1]);
    }
  }
};

// The same device and inode show that the received descriptor opens the same file as the sent one,
// though its number differs.
bool SameFile(int x, int y) {
  struct stat sx, sy;
  return fstat(x, &sx) == 0 && fstat(y, &sy) == 0 && sx.st_dev == sy.st_dev &&
         sx.st_ino == sy.st_ino;
}

}  // namespace

TEST(Channel, MessagesKeepTheirBoundariesAndDescriptorsArrive) {
  Pair p;
  ASSERT_TRUE(p.a.ok());
  StatusMsg first{{kMsgStatus}, kStatusDone, 0};
  HandoffMsg second{{kMsgHandoff}, 1, 0, 0, "10.0.0.5"};
  UniqueFd file(open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd other(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int sent[] = {file.get(), other.get()};
  ASSERT_EQ(0, channel_send(p.a.get(), &first, sizeof first));
  ASSERT_EQ(0, channel_send(p.a.get(), &second, sizeof second, sent, 2));

  AnyMessage m;
  // The buffer is sizeof m, yet the receive returns just StatusMsg's size, so the handoff that
  // follows was not merged into this message.
  ASSERT_EQ(static_cast<ssize_t>(sizeof first), channel_receive(p.b.get(), &m, sizeof m));
  EXPECT_EQ(kMsgStatus, m.h.type);
  int fds[2];
  ASSERT_EQ(static_cast<ssize_t>(sizeof second), channel_receive(p.b.get(), &m, sizeof m, fds, 2));
  EXPECT_STREQ("10.0.0.5", m.handoff.manager);
  UniqueFd got0(fds[0]), got1(fds[1]);
  EXPECT_TRUE(SameFile(got0.get(), file.get()));
  EXPECT_TRUE(SameFile(got1.get(), other.get()));
  EXPECT_EQ(FD_CLOEXEC, fcntl(got0.get(), F_GETFD) & FD_CLOEXEC);

  // Closing the sending end makes the next receive return 0 rather than -1.
  p.a.reset();
  EXPECT_EQ(0, channel_receive(p.b.get(), &m, sizeof m));
}

TEST(Channel, OversizedMessagesAndUnwantedDescriptorsAreRefusedWhole) {
  Pair p;
  ASSERT_TRUE(p.a.ok());
  char big[64] = {};
  StatusMsg small{};
  // 64 bytes sent into a smaller StatusMsg buffer sets MSG_TRUNC, so the whole receive fails.
  ASSERT_EQ(0, channel_send(p.a.get(), big, sizeof big));
  errno = 0;
  EXPECT_EQ(-1, channel_receive(p.b.get(), &small, sizeof small));
  EXPECT_EQ(EMSGSIZE, errno);

  // A descriptor the receiver did not ask for is closed, not leaked.
  UniqueFd file(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int fd = file.get();
  // The receive below asks for no descriptors, so one arriving makes ngot 1 greater than nfds 0.
  ASSERT_EQ(0, channel_send(p.a.get(), &small, sizeof small, &fd, 1));
  // Opening and closing finds the lowest free number. Had the refused descriptor leaked, it would
  // hold that number and `after` would differ.
  int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(before);
  EXPECT_EQ(-1, channel_receive(p.b.get(), &small, sizeof small));
  EXPECT_EQ(EMSGSIZE, errno);
  int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(before, after);  // the lowest free number is free again
  close(after);

  // The channel goes on with the next message.
  StatusMsg ok{{kMsgStatus}, kStatusFailed, 3};
  ASSERT_EQ(0, channel_send(p.a.get(), &ok, sizeof ok));
  ASSERT_EQ(static_cast<ssize_t>(sizeof ok), channel_receive(p.b.get(), &small, sizeof small));
  EXPECT_EQ(3, small.value);
}
