// TokenPool is the job-slot pool that `quendix jobserver` serves to a build
// by the GNU make jobserver protocol: one byte per slot beyond the implicit
// one that every client holds, so k units give k - 1 tokens. Clients take a
// byte to start a job and write the same byte back when it ends.
//
// Styles: a pipe whose two descriptors the build inherits ("R,W", what
// make 4.3 speaks), a named FIFO in a private folder ("fifo:PATH", make 4.4
// and ninja 1.13), and on Windows a named semaphore. Count() at the end
// says how many tokens came back; a client killed while holding tokens
// takes them with it, which is why the ledger's grant, not the pool, is
// what the machine counts.
//
// Lifetime: made for one build; the destructor removes the FIFO and its
// folder and closes what it opened. Not thread-safe.
#ifndef QUENDIX_TOOLS_QUENDIX_TOKENPOOL_H
#define QUENDIX_TOOLS_QUENDIX_TOKENPOOL_H

#include <string>
#include <vector>

namespace Quendix {
namespace Tool {

class TokenPool {
 public:
  enum class Style { kPipe, kFifo };

  // A pool of `tokens` tokens. Throws std::system_error when it cannot be
  // made.
  TokenPool(Style style, unsigned int tokens);
  TokenPool(const TokenPool&) = delete;
  TokenPool& operator=(const TokenPool&) = delete;
  ~TokenPool();

  // The tokens that the pool was made with.
  unsigned int Tokens() const { return m_tokens; }
  // What --jobserver-auth= names for clients.
  const std::string& Auth() const { return m_auth; }
  // The descriptors that the build must inherit (the pipe style's two).
  std::vector<int> Inherited() const;
  // The tokens in the pool now: once the build ended, those that came back.
  // Reads them out of the pool.
  unsigned int Count();

 private:
  std::string m_auth;
  unsigned int m_tokens;
#if defined(_WIN32)
  void* m_semaphore = nullptr;
#else
  Style m_style;
  int m_read = -1;
  int m_write = -1;
  std::string m_folder;  // the FIFO's private folder
#endif
};

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_TOKENPOOL_H
