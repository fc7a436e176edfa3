// What the works routes do to a work besides reading it: the typed patch, deletion with the
// folder moved to the trash, downloading missing pictures again, and the queue counts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "store/store.h"

namespace velmora::works {

// PATCH /api/works/{id}: a title (trimmed, not empty) and the star.
struct WorkPatch {
  std::optional<std::string> title;
  std::optional<bool> starred;
};
// Errors (invalid argument): "请求格式错误：title 应为文本", "标题不能为空",
// "请求格式错误：starred 应为布尔值", "没有可修改的字段".
base::Result<WorkPatch> DecodeWorkPatch(const base::Json& body);
// Writes the patch and run.json.
base::Status applyWorkPatch(store::DB& db, const std::string& runID, const WorkPatch& patch);

// The works folder and the earlier works folders that may still hold works.
std::vector<std::string> worksRoots();

// Marks the run deleted and moves its folder into the trash of its works folder, keeping the
// stored paths pointing at the files; returns the trash path, or empty when the folder stayed
// (no folder, or it could not be moved: that is logged, not an error).
base::Result<std::string> deleteRun(store::DB& db, const store::Run& run, const std::vector<std::string>& roots);

// Downloads the bytes of an address again (service or outside address).
using Download = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& url)>;

struct RefetchResult {
  int refetched = 0;
  base::Json failed = base::Json::array();  // [{"imageId", "error"}]
};
// Finished pictures whose files are gone are downloaded again from the address their job kept,
// saved as the job worker saves them and recorded; run.json is rewritten when any came back.
// Error (invalid argument): "作品没有文件夹".
base::Result<RefetchResult> refetchMissing(store::DB& db, const base::Context& ctx, const store::Run& run,
                                           const Download& download);

// Images queued and running, of works that are not deleted.
struct QueueCounts {
  int64_t queued = 0;
  int64_t running = 0;
  base::Json ToJson() const;
};
base::Result<QueueCounts> queueCounts(store::DB& db);

}  // namespace velmora::works
