// A neighbour's lock on one byte of a ledger file, taken through `fd` as
// another process would hold it (an open file description lock, so that it
// conflicts with this process's own ledger). Linux only.
#ifndef QUENDIX_TESTS_LEDGER_NEIGHBOURLOCK_H
#define QUENDIX_TESTS_LEDGER_NEIGHBOURLOCK_H

#include <fcntl.h>

#include <sys/types.h>

namespace test_support {

// Takes a `type` lock (F_RDLCK or F_WRLCK) on byte `byte`, without waiting;
// false if it is held elsewhere. It goes with the last close of `fd`.
inline bool LockLedgerByte(int fd, short type, off_t byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace test_support

#endif  // QUENDIX_TESTS_LEDGER_NEIGHBOURLOCK_H
