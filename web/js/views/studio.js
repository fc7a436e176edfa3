// View "生图": its subsystem's routes are not part of this build yet, so the view shows its
// place and a notice that tells whether the back end answers.
import { placeholderView } from "./common.js";

export async function render(root, ctx, params = {}) {
  await placeholderView(root, {
    chosen: params,
    title: "生图",
    subtitle: "用风格、图型、配色与主题生成插画，支持系列、配方与参考图",
    iconName: "create",
    features: ["选择画风、图型、配色与色调", "填写主题并一键生成", "系列规划与配方管理", "参考图与估价"],
    probe: "/api/models",
  });
}
