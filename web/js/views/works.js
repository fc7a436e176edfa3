// View "作品": its subsystem's routes are not part of this build yet, so the view shows its
// place and a notice that tells whether the back end answers.
import { placeholderView } from "./common.js";

export async function render(root) {
  await placeholderView(root, {
    title: "作品",
    subtitle: "生成的作品、图文笔记与导出",
    iconName: "works",
    features: ["作品列表与详情", "导出与重新获取", "发布到社区"],
    probe: "/api/works",
  });
}
