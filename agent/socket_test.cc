#include "agent/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "common/globals.h"

// A socket that cannot listen ends the start with the socket set-up's
// status and a message, not as a listener that serves nothing.
TEST(ListenSocket, AFailedListenEndsWithStatusFive) {
  EXPECT_EXIT(
      {
        Soc = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ListenSocket();
      },
      ::testing::ExitedWithCode(5), "listen error: ");
}
