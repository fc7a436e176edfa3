// Every web-service path the workbench calls, in one place, so that a change of the service's
// contract is one edit. Paths are relative to the service's base address.
#pragma once

#include <string_view>

namespace velmora::site::paths {

// Account and sign-in
inline constexpr std::string_view kAuthMe = "/api/auth/me";
inline constexpr std::string_view kAuthDevice = "/api/auth/device";
inline constexpr std::string_view kAuthDeviceToken = "/api/auth/device/token";
inline constexpr std::string_view kAuthTokens = "/api/auth/tokens";  // + "/{id}/revoke"
inline constexpr std::string_view kEconomy = "/api/economy";
inline constexpr std::string_view kMeLevel = "/api/me/level";
inline constexpr std::string_view kWalletCheckin = "/api/wallet/checkin";

// Community catalog, ranking and unlocks
inline constexpr std::string_view kCommunityResources = "/api/v1/community/resources";  // + "/{code}/unlock"
inline constexpr std::string_view kUnlocks = "/api/unlocks";
inline constexpr std::string_view kBoot = "/api/boot";  // ?surface=catalog | discover
inline constexpr std::string_view kDataCatalog = "/data/catalog.json";
inline constexpr std::string_view kResourceRanking = "/api/v1/resources/ranking";  // ?kind=

// Personal resources, recipes, library
inline constexpr std::string_view kMeResources = "/api/v1/me/resources";  // + "/{remoteId}/publish", "/cover"
inline constexpr std::string_view kMeRecipes = "/api/v1/me/recipes";
inline constexpr std::string_view kAssetCategories = "/api/studio/asset-categories";
inline constexpr std::string_view kLibraryAssets = "/api/library/assets";
inline constexpr std::string_view kMeInspirations = "/api/me/inspirations";
inline constexpr std::string_view kCollectionsToggle = "/api/collections/toggle";
inline constexpr std::string_view kMeCollectionItems = "/api/v1/me/collection-items";
inline constexpr std::string_view kInteractionsLike = "/api/interactions/like";
inline constexpr std::string_view kMeGenerations = "/api/v1/me/generations";
inline constexpr std::string_view kStudioHistory = "/api/studio/history";
inline constexpr std::string_view kWorks = "/api/works";  // + "/{id}"
inline constexpr std::string_view kWorksFeed = "/api/works/feed";
inline constexpr std::string_view kInspirations = "/api/inspirations";  // + "/feed", "/{id}", ...
inline constexpr std::string_view kCreatorEarnings = "/api/me/creator-earnings";
inline constexpr std::string_view kMediaResolveRefs = "/api/media/resolve-refs";
inline constexpr std::string_view kExtensionSubmissions = "/api/extensions/submissions";  // + "/mine"

// Generation and AI
inline constexpr std::string_view kStudioTasks = "/api/studio/tasks";  // ?id=&requestId=
// Image generation protocol (quote, per-user concurrency, submission) and the model list.
inline constexpr std::string_view kStudioQuote = "/api/studio/quote";
inline constexpr std::string_view kStudioLimits = "/api/studio/limits";
inline constexpr std::string_view kStudioGenerate = "/api/studio/generate";
inline constexpr std::string_view kStudioModels = "/api/studio/models";
inline constexpr std::string_view kAIChat = "/api/ai/chat";
inline constexpr std::string_view kAnalyzeStyle = "/api/studio/analyze-style";
inline constexpr std::string_view kChatPlan = "/api/studio/chat-plan";
inline constexpr std::string_view kBatchPlan = "/api/studio/batch-plan";
inline constexpr std::string_view kCanvasAssistant = "/api/studio/canvas-assistant";
inline constexpr std::string_view kArticlePlan = "/api/studio/article-plan";

// Usage statistics and error reports (batches of events).
inline constexpr std::string_view kAnalyticsEvents = "/api/analytics/events";

// Media folders the service hosts (images of the pack, uploads, generations, avatars).
inline constexpr std::string_view kMediaPrefixes[] = {"/uploads/", "/generated/", "/images/", "/avatars/"};
// Service paths that never get the sign-in token (public static files).
inline constexpr std::string_view kTokenlessPrefixes[] = {"/images/", "/assets/", "/data/"};

}  // namespace velmora::site::paths
