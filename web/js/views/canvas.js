// View "画布": its subsystem's routes are not part of this build yet, so the view shows its
// place and a notice that tells whether the back end answers.
import { placeholderView } from "./common.js";

export async function render(root) {
  await placeholderView(root, {
    title: "画布",
    subtitle: "在画布上排布图文，生成配图与文案",
    iconName: "canvas",
    features: ["自由排布", "画布助手", "同步到文章"],
    probe: "/api/docs/canvas",
  });
}
