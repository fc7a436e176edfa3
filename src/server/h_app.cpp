#include "server/h_app.h"

#include <chrono>
#include <thread>

#include "base/task.h"
#include "server/api.h"

namespace velmora::server {

HandlerResult appQuit(Server& s, http::ResponseWriter&, http::Request&) {
  // The Server lives for the whole process, so the task may hold it.
  Server* srv = &s;
  base::Go(
      [srv] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        srv->host()->Quit();
      },
      "app-quit");
  return okResult();
}

}  // namespace velmora::server
