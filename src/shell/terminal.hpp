// The login program on a pseudo-terminal of its own. The controlling (master) side is a
// descriptor of the one I/O loop: reads and writes are asynchronous and run there, so that a
// session costs no thread. The login process is started and reaped by the one process runner.
//
// The device keeps a descriptor of the terminal's other (slave) side open for the terminal's
// whole life, never handed to a child and never its controlling terminal. A login program may
// hang the terminal up (vhangup) and close it before it opens it again for the user's shell;
// while no process has the slave side open, reading the controlling side fails (EIO). The
// device's own descriptor is hung up too, but still holds the terminal open, so reading never
// fails while the login lives. The end of the session is seen from the end of the login
// process, through the process runner's reaper, not from a failing read.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/io_loop.hpp"

namespace agent::shell {

inline constexpr int kInitialColumns = 128;
inline constexpr int kInitialRows = 40;
// Most bytes one read of the terminal's output takes.
inline constexpr size_t kReadSize = 4096;
// Most bytes of terminal output in one message to the service: a read is sent as consecutive
// messages of at most this size (one read, one wake of the loop, for up to 16 messages).
inline constexpr size_t kMessageSize = 256;

class Terminal {
 public:
  // Starts `login` on a new pseudo-terminal of 128 columns and 40 rows, in a session of its own
  // with the terminal as its controlling terminal, standard input, output and error. Its
  // arguments are "-p" (keep the environment) and "-h" "support" (the remote host it records);
  // its environment is only "TERM=xterm".
  static Result<std::unique_ptr<Terminal>> Open(platform::IoLoop& loop, const std::string& login);
  // Closes.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Kills the login process's group if it still runs, then closes the controlling side (which
  // hangs the terminal up) and returns that result; once closed, "invalid argument".
  Result<void> Close();
  // Sets the window size (pixel sizes 0).
  Result<void> SetSize(int columns, int rows);
  // Blocks until the login process has ended; its end as an error ("exit status 1", "signal:
  // killed"), none for exit status 0.
  Result<void> Wait();
  pid_t Pid() const;

  // On the loop only. Reads what the terminal has written, at most kReadSize bytes; `done` gets
  // them (never empty) or the error that ends reading. Reading waits for output while the login
  // process runs; once it has ended, reading gives what the terminal still holds and then ends
  // with "EOF", also when another process still has the terminal open. One read at a time.
  void AsyncRead(std::function<void(Result<std::string_view>)> done);
  // On the loop only. Writes all of `data` as input to the terminal. One write at a time.
  void AsyncWrite(std::string data, std::function<void(Result<void>)> done);

 private:
  struct State;
  Terminal(platform::IoLoop& loop, std::shared_ptr<State> state);

  platform::IoLoop& loop_;
  std::shared_ptr<State> state_;  // shared with the operations in flight
};

}  // namespace agent::shell
