// View "插件": its subsystem's routes are not part of this build yet, so the view shows its
// place and a notice that tells whether the back end answers.
import { placeholderView } from "./common.js";

export async function render(root) {
  await placeholderView(root, {
    title: "插件",
    subtitle: "内置模块、社区插件、技能与图库市场",
    iconName: "plugins",
    features: ["启用与停用模块", "插件与技能市场", "更新检查"],
    probe: "/api/plugins",
  });
}
