/*
 * Encodes each event once and hands the shared text to a bounded queue per subscriber, which that
 * subscriber's event stream drains. send calls Offer on the sending thread; the function given to
 * Stream subscribes, then loops on Next and writes frames. The hub's mutex guards the subscriber
 * set and the stream count, and is taken before a subscriber's own mutex, never after it.
 */
#include "server/events.h"

#include <algorithm>
#include <cmath>

namespace velmora::server {

using base::Json;

// A full queue refuses the event at once, so a slow reader never holds up the sender. Skipping the
// notify when nobody waits loses nothing: Next checks the queue under the same lock before it
// sleeps.
bool Hub::Subscriber::Offer(std::shared_ptr<const std::string> ev) {
  bool wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (q_.size() >= kQueueSize) return false;
    q_.push_back(std::move(ev));
    wake = waiting_;
  }
  if (wake) cv_.notify_one();
  return true;
}

// The queue is looked at first, so a waiting event is returned even when the context is done or d
// is zero. Null means the time ran out or the context ended.
std::shared_ptr<const std::string> Hub::Subscriber::Next(const base::Context& ctx, base::Duration d) {
  auto until = base::Clock::now() + d;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (!q_.empty()) {
      auto ev = std::move(q_.front());
      q_.pop_front();
      return ev;
    }
    auto now = base::Clock::now();
    if (ctx.Done() || now >= until) return nullptr;
    // The context has no wake-up of its own: look at it a few times a second.
    waiting_ = true;
    // With 15 s left this sleeps at most 100 ms, with 40 ms left at most 40 ms; the loop then
    // checks everything again, which also covers spurious wake-ups.
    cv_.wait_for(l, std::min<base::Duration>(until - now, std::chrono::milliseconds(100)));
    waiting_ = false;
  }
}

size_t Hub::Subscriber::Pending() const {
  std::lock_guard<std::mutex> l(mu_);
  return q_.size();
}

namespace {

// NaN and infinities have no JSON form: such an event cannot be encoded.
bool encodable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: return std::isfinite(v.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& e : v) {
        if (!encodable(e)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

void Hub::send(const std::string& type, const base::Json& data) {
  std::shared_ptr<const std::string> ev;
  if (!encodable(data)) return;
  try {
    Json env = Json::object();
    env["data"] = data;
    env["type"] = type;
    ev = std::make_shared<const std::string>(base::Marshal(env));
  } catch (...) {
    return;  // not encodable: dropped
  }
  std::lock_guard<std::mutex> l(mu_);
  // Offering under the hub's lock gives all subscribers the events in the same order.
  for (const auto& s : subs_) s->Offer(ev);
}

std::shared_ptr<Hub::Subscriber> Hub::subscribe() {
  auto s = std::make_shared<Subscriber>();
  std::lock_guard<std::mutex> l(mu_);
  subs_.insert(s);
  return s;
}

void Hub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard<std::mutex> l(mu_);
  subs_.erase(s);
}

size_t Hub::subscribers() const {
  std::lock_guard<std::mutex> l(mu_);
  return subs_.size();
}

void Hub::serve(http::ResponseWriter& w, http::Request& r) {
  (void)r;
  if (!w.CanStream()) {
    http::Error(w, "streaming unsupported", 500);
    return;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    if (open_ >= max_streams) {
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.Header().Set("Cache-Control", "no-store");
      w.WriteHeader(503);
      w.Write(base::Marshal(Json{{"error", "打开的事件流过多，请关闭一些页面后重试"}, {"code", "too_many_streams"}}) +
              "\n");
      return;
    }
    // Counted before the stream starts, so streams still waiting to run also count towards
    // max_streams.
    ++open_;
  }
  // The slot is given back when the stream function goes, whether or not it ever ran.
  struct Slot {
    Hub* hub;
    ~Slot() {
      std::lock_guard<std::mutex> l(hub->mu_);
      --hub->open_;
    }
  };
  // Shared, so that copies of the stream function give the slot back once, when the last of them
  // goes.
  std::shared_ptr<Slot> slot(new Slot{this});
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Connection", "keep-alive");
  base::Duration ping = ping_interval;
  w.Stream([this, ping, slot](http::StreamSink& sink) {
    // Subscribing before the greeting means that events sent after a client sees it are already
    // being queued.
    auto sub = subscribe();
    struct Leave {
      Hub* hub;
      std::shared_ptr<Subscriber> sub;
      ~Leave() { hub->unsubscribe(sub); }
    } leave{this, sub};
    sink.Write(": hello\n\n");
    auto next_ping = base::Clock::now() + ping;
    const base::Context& ctx = sink.Context();
    while (!ctx.Done()) {
      auto now = base::Clock::now();
      // Tested before each event, so a steady flow of events cannot hold back the ping.
      if (now >= next_ping) {
        sink.Write(": ping\n\n");
        next_ping = now + ping;
        continue;
      }
      auto ev = sub->Next(ctx, next_ping - now);
      if (!ev) continue;
      std::string frame;
      // The 8 extra bytes are the 6 of "data: " and the 2 closing newlines.
      frame.reserve(ev->size() + 8);
      frame.append("data: ").append(*ev).append("\n\n");
      sink.Write(frame);
    }
  });
}

}  // namespace velmora::server
