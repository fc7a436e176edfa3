/*
 * Runs a local httplib server that plays an OpenAI-style API for tests. Static builders turn text,
 * parts or tool calls into complete Reply bodies, which a test queues or installs as the default.
 * An API handler records the request first, then checks the bearer key, and only then picks a
 * scripted or built-in answer. Scripts, key and request log are shared between test and server
 * threads under mu_, while the set of seen peers has its own lock in Impl. Routes are registered
 * before the listener thread starts, and the destructor joins that thread before members go away.
 */
#include "support/fake_provider.h"

#include <zlib.h>

#include <httplib.h>

#include <set>

namespace velmora::testing {

using Json = nlohmann::ordered_json;

namespace {

// Appends v most significant byte first, the order PNG needs for its integers: 2 becomes 00 00 00
// 02 on any host.
void put32(std::string& s, uint32_t v) {
  s += static_cast<char>((v >> 24) & 0xff);
  s += static_cast<char>((v >> 16) & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
  s += static_cast<char>(v & 0xff);
}

// The length field counts only data, but the CRC covers the four type bytes as well, so both are
// joined in td before the checksum is taken. type must have at least four characters.
void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  std::string td = std::string(type, 4) + data;
  png += td;
  put32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()))));
}

std::string makePNG() {
  // 2×2 RGB: red, green / blue, white.
  const unsigned char rows[2][7] = {{0, 255, 0, 0, 0, 255, 0}, {0, 0, 0, 255, 255, 255, 255}};
  // Each row is a filter byte (0, no filtering) followed by two 3-byte pixels, so raw holds 2 × 7
  // = 14 bytes.
  std::string raw(reinterpret_cast<const char*>(rows), sizeof rows);
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  // n goes in as the capacity of z and comes back as the compressed length. The resize below needs
  // that second value, or the IDAT chunk would carry trailing zero bytes.
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(n);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, 2);
  put32(ihdr, 2);
  // The explicit length 5 keeps the zero bytes; without it the string would end at the first NUL
  // and IHDR would be too short.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

// Standard base64 with padding, three bytes to four characters. The tail is padded by what is
// left: "M" gives "TQ==" and "Ma" gives "TWE=". Empty input gives an empty string.
std::string b64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts stop bytes of 0x80 and above from being sign-extended and spilling into
    // the other bits of v.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Wraps one message as the single choice of a completion. Json is the ordered variant, so keys are
// dumped in the order they are set here.
Json chatEnvelope(Json message, const std::string& finish) {
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = finish;
  Json j = Json::object();
  j["id"] = "chatcmpl-fake";
  j["object"] = "chat.completion";
  j["choices"] = Json::array({choice});
  return j;
}

}  // namespace

// mu guards only peers. It is separate from mu_, which guards the scripts and the request log.
struct FakeProvider::Impl {
  httplib::Server svr;
  std::mutex mu;
  std::set<std::pair<std::string, int>> peers;  // one entry per TCP connection (client port)
};

FakeProvider::Reply FakeProvider::ChatText(const std::string& text, const std::string& finish) {
  Json msg = Json::object({{"role", "assistant"}, {"content", text}});
  return Raw(200, chatEnvelope(msg, finish).dump());
}

FakeProvider::Reply FakeProvider::ChatTextWithUsage(const std::string& text, const Json& usage) {
  Json msg = Json::object({{"role", "assistant"}, {"content", text}});
  Json j = chatEnvelope(msg, "stop");
  j["usage"] = usage;
  return Raw(200, j.dump());
}

FakeProvider::Reply FakeProvider::ChatParts(const std::vector<std::string>& texts) {
  Json parts = Json::array();
  for (const auto& t : texts) parts.push_back(Json::object({{"type", "text"}, {"text", t}}));
  Json msg = Json::object({{"role", "assistant"}, {"content", parts}});
  return Raw(200, chatEnvelope(msg, "stop").dump());
}

// Ids count from 1 after the prefix, so two calls with "call_" get "call_1" and "call_2". The
// arguments stay a JSON string and are not parsed here, so a test can also pass malformed
// arguments.
FakeProvider::Reply FakeProvider::ChatToolCalls(const std::vector<std::pair<std::string, std::string>>& calls,
                                                const std::string& id_prefix) {
  Json tc = Json::array();
  int i = 0;
  for (const auto& [name, args] : calls) {
    tc.push_back(Json::object({{"id", id_prefix + std::to_string(++i)},
                               {"type", "function"},
                               {"function", Json::object({{"name", name}, {"arguments", args}})}}));
  }
  Json msg = Json::object({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", tc}});
  return Raw(200, chatEnvelope(msg, "tool_calls").dump());
}

// The error type is the same for every status, so a caller can tell such replies apart only by
// status and message.
FakeProvider::Reply FakeProvider::Error(int status, const std::string& message) {
  Json e = Json::object({{"error", Json::object({{"message", message}, {"type", "invalid_request_error"}})}});
  return Raw(status, e.dump());
}

FakeProvider::Reply FakeProvider::Raw(int status, const std::string& body, const std::string& content_type) {
  Reply r;
  r.status = status;
  r.body = body;
  r.content_type = content_type;
  return r;
}

// Built once on first use; initialisation of a function-local static is thread-safe, so server
// threads may call this at the same time.
std::string FakeProvider::PNG() {
  static const std::string png = makePNG();
  return png;
}

FakeProvider::FakeProvider() : impl_(std::make_unique<Impl>()) {
  // Set without mu_ because no server thread exists yet.
  default_chat_ = ChatText("pong");
  models_ = {"fake-text-1", "fake-vision-1", "fake-image-1"};
  auto& svr = impl_->svr;
  // A low limit would make the server close a reused connection after a few requests, and
  // Connections() would then rise although the client did reuse it.
  svr.set_keep_alive_max_count(100000);
  svr.set_tcp_nodelay(true);  // answers go out in two writes; without it Nagle adds ~40 ms
  // Short idle life: stop() waits for idle keep-alive connections to time out.
  svr.set_keep_alive_timeout(1);

  // Converts the httplib request to a Request and counts its connection on the way. emplace
  // reports true only for an address and port pair not seen before, so ten requests over one
  // kept-alive connection add 1.
  auto requestOf = [this](const httplib::Request& req) {
    {
      std::lock_guard<std::mutex> l(impl_->mu);
      if (impl_->peers.emplace(req.remote_addr, req.remote_port).second) connections_.fetch_add(1);
    }
    Request r;
    r.method = req.method;
    r.path = req.path;
    r.authorization = req.get_header_value("Authorization");
    r.content_type = req.get_header_value("Content-Type");
    r.body = req.body;
    if (r.content_type.find("json") != std::string::npos) {
      // With exceptions turned off, a broken body yields a discarded value. It is turned into null
      // so that handlers can simply test is_object().
      r.json = Json::parse(req.body, nullptr, false);
      if (r.json.is_discarded()) r.json = nullptr;
    }
    for (const auto& [name, f] : req.files) {
      // A multipart part with a filename counts as an upload and only its field name is listed; a
      // part without one is a plain field, and a repeated name keeps the last value.
      if (!f.filename.empty()) r.files.push_back(name);
      else r.fields[name] = f.content;
    }
    return r;
  };
  auto send = [](httplib::Response& res, const Reply& r) {
    // The delay blocks this server thread, so callers release mu_ before sending; otherwise one
    // slow reply would hold up the other requests and the test's own calls.
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    res.status = r.status;
    res.set_content(r.body, r.content_type.c_str());
  };
  // On false the 401 is already written to res and the handler must return at once. The key is
  // copied under the lock, so RequireKey may change it while the server runs.
  auto authorized = [this](const httplib::Request& req, httplib::Response& res) {
    std::string key;
    {
      std::lock_guard<std::mutex> l(mu_);
      key = key_;
    }
    if (key.empty() || req.get_header_value("Authorization") == "Bearer " + key) return true;
    res.status = 401;
    res.set_content(R"({"error":{"message":"Incorrect API key provided"}})", "application/json");
    return false;
  };

  // The handlers outlive the constructor, so [=] copies the local helper lambdas into them.
  // record() takes mu_ itself, and the mutex is not recursive, so it has to run before the lock
  // below.
  svr.Get("/v1/models", [=, this](const httplib::Request& req, httplib::Response& res) {
    record(requestOf(req));
    if (!authorized(req, res)) return;
    std::lock_guard<std::mutex> l(mu_);
    if (models_reply_) {
      res.status = models_reply_->status;
      res.set_content(models_reply_->body, models_reply_->content_type.c_str());
      return;
    }
    Json data = Json::array();
    for (const auto& id : models_) data.push_back(Json::object({{"id", id}, {"object", "model"}}));
    res.set_content(Json::object({{"object", "list"}, {"data", data}}).dump(), "application/json");
  });

  // Checks run from general to specific: key, JSON body, rejected fields, then the script. A
  // request refused by an earlier check is recorded but takes nothing from the queue, so the next
  // queued reply still waits for the retry.
  svr.Post("/v1/chat/completions", [=, this](const httplib::Request& req, httplib::Response& res) {
    Request r = requestOf(req);
    record(r);
    if (!authorized(req, res)) return;
    if (!r.json.is_object()) {
      send(res, Error(400, "body is not JSON"));
      return;
    }
    // The presence of the key is enough; even a null response_format is refused.
    if (reject_response_format_ && r.json.contains("response_format")) {
      send(res, Error(400, "response_format is not supported by this model"));
      return;
    }
    if (reject_cache_key_ && r.json.contains("prompt_cache_key")) {
      send(res, Error(400, "Unrecognized request argument supplied: prompt_cache_key"));
      return;
    }
    if (reject_tools_ && r.json.contains("tools")) {
      send(res, Error(422, "tools are not supported"));
      return;
    }
    Reply rep;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Looking at the front and popping it happen under one lock, so two parallel requests cannot
      // get the same queued reply.
      if (!chat_.empty()) {
        rep = chat_.front();
        chat_.pop_front();
      } else {
        rep = default_chat_;
      }
    }
    send(res, rep);
  });

  // Serves both image routes, which therefore draw from one queue in order of arrival. A scripted
  // reply wins over the image mode.
  auto imageHandler = [=, this](const httplib::Request& req, httplib::Response& res) {
    record(requestOf(req));
    if (!authorized(req, res)) return;
    std::string mode;
    std::unique_ptr<Reply> scripted;
    {
      std::lock_guard<std::mutex> l(mu_);
      mode = image_mode_;
      if (!images_.empty()) {
        scripted = std::make_unique<Reply>(images_.front());
        images_.pop_front();
      }
    }
    if (scripted) {
      send(res, *scripted);
      return;
    }
    Json item = Json::object();
    // Any mode other than "url" gives base64. port_ is read when the request arrives, by which
    // time it has been set.
    if (mode == "url") item["url"] = "http://127.0.0.1:" + std::to_string(port_) + "/files/out.png";
    else item["b64_json"] = b64(PNG());
    res.set_content(Json::object({{"created", 1}, {"data", Json::array({item})}}).dump(), "application/json");
  };
  svr.Post("/v1/images/generations", imageHandler);
  svr.Post("/v1/images/edits", imageHandler);
  svr.Get("/files/out.png", [=, this](const httplib::Request& req, httplib::Response& res) {
    record(requestOf(req));
    res.set_content(PNG(), "image/png");
  });
  svr.Get("/files/not-an-image", [=, this](const httplib::Request& req, httplib::Response& res) {
    record(requestOf(req));
    res.set_content("<html>hello</html>", "text/html");
  });

  // Binding before the thread starts fixes port_ first, so handlers and BaseURL() see the final
  // port. The wait below keeps the constructor from returning before the server is running.
  port_ = svr.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { impl_->svr.listen_after_bind(); });
  while (!impl_->svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The handlers use this object's members, so the thread must be joined before any of them is
// destroyed.
FakeProvider::~FakeProvider() {
  impl_->svr.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeProvider::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void FakeProvider::QueueChat(Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  chat_.push_back(std::move(r));
}

void FakeProvider::SetDefaultChat(Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  default_chat_ = std::move(r);
}

void FakeProvider::SetModels(std::vector<std::string> ids) {
  std::lock_guard<std::mutex> l(mu_);
  models_ = std::move(ids);
}

// Stays in force for all later model requests, and SetModels does not undo it.
void FakeProvider::SetModelsReply(Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  models_reply_ = std::make_unique<Reply>(std::move(r));
}

void FakeProvider::QueueImage(Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  images_.push_back(std::move(r));
}

// Takes mu_, so callers must not hold it.
void FakeProvider::record(Request r) {
  std::lock_guard<std::mutex> l(mu_);
  requests_.push_back(std::move(r));
}

// Returns a copy, which stays valid while the server goes on recording.
std::vector<FakeProvider::Request> FakeProvider::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

// Matches the end of the path: "/edits" finds "/v1/images/edits". The size check comes first
// because the subtraction would wrap for a path shorter than the suffix. An empty suffix matches
// every request.
std::vector<FakeProvider::Request> FakeProvider::RequestsTo(const std::string& suffix) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(r);
  }
  return out;
}

// Clears the log only; the connection count keeps running.
void FakeProvider::ClearRequests() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

}  // namespace velmora::testing
