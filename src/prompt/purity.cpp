// Trait purity: a style's traits should say how a picture is drawn, not what it shows.
#include <memory>
#include <set>

#include <re2/re2.h>

#include "base/strings.h"
#include "prompt/prompt.h"

namespace velmora::prompt {

namespace {

const char* const kZhSubjects[] = {
    "女孩", "女生", "少女", "女性", "女人", "男生", "男孩", "少年", "男性", "男人", "老人", "老奶奶", "老爷爷", "小孩",
    "婴儿", "宇航员", "模特", "人物穿搭", "长裙", "短裙", "连衣裙", "旗袍", "西装", "牛仔裤", "卫衣", "风衣", "帽子", "眼镜",
    "短发", "长发", "马尾", "卷发", "回眸", "微笑", "奔跑", "站立", "坐着", "咖啡杯", "雨伞", "书包", "手机", "自行车",
    "猫咪", "小狗", "小猫", "兔子", "花田", "向日葵", "樱花树", "咖啡馆", "教室", "办公室", "海边", "雪山", "湖泊", "森林",
};

const char* const kEnSubjects[] = {
    "girl", "woman", "women", "female", "boy", "man", "men", "male", "teenager", "elderly", "astronaut",
    "dress", "skirt", "qipao", "suit", "jeans", "hoodie", "umbrella", "coffee cup", "short hair", "long hair",
    "ponytail", "cat", "dog", "bunny", "flower field", "sunflower", "cafe", "coffee shop", "classroom", "office",
    "beach", "mountain",
};

struct EnSubject {
  std::string word;
  std::unique_ptr<RE2> re;
};

// One case-insensitive whole-word pattern per English word; \b in RE2 is the ASCII word
// boundary, which is the rule wanted here.
std::vector<EnSubject> compileEnSubjects() {
  std::vector<EnSubject> out;
  for (const char* w : kEnSubjects) {
    out.push_back({w, std::make_unique<RE2>("(?i)\\b" + RE2::QuoteMeta(w) + "\\b")});
  }
  return out;
}

const std::vector<EnSubject>& enSubjects() {
  static const std::vector<EnSubject> v = compileEnSubjects();
  return v;
}


}  // namespace

std::vector<std::string> CheckTraitViolations(std::string_view traitsIn) {
  std::vector<std::string> out;
  std::string_view traits = base::TrimSpace(traitsIn);
  if (traits.empty()) return out;
  std::set<std::string> seen;
  for (const char* w : kZhSubjects) {
    if (traits.find(w) == std::string_view::npos) continue;
    if (seen.insert(base::ToLower(w)).second) out.emplace_back(w);
  }
  re2::StringPiece text(traits.data(), traits.size());
  for (const auto& s : enSubjects()) {
    if (!RE2::PartialMatch(text, *s.re)) continue;
    if (seen.insert(base::ToLower(s.word)).second) out.push_back(s.word);
  }
  return out;
}

}  // namespace velmora::prompt
