// View "聊天": its subsystem's routes are not part of this build yet, so the view shows its
// place and a notice that tells whether the back end answers.
import { placeholderView } from "./common.js";

export async function render(root) {
  await placeholderView(root, {
    title: "聊天",
    subtitle: "与创作助手对话，生成与管理作品",
    iconName: "chat",
    features: ["多轮对话与会话记录", "在对话中直接生图", "调用技能与插件"],
    probe: "/api/docs/chat_session",
  });
}
