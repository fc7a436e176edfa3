// A generated vault shaped like a real one: folders (also Chinese ones), notes with front-matter
// aliases in all three forms, headings, wiki links by name, by path, with headings, aliases and
// embeds, Markdown links relative and percent-encoded, with titles and angle brackets, links that
// resolve to nothing, pictures and a PDF, fenced blocks and inline code holding link-like text,
// a CR LF note, self links, repeated links and mentions in several letter cases. Every file gets a
// fixed modification time so that the answers that carry one come out the same on every run.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace velmora::testing {

inline void WriteGenFile(const std::filesystem::path& p, const std::string& s, long mtime) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// Returns the vault-relative paths of the notes it wrote.
inline std::vector<std::string> GenerateVault(const std::filesystem::path& root, int numbered = 40) {
  std::vector<std::string> notes;
  long t = 1700000000;
  auto note = [&](const std::string& rel, const std::string& text) {
    WriteGenFile(root / rel, text, t++);
    notes.push_back(rel);
  };
  note("Idea.md",
       "---\naliases: [Master Plan, \"Big Idea\"]\ntags: [a, b]\n---\n# The Idea\n"
       "Links to [[Plan]] and [[projects/Plan#Goals|the plan]] and [[Idea]].\n"
       "Again [[Plan]] and ![[assets/pic.png]] and [[Missing Note]].\n"
       "```\n[[in fence]]\n```\nUse `[[in code]]` here.\n~~~\n[[tilde fence]]\n~~~\n"
       "See [doc](assets/doc.pdf) and [site](https://example.com) and [top](#top).\n");
  note("projects/Plan.md",
       "---\naliases:\n  - Road Map\n  - 'Quoted One'\nstatus: 写作中\n---\n# Plan\n## Goals\n"
       "Back to [[Idea]] and [[../Idea.md]] and [[master plan]].\n"
       "our master plan works, the big idea too.\nthe idea is here.\n"
       "[rel](2024/Q1.md) [enc](2024/Q1%20Review.md \"title\") [ang](<2024/Q1.md>)\n");
  note("projects/2024/Q1.md",
       "# Q1\n[[Plan]] [[Q1 Review]] [[Q1 Review#Top]] ![[chart.webp]]\n[up](../Plan.md) [root](/Idea.md)\n");
  note("projects/2024/Q1 Review.md",
       "---\nalias: Review One\n---\n# Q1 Review\n[[Q1]] [[Plan|plan]] [[plan]]\nidea and IDEA and Idea's.\n");
  note("日记/计划书.md",
       "---\naliases: [路线图]\n---\n# 计划\n[[Idea]] [[路线图]] [[不存在]]\n新的计划书在这里\n![[图 1.webp]]\n");
  note("日记/周记.md", "# 周记\n提到计划书和路线图。\n`计划书` [[计划书]]\n[计划](计划书.md)\n");
  note("crlf.md", "# Windows\r\n[[Idea]]\r\nmaster plan in CR LF\r\n[x](projects/Plan.md)\r\n");
  note("Readme.markdown", "# Readme\n[[Idea.md]] [[readme]] [[Plan.md]]\n# Heading two\n####### not one\n");
  note("open-front.md", "---\naliases: [Open]\n[[Plan]] still read\n# Head\n");
  for (int i = 0; i < numbered; ++i) {
    std::string text = fmt::format("---\naliases: [Number {}]\n---\n# Note {}\n", i, i);
    for (int k = 1; k <= 4; ++k) {
      int to = (i * 7 + k * 3) % numbered;
      if (k == 2) text += fmt::format("See [[n{:02d}#Note {}]] here.\n", to, to);
      else if (k == 3) text += fmt::format("See [[n{:02d}|that one]] here.\n", to);
      else text += fmt::format("See [[n{:02d}]] here.\n", to);
    }
    text += fmt::format("Also [by path](n{:02d}.md), [[Plan]], and n{:02d} before.\n", (i + 5) % numbered,
                        (i * 3 + 1) % numbered);
    if (i % 5 == 0) text += "idea, master plan and Number 7 here.\n";
    note(fmt::format("n/n{:02d}.md", i), text);
  }
  WriteGenFile(root / "assets/pic.png", "png", t++);
  WriteGenFile(root / "assets/doc.pdf", "%PDF", t++);
  WriteGenFile(root / "assets/chart.webp", "webp", t++);
  WriteGenFile(root / "日记/图 1.webp", "webp", t++);
  WriteGenFile(root / "tool.exe", "MZ", t++);
  WriteGenFile(root / ".hidden/h.md", "[[Idea]]", t++);
  WriteGenFile(root / "node_modules/m.md", "[[Idea]]", t++);
  std::filesystem::create_directories(root / "empty");
  return notes;
}

}  // namespace velmora::testing
