// Error reports: the record, the fingerprint that groups equal errors, and the gate that keeps
// repeats and floods of them from leaving the machine.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "base/timeutil.h"

namespace velmora::telemetry {

// One failure seen by the back end, the front end or the crash log. The same fields as the
// server's hook record, so wiring it is a field copy.
struct ErrorReport {
  std::string Category;  // default "runtime_error"
  std::string Severity;  // "warn", "error" or "critical" after NormalizeSeverity
  std::string Source;    // "backend" (default), "frontend" or "crash"
  std::string Route;     // as from NormalizeRoute
  std::string Location;  // a place in the code or the view
  std::string Domain;    // the remote host involved, as from SanitizeDomain
  int Status = 0;        // HTTP status; 0 when none
  std::string Message;
  std::string Stack;
};

// 12 lower-case hex digits grouping equal errors: category, source, route, location, domain and
// the scrubbed message with paths, hex addresses, UUIDs and long numbers masked. Severity, status
// and stack do not take part.
std::string ErrorFingerprint(const ErrorReport& r);

// Repeat suppression and hourly caps, per process. Thread-safe; its lock is never held while
// anything else is called.
class ErrorGate {
 public:
  struct Verdict {
    bool send = false;
    int count = 0;  // this report and the repeats suppressed since the last one sent
  };

  // Whether a report with this fingerprint and (normalised) severity may go out now: not when the
  // same fingerprint went out less than 10 minutes ago (the repeat is counted), nor when the
  // severity already sent its hourly cap (warn 10, critical 20, others 15).
  Verdict Admit(const std::string& fingerprint, const std::string& severity, base::SysTime now);

 private:
  struct Seen {
    base::SysTime lastSent;
    int suppressed = 0;
  };
  std::mutex mu_;
  std::map<std::string, Seen> seen_;
  std::map<std::string, std::deque<base::SysTime>> tierTimes_;
};

}  // namespace velmora::telemetry
