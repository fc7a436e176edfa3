// The telemetry scrubber: whatever text surrounds it, a planted secret of the process never
// survives in a scrubbed message or stack. Input: the secret (NUL-ended; letters, digits, "-"
// and "_", 8 bytes or more), then the text, in which "@@" marks where the secret is put.
#include "base/strings.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "telemetry/scrub.h"

namespace velmora::fuzz {

namespace {
std::string g_secret;
}  // namespace

int FuzzScrub(const uint8_t* data, size_t size) {
  static bool once = [] {
    telemetry::SetProcessSecrets([] { return std::vector<std::string>{g_secret}; });
    return true;
  }();
  (void)once;
  Input in(data, size);
  std::string secret;
  for (char c : in.Text(64)) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') secret.push_back(c);
  }
  std::string_view rest = in.Rest();
  if (secret.size() < 8) secret = "Zq8vK2mP" + secret;
  // The scrubber's own markers may contain a short secret ("REDACTED"); those are not leaks.
  for (std::string_view mark : {"<REDACTED>", "<DATA_ROOT>", "<USER>", "<EMAIL>", "<PHONE>"}) {
    if (mark.find(secret) != std::string_view::npos) return 0;
  }
  g_secret = secret;
  std::string text = base::ReplaceAll(rest, "@@", secret);
  if (text.find(secret) == std::string::npos) text += " " + secret;

  std::string clean = telemetry::SanitizeErrorText(text);
  FUZZ_CHECK(clean.find(secret) == std::string::npos, "secret survived: " + clean.substr(0, 600));
  std::string stack = telemetry::SanitizeStack(text, {"velmora", "/src/velmora"});
  FUZZ_CHECK(stack.find(secret) == std::string::npos, "secret survived in a stack: " + stack);
  (void)telemetry::NormalizeRoute("get", rest);
  FUZZ_CHECK(telemetry::SanitizeDomain(rest).size() <= 80, "domain too long");
  return 0;
}

}  // namespace velmora::fuzz
