// Maintenance scripts that several tests run.
#pragma once

namespace testing_support {

/// Writes "out N" and "err N" by turns on standard output and error, each
/// only once the one before has left its pipe, so that the order a reader
/// takes them in is the order they were written; then exits 3.
inline constexpr char kTurnsScript[] = R"(#!/usr/bin/env python3
import fcntl, os, struct, sys, termios, time
def taken(fd):
    for _ in range(2000):
        try:
            left = struct.unpack('i', fcntl.ioctl(fd, termios.FIONREAD, b'\0\0\0\0'))[0]
        except OSError:
            return
        if left == 0:
            return
        time.sleep(0.005)
for i in range(1, 4):
    os.write(1, b'out %d\n' % i)
    taken(1)
    os.write(2, b'err %d\n' % i)
    taken(2)
sys.exit(3)
)";

/// What kTurnsScript writes, in order, both outputs together.
inline constexpr char kTurnsOutput[] = "out 1\nerr 1\nout 2\nerr 2\nout 3\nerr 3\n";

}  // namespace testing_support
