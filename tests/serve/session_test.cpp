// Session cookies, host labels and the server's secret, in process: a cookie
// stands only for what it was made for, on the server that made it, until
// it ends; the secret is kept for the user alone.
#include "tools/ambrel/serve/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/ambrel/serve/origins.h"
#include "tools/ambrel/serve/server_key.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Exercises cookie signing, host labels, cookie parsing, admissions and the secret file by direct
// calls, with no server running. Keys are built from a fill byte, a folder and a port, so two keys
// can differ in one ingredient alone. The time is passed in as an argument, so the end of a
// session is checked without sleeping. The secret tests work on real files in a temporary folder,
// because modes and ownership are part of what they check.
constexpr auto kLife = std::chrono::seconds(3600);

// Equal fills give equal secrets, so a test decides whether two keys share theirs.
ServerSecret SecretOf(std::uint8_t fill) {
  ServerSecret secret;
  secret.fill(fill);
  return secret;
}

TEST(SessionSignerTest, ACookieStandsOnlyForItsOwnOriginAndServerUntilItEnds) {
  const ServerKey key(SecretOf(1), "/srv/docs", 8080);
  const SessionSigner signer(key, kLife);
  const auto now = SessionSigner::Clock::now();
  const std::string cookie = signer.Issue("guide.amb", "0123456789abcdef0123456789abcdef", now);

  const auto session = signer.Verify(cookie, "guide.amb", now);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->opener, "0123456789abcdef0123456789abcdef");
  // The id comes from the signer: Issue was given only a scope, an opener and a time.
  EXPECT_EQ(session->id.size(), 32u);

  // Another document, another server (folder, port or secret), another
  // secret's value, a changed byte anywhere, and an ended life: none.
  const ServerKey otherFolder(SecretOf(1), "/srv/other", 8080);
  const ServerKey otherPort(SecretOf(1), "/srv/docs", 8081);
  const ServerKey otherSecret(SecretOf(2), "/srv/docs", 8080);
  EXPECT_FALSE(signer.Verify(cookie, "", now));
  EXPECT_FALSE(signer.Verify(cookie, "notes.txt", now));
  for (const ServerKey* other : {&otherFolder, &otherPort, &otherSecret}) {
    EXPECT_FALSE(SessionSigner(*other, kLife).Verify(cookie, "guide.amb", now));
  }
  for (std::size_t i = 0; i < cookie.size(); ++i) {
    std::string changed = cookie;
    // A '1' becomes '2' and anything else '1', so the byte really differs; writing '1' everywhere
    // would leave some cookies intact, and those would rightly verify.
    changed[i] = changed[i] == '1' ? '2' : '1';
    EXPECT_FALSE(signer.Verify(changed, "guide.amb", now)) << changed;
  }
  // One second past the end: what happens at the exact moment of ending is not settled here.
  EXPECT_FALSE(signer.Verify(cookie, "guide.amb", now + kLife + 1s));
  for (const char* malformed : {"", ".", "...", "1.2.3.4.5", "x.y.z.w"}) {
    EXPECT_FALSE(signer.Verify(malformed, "guide.amb", now)) << malformed;
  }

  // A session past half its life is renewed as the same session.
  EXPECT_FALSE(signer.WantsRenewal(*session, now + kLife / 4));
  // With a life of 3600 s, the quarter is 900 s and asks for no renewal, while three quarters is
  // 2700 s and does.
  EXPECT_TRUE(signer.WantsRenewal(*session, now + kLife * 3 / 4));
  // Renewed at 2700 s and verified at 3601 s, when the first cookie was refused above, so success
  // shows that the end moved.
  const auto renewed = signer.Verify(signer.Renewed(*session, "guide.amb", now + kLife * 3 / 4),
                                     "guide.amb", now + kLife + 1s);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->id, session->id);
  EXPECT_EQ(renewed->opener, session->opener);

  // Form tokens are per session and per server.
  EXPECT_NE(signer.FormToken(session->id), signer.FormToken(renewed->id + "0"));
  // Same secret, folder and session id: the port alone must change the token.
  EXPECT_NE(signer.FormToken(session->id), SessionSigner(otherPort, kLife).FormToken(session->id));
}

TEST(SessionSignerTest, CookiesVerifiedBeforeStillEndAndStandForNothingElse) {
  const ServerKey key(SecretOf(1), "/srv/docs", 8080);
  const SessionSigner signer(key, kLife);
  const auto now = SessionSigner::Clock::now();
  // More cookies than the signer keeps, each verified twice, the second time
  // after others took its place or not.
  std::vector<std::string> cookies;
  // Each cookie has a scope of its own, doc0 to doc599, and an empty opener.
  for (int i = 0; i < 600; ++i) cookies.push_back(signer.Issue("doc" + std::to_string(i), {}, now));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    const auto session = signer.Verify(cookies[i], "doc" + std::to_string(i), now);
    ASSERT_TRUE(session) << i;
    ids.push_back(session->id);
  }
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    const std::string scope = "doc" + std::to_string(i);
    // This success comes just before the refusals below, so they are tried on a cookie verified a
    // moment ago: remembering it must not skip the checks of scope, time and exact bytes.
    const auto again = signer.Verify(cookies[i], scope, now);
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->id, ids[i]);
    // Kept or not: not at another origin, not once ended, not with a byte
    // changed or cut.
    EXPECT_FALSE(signer.Verify(cookies[i], "doc" + std::to_string(i + 1), now)) << i;
    EXPECT_FALSE(signer.Verify(cookies[i], scope, now + kLife + 1s)) << i;
    EXPECT_FALSE(signer.Verify(cookies[i].substr(0, cookies[i].size() - 1), scope, now)) << i;
    EXPECT_FALSE(signer.Verify(cookies[i] + "0", scope, now)) << i;
  }
}

TEST(HostLabelsTest, EachDocumentsHostTakesItsOwnLabelAloneAskedOnceOrOften) {
  const ServerKey key(SecretOf(1), "/srv/docs", 8080);
  const HostLabels hosts(key, 8080);
  const ServerKey otherKey(SecretOf(2), "/srv/docs", 8080);
  const HostLabels otherServer(otherKey, 8080);
  std::vector<std::string> documents;
  for (int i = 0; i < 200; ++i) documents.push_back("shelf/book" + std::to_string(i) + ".amb");
  // The second round asks again for labels already made, which must pass the same checks.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < documents.size(); ++i) {
      const std::string label = hosts.LabelOf(documents[i]);
      EXPECT_TRUE(hosts.IsLabelOf(documents[i], label)) << documents[i];
      // The remainder wraps the last document, 199, round to document 0.
      EXPECT_FALSE(hosts.IsLabelOf(documents[(i + 1) % documents.size()], label)) << documents[i];
      EXPECT_FALSE(hosts.IsLabelOf(documents[i], otherServer.LabelOf(documents[i])));
      EXPECT_FALSE(hosts.IsLabelOf(documents[i], label.substr(0, label.size() - 1)));
    }
  }
  // The host names it: this port, any letter case; a label of one part.
  const std::string label = hosts.LabelOf(documents[0]);
  std::string upper = label + ".LocalHost:8080";
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string host;
    std::optional<std::string> label;
  } cases[] = {
      {"127.0.0.1:8080", ""},
      {"LOCALHOST:8080", ""},
      {"localhost", ""},
      {label + ".localhost:8080", label},
      {upper, label},
      {label + ".localhost:8081", std::nullopt},
      {"a." + label + ".localhost:8080", std::nullopt},
      {"book0-1234.localhost:8080", std::nullopt},
      {"example.com:8080", std::nullopt},
      {".localhost:8080", std::nullopt},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(hosts.LabelOfHost(&host), expected) << host;
  // Without a host the answer is nullopt; an empty label would hold a value and fail this check.
  EXPECT_FALSE(hosts.LabelOfHost(nullptr));
}

TEST(SessionSignerTest, OnlyItsOwnCookieIsReadOutOfAHeaderOfManyOthers) {
  const std::string filler(4000, 'x');
  // Eight cookies of 4008 bytes each put 32064 bytes ahead of the first one wanted.
  std::string header;
  for (int i = 0; i < 8; ++i) header += "junk" + std::to_string(i) + "=" + filler + "; ";
  header += "ambrel_session_8080=first; other=1; ambrel_session_8080=second";
  // A name sent twice yields both values, in header order.
  EXPECT_EQ(CookieValues(header, "ambrel_session_8080"),
            (std::vector<std::string>{"first", "second"}));
  // The name asked for is only the start of this cookie's name, so the match must run up to the
  // equals sign.
  EXPECT_TRUE(CookieValues("ambrel_session_80800=x", "ambrel_session_8080").empty());
}

TEST(AdmissionStoreTest, PasswordsGivenCountForTheSessionAndTheIndexThatOpenedIt) {
  // Both bounds are 2, so a third package or a third session pushes one out.
  AdmissionStore admissions(2, 2);
  const Session document{"doc1", "index1", 0};
  admissions.Admit(document, "/srv/locked.amb");
  EXPECT_TRUE(admissions.IsAdmitted("doc1", "/srv/locked.amb"));
  EXPECT_FALSE(admissions.IsAdmitted("index1", "/srv/locked.amb"));
  // The search check goes by the opener, index1, which is not itself admitted to the package.
  EXPECT_TRUE(admissions.AdmitsForSearch("index1", "/srv/locked.amb"));
  EXPECT_FALSE(admissions.AdmitsForSearch("index2", "/srv/locked.amb"));

  // Bounded: the oldest package of a session, then the least recently
  // admitting session, are forgotten.
  admissions.Admit(document, "/srv/b.amb");
  admissions.Admit(document, "/srv/c.amb");
  EXPECT_FALSE(admissions.IsAdmitted("doc1", "/srv/locked.amb"));
  admissions.Admit(Session{"doc2", "", 0}, "/srv/b.amb");
  // doc1 admitted last before doc2 did, so doc3 takes its place, and b.amb, still held for doc1
  // until now, goes with it.
  admissions.Admit(Session{"doc3", "", 0}, "/srv/b.amb");
  EXPECT_FALSE(admissions.IsAdmitted("doc1", "/srv/b.amb"));
  EXPECT_TRUE(admissions.IsAdmitted("doc3", "/srv/b.amb"));
}

// Uses lstat so that a symlink is not followed, and drops the file type bits. A failure gives 0,
// which matches no mode expected here.
mode_t ModeOf(const fs::path& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(ServerSecretTest, IsMadeForTheUserAloneKeptAndRenewedOnlyWhenAsked) {
  TempDir scratch;
  const fs::path folder = scratch.Path() / "state" / "ambrel";
  // With no mask the process strips no permission bits, so 0700 and 0600 must come from
  // LoadServerSecret itself. The mask is process-wide and is put back right after.
  const mode_t oldMask = umask(0);
  const ServerSecret made = LoadServerSecret(folder, false);
  umask(oldMask);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder / "serve-secret"), 0600u);
  EXPECT_EQ(LoadServerSecret(folder, false), made);
  const ServerSecret renewed = LoadServerSecret(folder, true);
  EXPECT_NE(renewed, made);
  EXPECT_EQ(LoadServerSecret(folder, false), renewed);
  // Only the secret is left in the folder: no half-written copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(ServerSecretTest, RefusesASecretOthersCouldReadOrChangeAndADamagedOne) {
  TempDir scratch;
  const fs::path folder = scratch.Path() / "ambrel";
  LoadServerSecret(folder, false);
  const fs::path file = folder / "serve-secret";
  // Gives the message of the refusal, or an empty string if the secret loads; an exception of
  // another type escapes and fails the test.
  const auto refusal = [&] {
    try {
      LoadServerSecret(folder, false);
    } catch (const ServerSecretError& error) {
      return std::string(error.what());
    }
    return std::string();
  };

  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_NE(refusal().find("can be read by other users"), std::string::npos) << refusal();
  // Back to owner only, so that the damage is the one thing left to refuse. Truncating the file
  // below keeps this mode.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(file, std::ios::trunc) << "short\n";
  EXPECT_NE(refusal().find("is damaged"), std::string::npos) << refusal();
  // --new-token mends both.
  EXPECT_NO_THROW(LoadServerSecret(folder, true));
  EXPECT_EQ(refusal(), "");

  // The file is sound again; only the folder's mode, 0702, is wrong.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::others_write);
  EXPECT_NE(refusal().find("other users can write to it"), std::string::npos) << refusal();
  fs::permissions(folder, fs::perms::owner_all);
  // Giving a folder to another user generally takes root, so other users skip this part.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_NE(refusal().find("belongs to another user (uid 65534)"), std::string::npos)
        << refusal();
  }
}

}  // namespace
