#include "TokenPool.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sys/ioctl.h>
#include <sys/stat.h>
#endif

namespace Quendix {
namespace Tool {

namespace {

[[noreturn]] void Fail(const std::string& what) {
#if defined(_WIN32)
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
#else
  throw std::system_error(errno, std::generic_category(), what);
#endif
}

}  // namespace

#if defined(_WIN32)

TokenPool::TokenPool(Style /*style*/, unsigned int tokens) : m_tokens(tokens) {
  // Windows clients know only the named semaphore; it cannot be empty at
  // its largest, so a pool of no tokens still has room for one, never
  // released.
  m_auth = "quendix_jobserver_" + std::to_string(GetCurrentProcessId());
  const LONG most = tokens == 0 ? 1 : static_cast<LONG>(tokens);
  m_semaphore = CreateSemaphoreA(nullptr, static_cast<LONG>(tokens), most, m_auth.c_str());
  if (m_semaphore == nullptr) {
    Fail("CreateSemaphore " + m_auth);
  }
}

TokenPool::~TokenPool() { CloseHandle(m_semaphore); }

std::vector<int> TokenPool::Inherited() const { return {}; }

unsigned int TokenPool::Count() {
  unsigned int count = 0;
  while (count < m_tokens && WaitForSingleObject(m_semaphore, 0) == WAIT_OBJECT_0) {
    ++count;
  }
  return count;
}

#else

TokenPool::TokenPool(Style style, unsigned int tokens) : m_tokens(tokens), m_style(style) {
  if (style == Style::kPipe) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      Fail("pipe2");
    }
    m_read = ends[0];
    m_write = ends[1];
    m_auth = std::to_string(m_read) + "," + std::to_string(m_write);
  } else {
    const char* temporary = std::getenv("TMPDIR");
    std::string folder =
        std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") + "/quendix-jobserver-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
      Fail("mkdtemp " + folder);
    }
    m_folder = folder;
    const std::string path = folder + "/fifo";
    if (mkfifo(path.c_str(), 0600) != 0) {
      const int error = errno;
      rmdir(m_folder.c_str());
      errno = error;
      Fail("mkfifo " + path);
    }
    // Held open both ways, so that a client's open never blocks and the
    // pool never reads an end of file between clients.
    m_read = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (m_read < 0) {
      const int error = errno;
      unlink(path.c_str());
      rmdir(m_folder.c_str());
      errno = error;
      Fail("open " + path);
    }
    m_write = m_read;
    m_auth = "fifo:" + path;
  }
  // make's own token; a client writes back whatever byte it read.
  const std::string bytes(tokens, '+');
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t got = write(m_write, bytes.data() + written, bytes.size() - written);
    if (got < 0 && errno != EINTR) {
      Fail("writing the job tokens");
    }
    written += got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

TokenPool::~TokenPool() {
  if (m_write >= 0 && m_write != m_read) {
    close(m_write);
  }
  if (m_read >= 0) {
    close(m_read);
  }
  if (!m_folder.empty()) {
    unlink((m_folder + "/fifo").c_str());
    rmdir(m_folder.c_str());
  }
}

std::vector<int> TokenPool::Inherited() const {
  return m_style == Style::kPipe ? std::vector<int>{m_read, m_write} : std::vector<int>{};
}

unsigned int TokenPool::Count() {
  // The read side stays blocking, as clients expect of it: only the bytes
  // that the pipe says it holds are read.
  unsigned int count = 0;
  while (true) {
    int available = 0;
    if (ioctl(m_read, FIONREAD, &available) != 0 || available <= 0) {
      return count;
    }
    char bytes[4096];
    const ssize_t got =
        read(m_read, bytes,
             static_cast<std::size_t>(available) < sizeof(bytes) ? static_cast<std::size_t>(available) : sizeof(bytes));
    if (got <= 0) {
      return count;
    }
    count += static_cast<unsigned int>(got);
  }
}

#endif

}  // namespace Tool
}  // namespace Quendix
