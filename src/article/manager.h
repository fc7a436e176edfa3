// The article area's one object: it holds the env and answers the four article routes (plan,
// AI edit, import, export). Each request stands alone; nothing is kept between them.
#pragma once

#include "article/edit.h"
#include "article/env.h"
#include "article/export.h"
#include "article/import.h"
#include "article/plan.h"

namespace velmora::article {

class Manager {
 public:
  explicit Manager(ArticleEnv env) : env_(std::move(env)) {}

  const ArticleEnv& env() const { return env_; }

  base::Result<base::Json> Plan(const base::Context& ctx, PlanRequest req) const {
    return articlePlan(env_, ctx, std::move(req));
  }
  base::Result<base::Json> Edit(const base::Context& ctx, EditRequest req) const {
    return articleEdit(env_, ctx, std::move(req));
  }
  base::Result<base::Json> ImportUpload(std::string_view filename, std::string_view bytes) const {
    return importUpload(filename, bytes);
  }
  base::Result<base::Json> ImportPage(const base::Context& ctx, const std::string& url) const {
    return importPage(env_, ctx, url);
  }
  base::Result<base::Json> Export(const ExportRequest& req) const { return articleExport(env_, req); }

 private:
  ArticleEnv env_;
};

}  // namespace velmora::article
