// View "灵感库": its subsystem's routes are not part of this build yet, so the view shows its
// place and a notice that tells whether the back end answers.
import { placeholderView } from "./common.js";

export async function render(root) {
  await placeholderView(root, {
    title: "灵感库",
    subtitle: "网页剪藏、灵感整理与文件夹",
    iconName: "inspirations",
    features: ["剪藏与链接解析", "文件夹与批量操作", "AI 整理"],
    probe: "/api/inspirations",
  });
}
