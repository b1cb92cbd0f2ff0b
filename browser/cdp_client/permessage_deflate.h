// The two halves of per-message compression on a WebSocket. Messages sent
// are compressed whole and independently (the client never keeps context
// between messages); messages received are inflated with a window kept or
// reset per message as the server announced.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace cdpclient {

// Compresses whole messages with a literal code made for base64 text, or,
// when that does not shrink them, with deflate's level 1. Not safe for
// concurrent use; one per stream, used under the stream's write lock.
class MessageDeflater {
 public:
  MessageDeflater();
  ~MessageDeflater();
  MessageDeflater(const MessageDeflater&) = delete;
  MessageDeflater& operator=(const MessageDeflater&) = delete;

  // Replaces `out` with the compressed form of `in`, ready to be a frame
  // payload: raw deflate ended by a sync flush whose 00 00 ff ff tail is
  // removed, never a final block. `out` keeps its capacity between calls.
  core::Error compress(std::string_view in, std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Inflates received compressed messages. Not safe for concurrent use.
class MessageInflater {
 public:
  // `resetEachMessage`: the peer compresses every message on its own
  // (server_no_context_takeover), so the window starts empty each time.
  explicit MessageInflater(bool resetEachMessage);
  ~MessageInflater();
  MessageInflater(const MessageInflater&) = delete;
  MessageInflater& operator=(const MessageInflater&) = delete;

  // Inflates one whole message payload (its fragments already joined) and
  // appends the result to `out`. Fails, with `out` as it was, when the
  // data is corrupt or when it would inflate to more than `limit` bytes;
  // `out` never grows much beyond what the message really inflates to,
  // and never by more than `limit` + 1 bytes.
  core::Error inflate(std::string_view payload, std::string& out, std::size_t limit);

  // The error of an inflation over its limit (compare with Error::is).
  static const core::Error& OverLimit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cdpclient
