// A built-in pack of the size users have (300 styles, 60 layouts, 40 colours) for benchmarks
// whose work reads the pack.
#pragma once

#include <memory>
#include <string>

#include "resources/resources.h"

namespace velmora::bench {

inline resources::PackPtr SyntheticPack() {
  auto p = std::make_shared<resources::Pack>();
  for (int i = 0; i < 300; ++i) {
    resources::Style s;
    s.Number = "FA-" + std::to_string(100 + i);
    s.NameZh = "画风 " + std::to_string(i);
    s.Traits = "温暖 明亮 手绘 质感 " + std::to_string(i);
    s.Source = "official";
    p->Styles.push_back(s);
  }
  for (int i = 0; i < 60; ++i) {
    resources::Layout l;
    l.ID = "SB-" + std::to_string(100 + i);
    l.Name = "版式 " + std::to_string(i);
    p->Layouts.push_back(l);
  }
  for (int i = 0; i < 40; ++i) {
    resources::Color c;
    c.ID = "C-" + std::to_string(10 + i);
    c.NameZh = "颜色 " + std::to_string(i);
    p->Colors.push_back(c);
  }
  p->reindex();
  return p;
}

}  // namespace velmora::bench
