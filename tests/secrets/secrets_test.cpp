/*
 * Checks secret storage in the modes that VELMORA_SECRETS selects: a process-wide memory store, a
 * JSON file, and the keyring for any other value. Most tests go through the free functions Set,
 * Get and Delete and pick the mode with ScopedEnv; the FileStore tests open a path directly and
 * need no variable. The keyring cases only take paths that fail, by size or by a dead bus address,
 * so none of them stores anything there. Keys put in the memory store are deleted again, because
 * it outlives the single test.
 */
#include "secrets/secrets.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "appdir/appdir.h"
#include "base/error_extra.h"
#include "base/json.h"
#include "support/tempdir.h"

namespace velmora::secrets {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// The value must match exactly: a different case or one stray space selects neither mode, which
// leaves the keyring in use. The nullopt row unsets the variable, while "" sets it to nothing;
// both must behave alike.
TEST(Secrets, ModeIsExactlyLowerCaseMemoryOrFile) {
  struct Case {
    std::optional<std::string> value;
    bool memory, file;
  };
  const Case cases[] = {{"memory", true, false}, {"Memory", false, false}, {"MEMORY", false, false},
                        {" memory", false, false}, {"memory ", false, false}, {"file", false, true},
                        {"File", false, false},  {" file", false, false},  {"", false, false},
                        {std::nullopt, false, false}};
  for (const auto& c : cases) {
    ScopedEnv env("VELMORA_SECRETS", c.value);
    EXPECT_EQ(MemoryMode(), c.memory) << c.value.value_or("<unset>");
    EXPECT_EQ(FileMode(), c.file) << c.value.value_or("<unset>");
  }
}

TEST(Secrets, NoKeyringIsToldInChineseWithTheWayOut) {
  // A session bus address that leads nowhere: what a server, a container or an SSH session
  // without a desktop gives libsecret. Nothing real is contacted.
  TempDir tmp;
  // Memory and file mode would answer without a bus, so the variable has to be absent for the
  // calls to reach the keyring path.
  ScopedEnv mode("VELMORA_SECRETS", std::nullopt);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string());
  ScopedEnv display("DISPLAY", std::nullopt);
  auto set = Set("provider:p1", "sk-never-stored");
  ASSERT_FALSE(set);
  auto get = Get("provider:p1");
  ASSERT_FALSE(get);
  auto del = Delete("provider:p1");
  ASSERT_FALSE(del);
  for (const base::Error* e : {&set.error(), &get.error(), &del.error()}) {
    EXPECT_EQ(e->code(), kKeyringUnavailableCode) << e->message();
    EXPECT_TRUE(e->Is(base::ErrorKind::kUnavailable));
    // An unreachable keyring must not look like a missing key, or a caller would conclude that no
    // secret was ever saved.
    EXPECT_FALSE(IsNotFound(*e));
    EXPECT_NE(e->message().find("密钥环"), std::string::npos) << e->message();
    EXPECT_NE(e->message().find("VELMORA_SECRETS=file"), std::string::npos) << e->message();
    // The error text can be shown to people, so it must not carry the value that was being stored.
    EXPECT_EQ(e->message().find("sk-never-stored"), std::string::npos);
    // The technical cause travels apart from the message, under "detail", so the user reads
    // Chinese while the library's wording stays available for diagnosis.
    const auto* extra = e->As<base::ErrorExtra>();
    ASSERT_TRUE(extra);
    EXPECT_NE(extra->keys.value("detail", "").find("secret service"), std::string::npos) << extra->keys.dump();
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "no-bus"));
}

TEST(SecretsFile, RoundTripInOneOwnerOnlyFile) {
  TempDir tmp;
  const fs::path path = tmp.path() / "secrets.json";
  FileStore f(path);
  auto missing = f.Get("site-token");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_TRUE(f.Delete("site-token"));  // deleting nothing is fine, and writes nothing
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(f.Set("site-token", "tok-一"));
  ASSERT_TRUE(f.Set("provider:Abc", "sk-1"));
  ASSERT_TRUE(f.Set("site-token", "tok-2"));  // replaces
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The check comes after three
  // writes, so rewriting the file must keep it readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later process reads what this one wrote.
  FileStore again(path);
  EXPECT_EQ(again.Get("site-token").value_or(""), "tok-2");
  EXPECT_EQ(again.Get("provider:Abc").value_or(""), "sk-1");
  EXPECT_FALSE(again.Get("provider:abc"));  // keys are case-sensitive
  // No size limit of the keyring applies; NUL bytes survive the JSON form.
  const std::string big(kMaxValueBytes + 1, 'x'), nul("a\0b", 3);
  ASSERT_TRUE(again.Set("big", big));
  // The string was built with an explicit length of 3, so it holds a, NUL and b. Built from the
  // literal alone it would end after a and prove nothing.
  ASSERT_TRUE(again.Set("nul", nul));
  EXPECT_EQ(FileStore(path).Get("big").value_or(""), big);
  EXPECT_EQ(FileStore(path).Get("nul").value_or(""), nul);

  ASSERT_TRUE(again.Delete("site-token"));
  EXPECT_FALSE(FileStore(path).Get("site-token"));
  EXPECT_EQ(FileStore(path).Get("provider:Abc").value_or(""), "sk-1");
  // Only the file itself is left: no temporaries of the rewrites.
  size_t entries = 0;
  // Five sets and one effective delete have rewritten the file by now; a count of 1 means that
  // only secrets.json remains.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(SecretsFile, ChosenByTheEnvironmentInTheDataRoot) {
  // The only test here that asks for the data root, which a process chooses once.
  TempDir tmp;
  ScopedEnv home("VELMORA_HOME", tmp.path().string());
  // Fails if anything in this process asked for the root before VELMORA_HOME was set, since the
  // earlier choice would stick.
  ASSERT_EQ(fs::path(appdir::Root()), tmp.path());
  ScopedEnv mode("VELMORA_SECRETS", "file");
  ASSERT_TRUE(Set("site-token", "tok-file"));
  EXPECT_EQ(Get("site-token").value_or(""), "tok-file");
  // Reading through a separate FileStore proves that the free functions wrote to secrets.json
  // directly under the root.
  EXPECT_EQ(FileStore(tmp.path() / "secrets.json").Get("site-token").value_or(""), "tok-file");
  {
    // This inner value hides "file" until the block ends; the delete after it acts on the file
    // again.
    ScopedEnv memory("VELMORA_SECRETS", "memory");
    EXPECT_FALSE(Get("site-token"));  // the stores are separate
  }
  ASSERT_TRUE(Delete("site-token"));
  EXPECT_FALSE(Get("site-token"));
}

TEST(SecretsFile, UnreadableFileIsNeverReplaced) {
  TempDir tmp;
  const std::string broken = "{\"site-token\": \"tok\", ";  // cut short
  const fs::path path = tmp.Write("secrets.json", broken);
  FileStore f(path);
  // Treating the damaged file as empty would let this write succeed and wipe out the token still
  // readable in it.
  auto set = f.Set("provider:p1", "sk-new");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message().find("sk-new"), std::string::npos);
  EXPECT_FALSE(f.Get("site-token"));
  EXPECT_FALSE(IsNotFound(f.Get("site-token").error()));
  EXPECT_FALSE(f.Delete("site-token"));
  EXPECT_EQ(velmora::testing::ReadAll(path), broken);
}

// Six threads write ten keys each through one shared store. All keys live in one file, so each Set
// has to read, change and rewrite it as one step; two overlapping rewrites would drop a key, and
// one of the 60 lookups would fail.
TEST(SecretsFile, ConcurrentWritersLoseNoKey) {
  TempDir tmp;
  FileStore f(tmp.path() / "secrets.json");
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&f, i] {
      // A failed ASSERT returns from the lambda only: that thread stops writing and the others go
      // on.
      for (int k = 0; k < 10; ++k) ASSERT_TRUE(f.Set("provider:p" + std::to_string(i) + "-" + std::to_string(k), "v"));
    });
  }
  for (auto& t : threads) t.join();
  FileStore again(tmp.path() / "secrets.json");
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 10; ++k) EXPECT_TRUE(again.Get("provider:p" + std::to_string(i) + "-" + std::to_string(k)));
  }
}

TEST(Secrets, MemoryStoreSetGetDelete) {
  ScopedEnv env("VELMORA_SECRETS", "memory");
  auto missing = Get("never-stored");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "secret not found");

  ASSERT_TRUE(Set("site-token", "tok-1"));
  EXPECT_EQ(Get("site-token").value_or(""), "tok-1");
  ASSERT_TRUE(Set("site-token", "tok-2"));  // replaces
  EXPECT_EQ(Get("site-token").value_or(""), "tok-2");
  ASSERT_TRUE(Delete("site-token"));
  EXPECT_FALSE(Get("site-token"));
  EXPECT_TRUE(Delete("site-token"));  // deleting nothing is fine
  EXPECT_TRUE(Delete("never-stored"));

  // Provider keys are looked up by exactly their key.
  ASSERT_TRUE(Set("provider:Abc", "sk-1"));
  EXPECT_EQ(Get("provider:Abc").value_or(""), "sk-1");
  EXPECT_FALSE(Get("provider:abc"));
  ASSERT_TRUE(Delete("provider:Abc"));

  // No size limit of the keyring applies in memory.
  std::string big(2561, 'x');
  ASSERT_TRUE(Set("big", big));
  EXPECT_EQ(Get("big").value_or(""), big);
  ASSERT_TRUE(Delete("big"));
}

TEST(Secrets, KeyringRefusesOversizedValueBeforeStoring) {
  // Fails on the size alone, so no keyring is contacted.
  ScopedEnv env("VELMORA_SECRETS", std::nullopt);
  auto r = Set("site-token", std::string(kMaxValueBytes + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "data passed to Set was too big");
  // With the capital M the keyring's size limit still applies; in real memory mode this value
  // would be accepted.
  ScopedEnv env2("VELMORA_SECRETS", "Memory");  // not memory mode either
  EXPECT_FALSE(Set("site-token", std::string(kMaxValueBytes + 1, 'x')));
}

// Each thread owns one key, so it must read back exactly what it just wrote, whatever the others
// do. The extra read of "site-token" only adds traffic on a shared key, and its result does not
// matter.
TEST(Secrets, MemoryStoreIsSafeForConcurrentUse) {
  ScopedEnv env("VELMORA_SECRETS", "memory");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      std::string key = "provider:p" + std::to_string(i);
      for (int k = 0; k < 200; ++k) {
        ASSERT_TRUE(Set(key, std::to_string(k)));
        ASSERT_EQ(Get(key).value_or(""), std::to_string(k));
        (void)Get("site-token");
      }
      ASSERT_TRUE(Delete(key));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(Get("provider:p" + std::to_string(i)));
}

}  // namespace
}  // namespace velmora::secrets
