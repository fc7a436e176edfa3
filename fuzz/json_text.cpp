// JSON text rewritten without a tree (large document bodies): whatever the rewriter accepts, the
// library's parser accepts too and the writer writes the same bytes from its tree; what it declines
// it leaves unchanged.
#include "base/json.h"
#include "base/json_text.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"

namespace velmora::fuzz {

int FuzzJsonText(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string text = input;
  std::vector<base::JSONMember> members;
  if (!base::RewriteFirstJSON(text, &members)) {
    FUZZ_CHECK(text == input, "a declined text was changed");
    return 0;
  }
  auto tree = base::ParseFirstJSON(input);
  FUZZ_CHECK(tree.has_value(), "accepted what the parser refuses");
  FUZZ_CHECK(base::Marshal(*tree) == text, text);
  if (tree->is_object()) {
    FUZZ_CHECK(members.size() == tree->size(), "members of the outermost object");
    for (const auto& m : members) {
      FUZZ_CHECK(m.begin <= m.end && m.end <= text.size(), m.key);
      FUZZ_CHECK(base::Marshal((*tree)[m.key]) == text.substr(m.begin, m.end - m.begin), m.key);
    }
  }
  return 0;
}

}  // namespace velmora::fuzz
