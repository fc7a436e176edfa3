// The event stream hub: any task sends typed events; every open GET /api/events stream receives
// them. Sending never blocks and never fails: each subscriber has room for 64 encoded events and
// a subscriber that does not keep up loses the overflow, never slowing the sender. Each open stream
// holds a worker, so their number is capped: one more is answered 503.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/json.h"
#include "http/http.h"

namespace velmora::server {

class Hub {
 public:
  static constexpr size_t kQueueSize = 64;

  // One subscriber's queue of encoded envelopes.
  class Subscriber {
   public:
    // Non-blocking; false when the queue is full (the event is lost for this subscriber).
    bool Offer(std::shared_ptr<const std::string> ev);
    // Waits up to d for an event, or until ctx ends.
    std::shared_ptr<const std::string> Next(const base::Context& ctx, base::Duration d);
    size_t Pending() const;

   private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<const std::string>> q_;
    bool waiting_ = false;  // the reader sleeps in Next: an offer must wake it
  };

  // Encodes {"data": data, "type": type} once and offers it to every subscriber. A value that
  // cannot be encoded is dropped silently.
  void send(const std::string& type, const base::Json& data);
  // The GET /api/events handler: ": hello", then one "data: …" frame per event and ": ping"
  // every 25 seconds, until the request ends.
  void serve(http::ResponseWriter& w, http::Request& r);

  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& s);
  size_t subscribers() const;

  // The ping interval (tests shorten it).
  base::Duration ping_interval = std::chrono::seconds(25);
  // Open streams at once (tests lower it).
  size_t max_streams = 256;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Subscriber>> subs_;
  // Streams accepted by serve and not yet ended, counted from the handler on (a stream subscribes
  // only once its headers are out).
  size_t open_ = 0;
};

}  // namespace velmora::server
