// View "文章": its subsystem's routes are not part of this build yet, so the view shows its
// place and a notice that tells whether the back end answers.
import { placeholderView } from "./common.js";

export async function render(root) {
  await placeholderView(root, {
    title: "文章",
    subtitle: "Markdown 写作库：链接、反链、画布与 AI 编辑",
    iconName: "article",
    features: ["浏览与编辑写作库", "双向链接与关系图", "AI 规划与改写"],
    probe: "/api/article/vault/tree",
  });
}
