// X page collector: a clip button on every post, and the clip of a post with its full text, its
// pictures, its address, its author and the prompts the author posted as replies under it.
// The text rules are plain functions (tested without a browser); the rest reads the page.
(function (factory) {
  const api = factory();
  if (typeof module === "object" && module.exports) module.exports = api;
  else api.install();
})(function () {
  "use strict";

  const X_ORIGIN = "https://x.com";
  const MARK = "data-velmora-clipper-bound";

  const PROMPT_SIGNAL = /(prompt|提示词|咒语|构图|光影|色调|画幅|镜头|插画|海报|写实|人像|风格|9:16|3:4|16:9|4:5|1:1|photorealistic|cinematic|editorial|illustration|composition|lighting|camera|portrait|poster|--ar\b)/i;
  const CHATTER_START = /^(?:thanks|thank\s*you|thx|tysm|appreciate\s+it|glad\s+you\s+like|you'?re\s+welcome|welcome|haha|lol|lmao|nice\s+one|awesome|agreed|definitely|truly|cheers|love\s+it|sure|yes|yeah|yep|nope|谢谢|多谢|感谢|哈哈|是的呢|是的|对的|不错|确实|谦虚了|点个关注|欢迎|可以的|太强了|必须得|很舒服|后面可以考虑)/i;
  const REPLIES_POINTER = /评论区|楼下|回复里|回复中|评论里|评论中|见评论|在评论|看评论|附评论|置顶评论|提示词在|提示在|提示如下|咒语在|下方|prompt\b.{0,30}(below|reply|replies|comment|comments|thread|👇|⬇️|⬇|↓)|in the (reply|replies|comments)|reply below|thread below|check (the )?comments|👇|⬇️|⬇|↓|🧵/i;
  const EXPLICIT_POINTER = /评论区|楼下|回复里|回复中|评论里|评论中|见评论|在评论|看评论|附评论|置顶评论|prompt\b.{0,30}(below|reply|replies|comment|comments|thread)|in the (reply|replies|comments)|reply below|thread below|check (the )?comments/i;
  const PROMPT_HEADER = /(?:^|\n)[ \t]*(?:ref\.?[ \t]*)?(?:prompt|提示词|咒语)[ \t]*(?::|：|👇[\u{1F3FB}-\u{1F3FF}]?|⬇️|⬇|↓|\n)/iu;
  const SHOW_MORE = /^(显示更多|Show more|もっと見る|もっと表示|Mostrar más|Voir plus|Mehr anzeigen)$/i;
  const RELATED = /^(Discover more|发现更多|More posts|相关帖子|更多帖子|You might also like|你可能还喜欢)$/i;
  const REPLYING = /(Replying to @|回复 @)/i;
  const STATUS_PATH = /^\/([A-Za-z0-9_]{1,30})\/status\/(\d+)/;

  // ---- text rules ----

  const chars = (s) => Array.from(String(s ?? ""));
  const normHandle = (h) => String(h ?? "").trim().toLowerCase().replace(/^@/, "");

  function sameAuthor(a, b) {
    const x = normHandle(a);
    const y = normHandle(b);
    return !!x && !!y && x === y;
  }

  function hasPromptSignal(t) { return PROMPT_SIGNAL.test(String(t ?? "")); }
  function hasRepliesPointer(t) { return REPLIES_POINTER.test(String(t ?? "")); }

  function isChatter(text, author) {
    const t = String(text ?? "").trim();
    if (chars(t).length < 6) return true;
    const lead = t.match(/^@(\w{1,30})/);
    if (lead && !sameAuthor(lead[1], author)) return true;
    return chars(t).length <= 100 && !hasPromptSignal(t) && CHATTER_START.test(t);
  }

  // Whether the post's own text already carries its prompt (then the replies need no look).
  function mainHasPrompt(text) {
    const t = String(text ?? "");
    const m = PROMPT_HEADER.exec(t);
    if (m) {
      const rest = chars(t.slice(m.index + m[0].length));
      if (rest.length >= 80 && !EXPLICIT_POINTER.test(rest.slice(0, 60).join(""))) return true;
    }
    return chars(t).length >= 260 && hasPromptSignal(t) && !EXPLICIT_POINTER.test(t);
  }

  function mergeMainAndReplies(main, replies) {
    const m = String(main ?? "").trim();
    const rs = (replies || []).map((r) => String(r ?? "").trim()).filter(Boolean);
    if (!rs.length) return m;
    if (!m) return rs.join("\n\n");
    return "[主推文]\n" + m + "\n\n[作者评论区补充]\n" + rs.join("\n\n");
  }

  function statusParts(url) {
    try {
      const u = new URL(url);
      const m = u.pathname.match(STATUS_PATH);
      return m ? { user: m[1], id: m[2], origin: u.origin } : null;
    } catch {
      return null;
    }
  }

  // A status link rebuilt on X's current origin; any other link unchanged.
  function canonicalStatusUrl(href, base) {
    let u;
    try { u = new URL(href, base); } catch { return String(href || ""); }
    const m = u.pathname.match(STATUS_PATH);
    return m ? X_ORIGIN + "/" + m[1] + "/status/" + m[2] : u.href;
  }

  function isCurrentOriginPost(url) {
    const p = statusParts(url);
    return !!p && p.origin === X_ORIGIN;
  }

  function largeImage(src) {
    try {
      const u = new URL(src);
      u.searchParams.set("name", "large");
      return u.href;
    } catch {
      return src;
    }
  }

  function needsReplyCheck({ replies, sourceUrl, author, mainText, detailPage, hasPicture }) {
    if ((replies || []).length) return false;
    if (!isCurrentOriginPost(sourceUrl) || !normHandle(author) || mainHasPrompt(mainText)) return false;
    if (hasRepliesPointer(mainText)) return true;
    return !detailPage && !!hasPicture && chars(mainText).length < 320;
  }

  function titleFor(seed, author) {
    const t = chars(String(seed ?? "").replace(/\s+/g, " ").trim()).slice(0, 32).join("").trim();
    if (t) return t;
    return author ? author + " 的 X 灵感图" : "X 推文灵感";
  }

  // ---- fast path through X's own web API ----

  // The operation's query id and the web client's public bearer as the page's own bundle
  // carries them; the collector ships neither.
  function findQueryId(script) {
    const m = String(script || "").match(/queryId:"([A-Za-z0-9_-]+)",operationName:"TweetDetail"/);
    return m ? m[1] : "";
  }
  function findBearer(script) {
    const m = String(script || "").match(/"(AAAAAAAAAAAAAAAAAAAAA[A-Za-z0-9%_-]{40,200})"/);
    return m ? m[1] : "";
  }

  const FEATURES = {
    rweb_video_screen_enabled: false, profile_label_improvements_pcf_label_in_post_enabled: true,
    rweb_tipjar_consumption_enabled: true, verified_phone_label_enabled: false,
    creator_subscriptions_tweet_preview_api_enabled: true, responsive_web_graphql_timeline_navigation_enabled: true,
    responsive_web_graphql_skip_user_profile_image_extensions_enabled: false, premium_content_api_read_enabled: false,
    communities_web_enable_tweet_community_results_fetch: true, c9s_tweet_anatomy_moderator_badge_enabled: true,
    responsive_web_grok_analyze_button_fetch_trends_enabled: false, responsive_web_grok_analyze_post_followups_enabled: true,
    responsive_web_jetfuel_frame: false, responsive_web_grok_share_attachment_enabled: true,
    articles_preview_enabled: true, responsive_web_edit_tweet_api_enabled: true,
    graphql_is_translatable_rweb_tweet_is_translatable_enabled: true, view_counts_everywhere_api_enabled: true,
    longform_notetweets_consumption_enabled: true, responsive_web_twitter_article_tweet_consumption_enabled: true,
    tweet_awards_web_tipping_enabled: false, responsive_web_grok_show_grok_translated_post: false,
    responsive_web_grok_analysis_button_from_backend: true, creator_subscriptions_quote_tweet_preview_enabled: false,
    freedom_of_speech_not_reach_fetch_enabled: true, standardized_nudges_misinfo: true,
    tweet_with_visibility_results_prefer_gql_limited_actions_policy_enabled: true,
    longform_notetweets_rich_text_read_enabled: true, longform_notetweets_inline_media_enabled: true,
    payments_enabled: false, responsive_web_grok_image_annotation_enabled: true,
    responsive_web_enhance_cards_enabled: false, rweb_lists_timeline_redesign_enabled: true,
    responsive_web_media_download_video_enabled: false, tweetypie_unmention_optimization_enabled: true,
    responsive_web_home_pinned_timelines_enabled: true, hidden_profile_subscriptions_enabled: true,
    highlights_tweets_tab_ui_enabled: true, subscriptions_verification_info_verified_since_enabled: true,
    responsive_web_grok_community_note_auto_translation_is_enabled: false, responsive_web_grok_imagine_annotation_enabled: true,
  };

  function unwrapTweet(r) {
    if (!r || typeof r !== "object") return null;
    if (r.__typename === "TweetWithVisibilityResults" && r.tweet) return r.tweet;
    return r;
  }

  function tweetFields(r) {
    const t = unwrapTweet(r);
    if (!t || !t.legacy) return null;
    const user = (t.core && t.core.user_results && t.core.user_results.result) || {};
    const screen = (user.core && user.core.screen_name) || (user.legacy && user.legacy.screen_name) || "";
    const note = t.note_tweet && t.note_tweet.note_tweet_results && t.note_tweet.note_tweet_results.result;
    const text = String((note && note.text) || t.legacy.full_text || "").trim();
    return {
      id: String(t.rest_id || t.legacy.id_str || ""),
      screen,
      text,
      replyTo: String(t.legacy.in_reply_to_status_id_str || ""),
      replyToUser: String(t.legacy.in_reply_to_screen_name || ""),
    };
  }

  // The focal post's text and its author's follow-up replies from a TweetDetail answer.
  function parseTweetDetail(json, statusId, expectedAuthor) {
    const posts = [];
    const instructions = (((json || {}).data || {}).threaded_conversation_with_injections_v2 || {}).instructions || [];
    for (const ins of instructions) {
      for (const e of ins.entries || (ins.entry ? [ins.entry] : [])) {
        const c = e.content || {};
        const main = c.itemContent && c.itemContent.tweet_results && c.itemContent.tweet_results.result;
        if (main) posts.push(main);
        for (const it of c.items || []) {
          const r = it.item && it.item.itemContent && it.item.itemContent.tweet_results && it.item.itemContent.tweet_results.result;
          if (r) posts.push(r);
        }
      }
    }
    const list = posts.map(tweetFields).filter(Boolean);
    if (!list.length) return null;
    let fi = list.findIndex((p) => p.id === String(statusId));
    if (fi < 0) fi = 0;
    const focal = list[fi];
    const author = focal.screen ? "@" + focal.screen : expectedAuthor || "";
    const accepted = new Set([focal.id]);
    const seen = new Set([focal.text]);
    const replyTexts = [];
    const replyUrls = [];
    for (const p of list.slice(fi + 1)) {
      if (replyTexts.length >= 3) break;
      if (!sameAuthor(p.screen, author)) continue;
      if (p.replyToUser && !sameAuthor(p.replyToUser, author)) continue;
      if (!accepted.has(p.replyTo)) continue;
      if (chars(p.text).length < 6 || seen.has(p.text) || isChatter(p.text, author)) continue;
      accepted.add(p.id);
      seen.add(p.text);
      replyTexts.push(p.text);
      replyUrls.push(X_ORIGIN + "/" + p.screen + "/status/" + p.id);
    }
    return { mainText: focal.text, replyTexts, replyUrls, author };
  }

  // ---- the page ----

  let queryInfo = null;  // found once per page

  async function fetchText(url, ms) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), ms);
    try {
      const res = await fetch(url, { credentials: "include", signal: ctl.signal });
      return res.ok ? await res.text() : "";
    } finally {
      clearTimeout(timer);
    }
  }

  async function findOperation() {
    if (queryInfo) return queryInfo;
    const srcs = [...document.querySelectorAll("script[src]")].map((s) => s.src).filter((s) => s.includes("responsive-web/client-web/"));
    srcs.sort((a, b) => (/\/main\./.test(b) ? 1 : 0) - (/\/main\./.test(a) ? 1 : 0));
    const info = { queryId: "", bearer: "" };
    for (const src of srcs.slice(0, 4)) {
      let text = "";
      try { text = await fetchText(src, 8000); } catch { continue; }
      info.queryId = info.queryId || findQueryId(text);
      info.bearer = info.bearer || findBearer(text);
      if (info.queryId && info.bearer) break;
    }
    queryInfo = info;
    return info;
  }

  function cookie(name) {
    const m = document.cookie.match(new RegExp("(?:^|;\\s*)" + name + "=([^;]*)"));
    return m ? decodeURIComponent(m[1]) : "";
  }

  async function fastPath(statusId, expectedAuthor) {
    try {
      const csrf = cookie("ct0");
      if (!statusId || !csrf) return null;
      const { queryId, bearer } = await findOperation();
      if (!queryId || !bearer) return null;  // the page did not hand them out: the page fallback collects
      const variables = {
        focalTweetId: statusId, with_rux_injections: false, rankingMode: "Relevance", includePromotedContent: true,
        withCommunity: true, withQuickPromoteEligibilityTweetFields: true, withBirdwatchNotes: true, withVoice: true,
      };
      const fieldToggles = { withArticleRichContentState: true, withArticlePlainText: false, withGrokAnalyze: false, withDisallowedReplyControls: false };
      const q = new URLSearchParams({ variables: JSON.stringify(variables), features: JSON.stringify(FEATURES), fieldToggles: JSON.stringify(fieldToggles) });
      const ctl = new AbortController();
      const timer = setTimeout(() => ctl.abort(), 8000);
      try {
        const res = await fetch(location.origin + "/i/api/graphql/" + queryId + "/TweetDetail?" + q, {
          credentials: "include",
          signal: ctl.signal,
          headers: { authorization: "Bearer " + bearer, "x-csrf-token": csrf, "x-twitter-auth-type": "OAuth2Session", "x-twitter-active-user": "yes" },
        });
        if (!res.ok) return null;
        return parseTweetDetail(await res.json(), statusId, expectedAuthor);
      } finally {
        clearTimeout(timer);
      }
    } catch {
      return null;
    }
  }

  const POST_SEL = 'article[data-testid="tweet"]';
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));

  function inQuote(node, post) {
    const first = post.querySelector('[data-testid="User-Name"]');
    for (let n = node.parentElement; n && n !== post; n = n.parentElement) {
      if (n.getAttribute("data-testid") === "quoteTweet") return true;
      if (n.getAttribute("role") === "link" && n.getAttribute("tabindex") === "0") {
        const u = n.querySelector('[data-testid="User-Name"]');
        if (u && u !== first) return true;
      }
    }
    return false;
  }

  function postText(post) {
    const blocks = [...post.querySelectorAll('[data-testid="tweetText"]')];
    const own = blocks.filter((b) => !inQuote(b, post));
    return (own.length ? own : blocks.slice(0, 1)).map((b) => (b.innerText || b.textContent || "").trim()).filter(Boolean).join("\n\n");
  }

  function isCdnPicture(img) {
    try {
      const u = new URL(img.currentSrc || img.src);
      return u.hostname === "pbs.twimg.com" && u.pathname.startsWith("/media");
    } catch {
      return false;
    }
  }

  function postPictures(post) {
    const all = [...post.querySelectorAll("img")].filter(isCdnPicture);
    const own = all.filter((i) => !inQuote(i, post));
    return (own.length ? own : all).map((i) => largeImage(i.currentSrc || i.src));
  }

  function postUrl(post) {
    const time = post.querySelector("time");
    const around = time && time.closest('a[href*="/status/"]');
    const link = around || post.querySelector('a[href*="/status/"]');
    return link ? canonicalStatusUrl(link.getAttribute("href"), location.href) : location.href;
  }

  function postAuthor(post, url) {
    const u = post.querySelector('[data-testid="User-Name"]');
    const m = u && (u.textContent || "").match(/@[A-Za-z0-9_]{1,30}/);
    if (m) return m[0];
    const p = statusParts(url);
    return p ? "@" + p.user : "";
  }

  function showMoreControl(post) {
    const c = post.querySelector('[data-testid="tweet-text-show-more-link"]');
    if (c) return c;
    return [...post.querySelectorAll('button, [role="button"], a')].find((b) => SHOW_MORE.test((b.textContent || "").trim())) || null;
  }

  // Expands "show more" in place; true when the post is still cut short afterwards.
  async function expandInline(post) {
    const c = showMoreControl(post);
    if (!c) return false;
    if ((c.tagName === "A" && c.getAttribute("href")) || (c.parentElement && c.parentElement.closest("a[href]"))) return true;
    const before = chars(postText(post)).length;
    c.click();
    const start = Date.now();
    while (Date.now() - start < 1800) {
      await wait(100);
      if (!post.contains(c) || chars(postText(post)).length > before) break;
    }
    return post.contains(c) || chars(postText(post)).length <= before;
  }

  function repliesToOther(post, author) {
    for (const n of post.querySelectorAll("div, span")) {
      if (n.closest('[data-testid="tweetText"]') || inQuote(n, post)) continue;
      const t = (n.textContent || "").trim();
      if (!t || chars(t).length > 120 || !REPLYING.test(t)) continue;
      if ((t.match(/@\w{1,30}/g) || []).some((h) => !sameAuthor(h, author))) return true;
    }
    return false;
  }

  function relatedBoundary(a, b) {
    const ca = a.closest('[data-testid="cellInnerDiv"]');
    const cb = b.closest('[data-testid="cellInnerDiv"]');
    if (!ca || !cb || ca.parentElement !== cb.parentElement) return false;
    const [first, last] = ca.compareDocumentPosition(cb) & Node.DOCUMENT_POSITION_FOLLOWING ? [ca, cb] : [cb, ca];
    let n = first.nextElementSibling;
    for (let i = 0; n && n !== last && i < 12; i++, n = n.nextElementSibling) {
      const t = (n.textContent || "").trim();
      if (t.length < 40 && RELATED.test(t)) return true;
    }
    return false;
  }

  const isDetailPage = () => STATUS_PATH.test(location.pathname);

  async function extractTweetPayload(post) {
    let mainText = postText(post);
    let pictures = postPictures(post);
    let sourceUrl = postUrl(post);
    const author = postAuthor(post, sourceUrl);
    const detail = isDetailPage();
    const posts = [...document.querySelectorAll(POST_SEL)];
    const at = posts.indexOf(post);
    let seed = "";
    if (!pictures.length && detail && at > 0) {
      const above = posts.slice(0, at).reverse();
      const lender = above.find((p) => postPictures(p).length && sameAuthor(postAuthor(p, postUrl(p)), author)) ||
        above.find((p) => postPictures(p).length);
      if (lender) {
        pictures = postPictures(lender);
        if (sameAuthor(postAuthor(lender, postUrl(lender)), author)) {
          sourceUrl = postUrl(lender);
          seed = postText(lender);
        }
      }
    }
    let replies = [];
    let replyUrls = [];
    if (detail && author && at >= 0) {
      const seen = new Set([mainText]);
      for (const p of posts.slice(at + 1, at + 19)) {
        if (replies.length >= 3 || relatedBoundary(post, p)) break;
        const u = postUrl(p);
        if (!sameAuthor(postAuthor(p, u), author) || repliesToOther(p, author)) continue;
        await expandInline(p);
        const t = postText(p);
        if (chars(t).length < 6 || seen.has(t) || isChatter(t, author)) continue;
        seen.add(t);
        replies.push(t);
        replyUrls.push(statusParts(u) ? u : "");
      }
    }
    const hasPicture = pictures.length > 0;
    const check = needsReplyCheck({ replies, sourceUrl, author, mainText, detailPage: detail, hasPicture });
    let fast = null;
    if (check) {
      onStage("检查评论区…");
      const sp = statusParts(sourceUrl);
      fast = await fastPath(sp && sp.id, author);
      if (fast) {
        if (chars(fast.mainText).length > chars(mainText).length) mainText = fast.mainText;
        if (fast.replyTexts.length) {
          replies = fast.replyTexts;
          replyUrls = fast.replyUrls;
        }
      }
    }
    const merged = mergeMainAndReplies(mainText, replies);
    return {
      title: titleFor(seed || mainText || replies[0] || "", author),
      imageUrl: pictures[0] || "",
      rawText: merged,
      prompt: merged,
      replyTexts: replies,
      replyUrls,
      sourceUrl,
      sourceAuthor: author,
      sourceChannel: "x",
      truncated: !fast && (post.__velmoraTruncated === true || !!showMoreControl(post)),
      checkReplies: fast ? false : needsReplyCheck({ replies, sourceUrl, author, mainText, detailPage: detail, hasPicture }),
    };
  }

  let onStage = () => {};

  function toast(text, failed) {
    const old = document.getElementById("velmora-x-toast");
    if (old) old.remove();
    const box = document.createElement("div");
    box.id = "velmora-x-toast";
    if (failed) box.className = "velmora-x-toast-error";
    box.textContent = text;
    document.documentElement.appendChild(box);
    setTimeout(() => box.remove(), 3400);
  }

  function resultToast(r, payload) {
    if (!r || !r.ok) return toast("收集失败：" + ((r && r.error) || "请先点击扩展图标配对本机客户端"), true);
    const replyHint = r.repliesFound > 0 || (payload.replyTexts || []).length ? "（已自动合并作者评论区提示词）" : "";
    const warn = r.imageWarning ? "（" + r.imageWarning + "）" : "";
    if (r.channel === "cloud") return toast("☁ 已存入云端暂存箱" + replyHint + "，打开Velmora客户端自动同步");
    if (r.item && r.item.prompt === "") return toast("✓ 已收进灵感图（该帖未包含提示词）" + warn);
    toast("✓ 已收进Velmora灵感库" + replyHint + (warn || "，AI 正在后台整理提示词"));
  }

  async function onClip(ev, post, btn) {
    ev.preventDefault();
    ev.stopPropagation();
    if (btn.disabled) return;
    const label = btn.textContent;
    btn.disabled = true;
    btn.textContent = "收藏中…";
    onStage = (t) => { btn.textContent = t; };
    try {
      post.__velmoraTruncated = await expandInline(post);
      const payload = await extractTweetPayload(post);
      if (payload.checkReplies) btn.textContent = "检查评论区…";
      let r;
      try {
        r = await chrome.runtime.sendMessage({ type: "clip", payload, showToast: false });
      } catch (e) {
        btn.disabled = false;
        btn.textContent = label;
        return toast("收集失败：" + ((e && e.message) || "扩展通信异常"), true);
      }
      resultToast(r, payload);
      if (r && r.ok) {
        btn.textContent = "✓ 已收进灵感库";
      } else {
        btn.disabled = false;
        btn.textContent = label;
      }
    } catch (e) {
      btn.disabled = false;
      btn.textContent = label;
      toast("收集失败：" + ((e && e.message) || "扩展通信异常"), true);
    } finally {
      onStage = () => {};
    }
  }

  function scan() {
    for (const post of document.querySelectorAll(POST_SEL + ":not([" + MARK + "])")) {
      const hasPic = [...post.querySelectorAll("img")].some(isCdnPicture);
      const hasText = !!post.querySelector('[data-testid="tweetText"]');
      const bar = [...post.querySelectorAll('[role="group"]')].pop();
      if ((!hasPic && !hasText) || !bar) continue;
      post.setAttribute(MARK, "1");
      const btn = document.createElement("button");
      btn.type = "button";
      btn.className = "velmora-x-clip-btn";
      btn.textContent = "📌 收进Velmora";
      btn.title = "一键收藏图片与提示词到Velmora灵感库（自动检查展开全文与作者评论区提示词）";
      btn.addEventListener("click", (ev) => onClip(ev, post, btn), true);
      bar.appendChild(btn);
    }
  }

  function install() {
    if (window.__velmoraXClipper) return;
    window.__velmoraXClipper = true;
    let queued = false;
    const schedule = () => {
      if (queued) return;
      queued = true;
      requestAnimationFrame(() => { queued = false; scan(); });
    };
    new MutationObserver(schedule).observe(document.documentElement, { childList: true, subtree: true });
    schedule();
  }

  return {
    install, sameAuthor, isChatter, hasPromptSignal, hasRepliesPointer, mainHasPrompt, mergeMainAndReplies,
    canonicalStatusUrl, largeImage, needsReplyCheck, titleFor, findQueryId, findBearer, parseTweetDetail,
  };
});
