// The words users get for a failed transfer: one classification of the transport's errors and
// one text per kind, shared by the web service's calls, the request wrapper and every market,
// install and download that shows or stores a failure.
#include <curl/curl.h>

#include <cerrno>
#include <string>

#include "base/strings.h"
#include "netutil/http.h"

namespace velmora::netutil {

using base::Error;
using base::ErrorKind;

NetFailure ClassifyNetFailure(const Error& err) {
  if (err.Is(ErrorKind::kCancelled)) return NetFailure::kNone;
  if (const auto* note = err.As<NetFailureNote>()) return note->kind;
  // Only what an outgoing request's transport reported is the network's fault: a cut upload,
  // a file or a local tool that says "EOF" or times out is not, whatever its words.
  const auto* te = err.As<TransportError>();
  if (!te || te->refused_address) return NetFailure::kNone;
  if (te->unreachable) {
    if (te->curl_code == 0 || te->curl_code == CURLE_COULDNT_RESOLVE_HOST) return NetFailure::kNameNotFound;
    if (te->curl_code == CURLE_COULDNT_RESOLVE_PROXY) return NetFailure::kProxyNotFound;
    if (te->curl_code == CURLE_OPERATION_TIMEDOUT) return NetFailure::kTimeout;
    if (te->os_errno == ENETUNREACH || te->os_errno == ENETDOWN || te->os_errno == EHOSTUNREACH) {
      return NetFailure::kOffline;
    }
    return NetFailure::kCannotConnect;
  }
  if (IsTransientReset(err)) return NetFailure::kReset;
  if (err.Is(ErrorKind::kDeadlineExceeded)) return NetFailure::kTimeout;
  return NetFailure::kNone;
}

NetFailure ClassifyNetFailureText(std::string_view text) {
  const std::string lower = base::AsciiLower(text);
  auto has = [&](const char* p) { return lower.find(p) != std::string::npos; };
  if (has("could not resolve proxy")) return NetFailure::kProxyNotFound;
  if (has("could not resolve host") || has("name or service not known") || has("temporary failure in name resolution")) {
    return NetFailure::kNameNotFound;
  }
  if (has("network is unreachable") || has("no route to host")) return NetFailure::kOffline;
  if (has("connection refused") || has("failed to connect") || has("couldn't connect")) return NetFailure::kCannotConnect;
  if (has("timed out")) return NetFailure::kTimeout;
  if (has("connection reset") || has("recv failure") || has("unexpected eof")) return NetFailure::kReset;
  return NetFailure::kNone;
}

std::string NetFailureAdvice(NetFailure kind, std::string_view peer) {
  const std::string who(peer.empty() ? std::string_view("服务器") : peer);
  switch (kind) {
    case NetFailure::kNone: return {};
    case NetFailure::kNameNotFound: return "找不到服务器地址，请检查网络连接、地址是否填写正确，或代理设置";
    case NetFailure::kProxyNotFound: return "找不到代理服务器，请检查代理设置";
    case NetFailure::kOffline: return "网络不可用，请检查网络连接后重试";
    case NetFailure::kCannotConnect: return "无法连接到服务器，请确认服务已启动、地址和端口正确，或检查网络与代理设置";
    case NetFailure::kReset:
      return "连接" + who +
             "时被远端或运营商链路重置（常见于宽带 IPv6 波动或代理未生效），已自动重试仍失败；如正在使用代理请确认已开启系统代理或 "
             "TUN 模式，也可切换网络后重试";
    case NetFailure::kTimeout: return "连接" + who + "超时，请检查当前网络或代理设置后重试";
  }
  return {};
}

namespace {

// The message of the error in the chain that the transport made (the one that carries its
// payload, else the innermost): "Get \"https://…\": …", which names the address.
std::string transportText(const Error& err) {
  const Error* last = &err;
  for (const Error* e = &err; e; e = e->cause()) {
    last = e;
    const bool carries = e->As<TransportError>() || e->As<NetFailureNote>();
    const bool below = e->cause() && (e->cause()->As<TransportError>() || e->cause()->As<NetFailureNote>());
    if (carries && !below) return e->message();
  }
  return last->message();
}

}  // namespace

std::optional<FailureWords> DescribeNetFailure(const Error& err, std::string_view peer) {
  std::string advice = NetFailureAdvice(ClassifyNetFailure(err), peer);
  if (advice.empty()) return std::nullopt;
  FailureWords out;
  out.detail = transportText(err);
  // What failed is what the callers put before the transport's text ("下载插件失败：").
  const std::string& whole = err.message();
  std::string what;
  if (std::string_view rest = base::TrimSuffix(whole, out.detail); rest.size() < whole.size()) what = rest;
  out.message = what + advice;
  return out;
}

std::string FriendlyNetworkError(const Error& err) {
  NetFailure kind = ClassifyNetFailure(err);
  // The web service's calls also word their own failures by the error's words.
  if (kind == NetFailure::kNone && IsTransientReset(err)) kind = NetFailure::kReset;
  if (kind == NetFailure::kNone && err.Is(ErrorKind::kDeadlineExceeded)) kind = NetFailure::kTimeout;
  return NetFailureAdvice(kind, "官网");
}

std::string UserErrorText(const Error& err) {
  auto words = DescribeNetFailure(err);
  if (!words) return err.message();
  return words->message + std::string(kDetailSeparator) + words->detail;
}

std::string UserErrorWords(const Error& err) {
  auto words = DescribeNetFailure(err);
  return words ? words->message : err.message();
}

base::Error AttemptsFailed(std::string_view what, const std::vector<Error>& attempts) {
  if (attempts.empty()) return Error(std::string(what));
  const Error& last = attempts.back();
  auto words = DescribeNetFailure(last);
  std::string message(what);
  message += words ? words->message : last.message();
  std::string detail;
  for (const auto& a : attempts) {
    auto w = DescribeNetFailure(a);
    if (!detail.empty()) detail += "；";
    detail += w ? w->detail : a.message();
  }
  // A single attempt that was no transport failure has nothing more to say than its message.
  if (!words && attempts.size() == 1) return Error(message, last.kind());
  return Error(message + std::string(kDetailSeparator) + detail, last.kind());
}

}  // namespace velmora::netutil
