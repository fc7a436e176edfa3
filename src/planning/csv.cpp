/*
 * Walks the text once with one index and one line counter, turning it into records whose fields
 * have their quoting removed. An outer loop starts a record and an inner loop adds one field per
 * comma; the first malformed spot ends the read, so the caller gets all records or one error.
 */
#include "planning/csv.h"

#include <fmt/format.h>

namespace velmora::planning {

base::Result<std::vector<CsvRecord>> ReadCsv(std::string_view text) {
  std::vector<CsvRecord> out;
  size_t i = 0, n = text.size();
  int line = 1;
  while (i < n) {
    // Kept apart from line, which moves on while a quoted field spans several lines.
    int recordLine = line;
    // An empty line (LF or CRLF alone) holds no record.
    if (text[i] == '\n') {
      ++i;
      ++line;
      continue;
    }
    if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
      i += 2;
      ++line;
      continue;
    }
    CsvRecord rec;
    while (true) {
      std::string field;
      if (i < n && text[i] == '"') {
        ++i;
        bool closed = false;
        while (i < n) {
          char c = text[i];
          if (c == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            closed = true;
            break;
          }
          // A CRLF inside quotes is stored as a single LF.
          if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
            field += '\n';
            i += 2;
            ++line;
            continue;
          }
          if (c == '\n') ++line;
          field += c;
          ++i;
        }
        if (!closed) return base::Fail(base::Errorf("第 {} 行：引号字段没有结束", recordLine));
        if (i < n && text[i] != ',' && text[i] != '\n' && !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')) {
          return base::Fail(base::Errorf("第 {} 行：引号字段结束后出现多余字符", line));
        }
      } else {
        while (i < n && text[i] != ',' && text[i] != '\n' && !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')) {
          if (text[i] == '"') return base::Fail(base::Errorf("第 {} 行：未加引号的字段中出现引号", line));
          field += text[i];
          ++i;
        }
      }
      rec.push_back(std::move(field));
      // A comma asks for one more field even at the end of the text: "a," gives "a" and an empty
      // field.
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      // A CR here is followed by an LF, because both field branches stop at no other CR, so
      // skipping two stays in bounds.
      if (i < n && text[i] == '\r') i += 2;
      else if (i < n) ++i;
      ++line;
      break;
    }
    if (!out.empty() && rec.size() != out.front().size()) {
      return base::Fail(base::Errorf("第 {} 行有 {} 个字段，与首行的 {} 个不一致", recordLine, rec.size(),
                                     out.front().size()));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace velmora::planning
