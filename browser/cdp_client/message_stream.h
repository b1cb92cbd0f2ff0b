// A message-oriented, bidirectional stream: what a DevTools connection runs
// over. The WebSocket implements it; a Dialer given to NewHolder may return
// any other implementation (tests drive a Connection through one without
// sockets).
#pragma once

#include <memory>
#include <string>

#include "core/error/error.h"

namespace cdpclient {

class MessageStream {
 public:
  MessageStream() = default;
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;
  virtual ~MessageStream() = default;

  // Blocks until one whole text message has arrived and returns it. Fails
  // when the peer closed the stream, on a read failure, or after close().
  // Called from one thread at a time (the connection's reader).
  virtual core::Result<std::string> readMessage() = 0;

  // Sends `message` whole. Takes the buffer so that an implementation may
  // transform it in place (masking) instead of copying it. Fails without
  // sending anything when the message is refused (too large); such a refusal
  // leaves the stream usable. Called from one thread at a time.
  virtual core::Error writeMessage(std::string message) = 0;

  // What writeMessageIfReady did with a message.
  enum class WriteNow {
    kWritten,  // all of it is on its way
    kNotNow,   // nothing was sent, and the message is as it was
    kStarted,  // its start was sent; finishWrite sends the rest
  };
  // Sends `message` as writeMessage does, as far as that needs no wait for
  // the peer: never blocks. Once it has returned kStarted, the rest of the
  // message goes out before anything else written. Fails as writeMessage
  // does. Called from one thread at a time, as writeMessage; by default the
  // stream takes nothing this way.
  virtual core::Result<WriteNow> writeMessageIfReady(std::string& message) {
    (void)message;
    return WriteNow::kNotNow;
  }
  // Sends what is left of a message that writeMessageIfReady started,
  // blocking as writeMessage does; nothing when none is left. Fails with
  // the stream's write error.
  virtual core::Error finishWrite() { return core::Error(); }

  // Ends the stream at once, without a closing exchange: blocked and later
  // reads and writes fail. Safe from any thread, any number of times,
  // concurrently with readMessage and writeMessage.
  virtual void close() = 0;
};

}  // namespace cdpclient
