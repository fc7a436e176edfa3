// The inspiration library: the list with its filters and counts, create (from text, a picture, a
// picture address or a link), patch, delete, batch actions, folders, picture refetch, the AI
// organiser with its folder auto-assignment, the clip intake and the cloud clip pull.
//
//   inspirations::Library lib(env);                      // env: store, reader, AI, hooks
//   auto page = lib.list(ctx, {.q = "猫", .folder = "海报排版"});
//   auto made = lib.create(ctx, req);                     // made->item, made->imageWarning
//
// Errors carry a kind (kInvalidArgument for the user's mistakes with the message to show,
// kNotFound for a missing item) and never an HTTP type.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "inspirations/link_reader.h"
#include "inspirations/records.h"
#include "providers/types.h"
#include "settings/settings.h"
#include "telemetry/error_report.h"

namespace velmora::site {
class Client;
}

namespace velmora::inspirations {

struct LibraryEnv {
  std::shared_ptr<store::DB> db;
  std::string imageDir;  // <data root>/library/inspirations
  std::shared_ptr<site::Client> site;  // null: no web service (signed out)
  std::function<bool()> signedIn;      // the client exists and a login token is stored
  std::function<void(const std::string& type, const Json& data)> emit;
  std::function<void(const telemetry::ErrorReport&)> reportError;  // empty: no telemetry
  LinkReaderConfig reader;
  // Outside pictures (guarded). Empty: works::fetchRemoteImageBytes with reader.guard.
  std::function<base::Result<std::string>(const base::Context&, const std::string& url, const std::string& referer)>
      fetchImage;
  // A local picture reference as a file inside the allowed roots; refused otherwise.
  std::function<base::Result<std::string>(std::string_view ref)> localPicture;
  // AI: the first provider with a text model (empty: airoute::findTextProviderFor("text")), the
  // provider chat (empty: providers::Chat), the pack's styles (number, name) in pack order and
  // the community catalogue's style numbers.
  std::function<std::optional<std::pair<settings::Provider, std::string>>()> findProvider;
  std::function<base::Result<std::string>(const base::Context&, const std::string& model,
                                          const std::vector<providers::ChatMessage>&, const settings::Provider&)>
      providerChat;
  std::function<std::vector<std::pair<std::string, std::string>>()> packStyles;
  std::function<std::vector<std::string>()> communityStyleNumbers;
  // Hooks into auto-share and publishing (empty: nothing happens).
  std::function<void(bool skip, int64_t price, const Item& item)> maybeScheduleAutoShare;
  std::function<void(const std::string& id)> removeAutoShareByTarget;
  // Pushes a published item's edit; true: synced, false: nothing to push; error: failed.
  std::function<base::Result<bool>(const base::Context&, const Item&)> syncPublished;
  // How long the background organiser of a clip and the cloud pull may take.
  base::Duration clipOrganizeLimit = std::chrono::seconds(25);
  base::Duration pullLimit = std::chrono::seconds(5);
};

struct ListQuery {
  std::string q, source, folder, category;
  bool favorite = false;
  std::vector<std::string> tags;  // wanted tags (already split)
  bool sync = true;               // false: no cloud pull
};

struct NameCount {
  std::string name;
  int64_t count = 0;
};

struct ListPage {
  std::vector<Item> items;
  int64_t totalCount = 0, favoriteCount = 0, ungroupedCount = 0;
  std::vector<NameCount> folderItems, categories, tags;  // tags: written as null when empty
};
// {"ok", "items", counts, "folderItems", "categories", "folders", "tags"} written row by row; the
// caller appends its own keys before the closing brace (extra: "," + more keys, or empty).
std::string ListPageJSON(const ListPage& page, std::string_view extra);

struct CreateRequest {
  std::string title, imagePath, imageDataUrl, imageUrl, prompt, promptZh, rawText, notes, source, sourceUrl,
      sourceAuthor, runId, workId, suggestedStyle, folder;
  std::vector<Slot> slots;
  std::vector<std::string> tags;
  Json recipe, refSpecs;
  bool autoOrganize = false, syncCollection = false, autoShareSkip = false;
  int64_t autoSharePrice = 0;
};
const base::FieldTable<CreateRequest>& JsonTable(const CreateRequest*);

struct PatchRequest {
  std::optional<std::string> title, prompt, promptZh, notes, folder, suggestedStyle, sourceUrl;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<Slot>> slots;
  std::optional<Json> recipe;
  std::optional<bool> favorite, liked;
};
const base::FieldTable<PatchRequest>& JsonTable(const PatchRequest*);

struct ClipError {
  std::string channel, reason;
};
struct ClipPayload {
  std::string title, imageDataUrl, imageUrl, rawText, text, prompt;
  std::vector<std::string> replyTexts, replyUrls;
  std::string sourceUrl, sourceAuthor, sourceChannel;
  std::vector<std::string> tags;
  std::string folder;
  std::optional<bool> autoOrganize;
  bool truncated = false;
  std::optional<ClipError> lastClipError;
};
const base::FieldTable<ClipPayload>& JsonTable(const ClipPayload*);

struct SavedItem {
  Item item;
  std::string imageWarning;
  std::optional<bool> cloudSynced;
  std::string cloudSyncError;
  bool socialOnly = false;
  // A save that asked for AI organising which failed: the card is kept as given; the words say why.
  std::string organizeError;
};

// The bytes of a "data:" text's base64 payload (whatever media type it names).
base::Result<std::string> decodePictureDataURL(std::string_view text);
inline constexpr int64_t kMaxLocalPictureBytes = int64_t(40) << 20;

class Library {
 public:
  explicit Library(LibraryEnv env);
  ~Library();

  Store& store() { return store_; }
  const LinkReader& reader() const { return reader_; }

  base::Result<ListPage> list(const base::Context& ctx, const ListQuery& q);
  base::Result<SavedItem> create(const base::Context& ctx, CreateRequest req);
  base::Result<SavedItem> patch(const base::Context& ctx, std::string_view id, const PatchRequest& req);
  base::Status remove(std::string_view id);
  base::Result<int64_t> batchDelete(const std::vector<std::string>& ids);
  base::Result<std::vector<std::string>> folderCreate(std::string_view name, std::string* clean);
  struct Renamed {
    std::string oldName, newName;
    int64_t updatedCount = 0;
    std::vector<std::string> folders;
  };
  base::Result<Renamed> folderRename(std::string_view oldName, std::string_view newName);
  struct Deleted {
    std::string name;
    int64_t movedToUngrouped = 0;
    std::vector<std::string> folders;
  };
  base::Result<Deleted> folderDelete(std::string_view name);
  // (clean folder, updated count)
  base::Result<std::pair<std::string, int64_t>> batchFolder(const std::vector<std::string>& ids, std::string_view folder);
  base::Result<Item> refetchImage(const base::Context& ctx, std::string_view id);

  // The AI organiser: the organised, stored item, or the error (with nothing new stored except
  // a link that was read first).
  base::Result<Item> organizeInspirationItem(const base::Context& ctx, const Item& item);
  // Picks and stores a folder for an item without one; the item unchanged when none was found.
  Item autoAssignInspirationFolder(const base::Context& ctx, const Item& item);
  std::string resolveOrCreateInspirationFolder(std::string_view proposed, std::vector<std::string>& folders);
  static std::string fallbackInspirationFolder(const std::vector<std::string>& folders, const Data& d);
  // The organise route: organised item plus the published-copy push result.
  base::Result<SavedItem> organizeRoute(const base::Context& ctx, std::string_view id);

  // The clip intake: saves at once; the organiser runs afterwards in the background.
  base::Result<SavedItem> clip(const base::Context& ctx, ClipPayload p);
  // Moves the web service's clip inbox into the library; the number saved.
  int pullCloudClipsBestEffort(const base::Context& ctx);

  // Waits until the background tasks started so far have finished (tests, shutdown).
  void waitIdle();

  // The decoded library, kept between requests (defined in library.cpp).
  struct Snapshot;

 private:
  std::shared_ptr<const Snapshot> snapshot();
  std::shared_ptr<Snapshot> catchUp(const Snapshot& old, const std::vector<std::string>& ids);
  // Keeps s (when not null) unless a newer snapshot is kept already.
  void install(std::shared_ptr<const Snapshot> s);
  void emit(const std::string& type, const Json& data) const;
  bool signedIn() const;
  base::Result<std::string> fetchImage(const base::Context& ctx, const std::string& url, const std::string& referer);
  void report(const std::string& route, const std::string& url, const std::string& message) const;
  void fillRunFields(Item& it);
  void autoShare(bool skip, int64_t price, const Item& item) const;
  base::Result<std::string> chat(const base::Context& ctx, const std::vector<providers::ChatMessage>& msgs,
                                 const std::string& scope, bool requireBackend);
  void startTask(std::function<void()> fn);
  base::Result<std::string> checkedLocalPicture(const std::string& ref);

  LibraryEnv env_;
  Store store_;
  LinkReader reader_;
  std::mutex snapMu_;
  std::shared_ptr<const Snapshot> snap_;
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
  std::mutex pullMu_;  // one cloud pull at a time
  std::shared_ptr<netutil::Client> imageClient_;  // null: the works library's guarded client
};

}  // namespace velmora::inspirations
