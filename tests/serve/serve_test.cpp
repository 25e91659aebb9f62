// `ambrel serve` over HTTP: the token and the session cookie, the statuses of
// the handler's answers, confinement to the served folder, passwords per
// session, and the bounds on requests. The built tool runs as a child process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "package/package_writer.h"
#include "platform/unique.h"
#include "tests/serve/serve_process.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The packages below are locked with the same words written out as a UTF-16 literal, and queries
// spell them with %20. All of these spellings have to change together, or the right password turns
// into a wrong one.
constexpr char kPassword[] = "tide pool 42";

void WritePackage(const fs::path& path, const std::u16string& startFile,
                  const std::vector<std::pair<std::u16string, std::string>>& streams,
                  const std::u16string& password = u"") {
  // An empty startFile is passed on as it is; nostart.amb relies on that to bring out error page
  // 204. The empty default password suits the packages that tests open without giving one.
  WriteServedPackage(path, startFile, streams, password);
}

// The form token of a password form page, or "".
std::string FormTokenIn(const std::string& page) {
  // The search needs the two attributes in exactly this order with one space between them. If the
  // form's markup changes, the token comes back empty and the posts built on it are answered with
  // 403.
  const std::string marker = "name=\"form_token\" value=\"";
  const std::size_t start = page.find(marker);
  if (start == std::string::npos) return {};
  const std::size_t value = start + marker.size();
  return page.substr(value, page.find('"', value) - value);
}

// Posts `password` as the browser would: through the form the page gives,
// on the document's own origin.
httplib::Result PostThroughForm(httplib::Client& client, Browsing& browsing,
                                const std::string& path, const std::string& password) {
  // Enter gives the host and the cookie of the document's own origin. Without them the request
  // falls back to the index's host and cookie, so a failed entry shows up as an unexpected status
  // in the calling test.
  const auto origin = browsing.Enter(path);
  const httplib::Headers headers{{"Host", origin ? origin->first : "127.0.0.1"},
                                 {"Cookie", origin ? origin->second : browsing.IndexCookie()}};
  // The form has to be fetched with the same headers as the post, because its token belongs to the
  // session that asked for the page. A page without a form yields an empty token, and the post is
  // still sent.
  const auto form = client.Get(path.c_str(), headers);
  const std::string token = form ? FormTokenIn(form->body) : "";
  httplib::Params fields{{"form_token", token}, {"password", password}};
  // Passing Params makes httplib send an urlencoded form, so spaces and non-ASCII bytes in the
  // password are escaped here and callers pass them raw.
  return client.Post(path.c_str(), headers, fields);
}

// Shares one server process and its folders among the tests of the suite. Tests keep apart by
// opening a new session each time they need one, since admissions and origins hang on the session
// cookie. Files a test adds to the root stay there for the tests that run after it.
class ServeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Three separate folders: the one being served, one beside it whose contents must not come
    // out, and one handed to the server process for its own use.
    root_ = std::make_unique<TempDir>();
    outside_ = std::make_unique<TempDir>();
    scratch_ = std::make_unique<TempDir>();
    const fs::path& root = root_->Path();
    WritePackage(root / "guide.amb", u"index.htm",
                 {{u"index.htm", "<a href=\"pages/a.htm\">A</a>"},
                  {u"pages/a.htm", "<p id=\"a\">page a</p>"},
                  {u"style.css", "p{}"}});
    WritePackage(root / "locked.amb", u"index.htm", {{u"index.htm", "<p>locked contents</p>"}},
                 u"tide pool 42");
    // The package has a stream but names no start page, so asking for its root must end in an
    // error page even though index.htm exists.
    WritePackage(root / "nostart.amb", u"", {{u"index.htm", "x"}});
    fs::create_directories(root / "sub");
    WritePackage(root / "sub" / "inner.amb", u"index.htm", {{u"index.htm", "inner"}});
    // The name promises a package and the content is plain text, which leads to the 500 case and
    // not to a 404.
    root_->WriteFile("broken.amb", Bytes("not a compound file"));
    root_->WriteFile("notes.txt", Bytes("plain notes"));
    root_->WriteFile("logo.svg", Bytes("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
    WritePackage(outside_->Path() / "secret.amb", u"index.htm", {{u"index.htm", "secret"}});
    outside_->WriteFile("secret.txt", Bytes("secret"));
    // Three links for three cases: a link to a file inside the root is served, while a link to a
    // package outside and a link to a whole folder outside are refused.
    fs::create_symlink(root / "guide.amb", root / "inside-link.amb");
    fs::create_symlink(outside_->Path() / "secret.amb", root / "out-link.amb");
    fs::create_symlink(outside_->Path(), root / "outdir");
    // A fatal assertion inside a helper leaves just that helper, so the failure is looked up here.
    // The server is then not started, and SetUp fails each test with "no server".
    if (HasFatalFailure()) return;
    server_ = std::make_unique<ServeProcess>(root, scratch_->Path());
  }
  static void TearDownTestSuite() {
    // The server goes first, so that it is gone before the folders it was given are dropped.
    server_.reset();
    scratch_.reset();
    outside_.reset();
    root_.reset();
  }

  void SetUp() override {
    // The pointer is tested before it is used, both in the condition and in the message, because
    // SetUpTestSuite may have returned before creating the server.
    ASSERT_TRUE(server_ && server_->Started()) << (server_ ? server_->Output() : "no server");
  }

  static httplib::Client Client() {
    // A new client for each call keeps tests from sharing a connection, which also lets Get run
    // from several threads at once.
    httplib::Client client("127.0.0.1", server_->Port());
    client.set_read_timeout(20);
    return client;
  }

  static std::string OpenSession() { return server_->OpenSession(); }

  // The browsing of the session `cookie` opened (one per session, so that a
  // document's origin is entered once).
  static Browsing& BrowsingOf(const std::string& cookie) {
    // Get is called from many threads with the same cookie, so lookup and creation happen under
    // one lock. The lock covers the map alone; the Browsing is used after it is released. Entries
    // are not erased, so the returned reference stays valid.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Browsing>> all;
    const std::lock_guard lock(mutex);
    // The port is part of the key, so equal cookies from servers on different ports would not
    // share an entry.
    std::unique_ptr<Browsing>& browsing = all[std::to_string(server_->Port()) + cookie];
    if (!browsing) browsing = std::make_unique<Browsing>(server_->Port(), cookie);
    return *browsing;
  }

  // As the session's browser asks: "/" of the index, anything else from its
  // document's origin.
  static httplib::Result Get(const std::string& path, const std::string& cookie,
                             httplib::Headers headers = {}) {
    std::optional<std::pair<std::string, std::string>> origin;
    // An empty cookie stands for a browser without a session: nothing is entered, and the request
    // goes to the index's address as httplib names it. The same fallback applies when the
    // document's origin could not be entered.
    if (!cookie.empty() && path != "/") origin = BrowsingOf(cookie).Enter(path);
    if (origin) headers.emplace("Host", origin->first);
    // The headers are a by-value copy of the caller's, so adding to them here does not change a
    // test's table. The document's cookie replaces the index's, since a session cookie counts on
    // its own origin alone.
    headers.emplace("Cookie", origin ? origin->second : cookie);
    return Client().Get(path.c_str(), headers);
  }

  static httplib::Result PostPassword(const std::string& path, const std::string& cookie,
                                      const std::string& password) {
    // One client serves both steps of the helper, which takes it by reference: fetching the form
    // and posting it.
    auto client = Client();
    return PostThroughForm(client, BrowsingOf(cookie), path, password);
  }

  static std::string RawGet(const std::string& target, const std::string& cookie,
                            const std::string& extraHeaders = "") {
    // Sends the target byte for byte, which matters for dot segments and odd slashes that a client
    // library might rewrite. Each extra header must bring its own line end, as the text is pasted
    // into the request head.
    if (!cookie.empty()) return BrowsingOf(cookie).Raw("GET", target, extraHeaders);
    return RawExchange(server_->Port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                            extraHeaders + "Connection: close\r\n\r\n");
  }

  static inline std::unique_ptr<TempDir> root_;
  static inline std::unique_ptr<TempDir> outside_;
  static inline std::unique_ptr<TempDir> scratch_;
  static inline std::unique_ptr<ServeProcess> server_;
};

TEST_F(ServeTest, PrintsALoopbackAddressWithALongRandomToken) {
  EXPECT_GE(server_->Token().size(), 32u);  // 128 bits or more, in hex
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test.
  EXPECT_EQ(server_->TokenUrl().rfind("http://127.0.0.1:", 0), 0u);
}

TEST_F(ServeTest, WithoutTheTokenOrItsCookieEveryPathIsRefused) {
  const std::vector<std::string> paths = {"/", "/guide.amb/", "/notes.txt", "/?token=0123",
                                          "/?token=" + server_->Token() + "0"};
  // The last path carries the real token with one character more, so a comparison that looked just
  // at the beginning would let it through.
  for (const std::string& path : paths) {
    const auto answer = Get(path, "");
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 403) << path;
    EXPECT_EQ(answer->body.find("page a"), std::string::npos);
  }
  // The cookie is named with this server's port but its value is made up. Having a cookie is not
  // enough; the value has to be one that the server handed out.
  const auto forged = Get("/guide.amb/", "ambrel_session_" + std::to_string(server_->Port()) + "=" +
                                             std::string(32, '0'));
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
}

TEST_F(ServeTest, TheTokenSetsAStrictHttpOnlyCookieAndIsTakenOutOfTheAddress) {
  const auto answer =
      Client().Get(("/guide.amb/?x=1&token=" + server_->Token() + "&ambpswd=abc").c_str());
  ASSERT_TRUE(answer);
  // httplib does not follow redirects unless told to, so the 303 itself is seen here together with
  // its headers.
  EXPECT_EQ(answer->status, 303);
  // Of the three query fields, x stays, while token and ambpswd are dropped. The address left in
  // the browser's history therefore holds neither secret.
  EXPECT_EQ(answer->get_header_value("Location"), "/guide.amb/?x=1");
  const std::string cookie = answer->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;

  // The cookie taken from the redirect is tried at once, which shows that it opens a session and
  // not merely that it was set.
  const auto index = Get("/", CookieOf(cookie));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("href=\"/guide.amb/\""), std::string::npos) << index->body;
  EXPECT_NE(index->body.find("href=\"/sub/inner.amb/\""), std::string::npos);
  EXPECT_NE(index->body.find("href=\"/locked.amb/\""), std::string::npos);
  // Symbolic links are not followed by the listing.
  EXPECT_EQ(index->body.find("out-link.amb"), std::string::npos);
  // This also covers the linked folder, whose files would be listed under names that contain the
  // word.
  EXPECT_EQ(index->body.find("secret"), std::string::npos);
}

TEST_F(ServeTest, AnswersOnlyItsOwnNamesAndToNoOtherOriginsFrame) {
  const std::string cookie = OpenSession();
  const std::string port = std::to_string(server_->Port());
  // The session cookie goes along with every host tried here, so a refusal can come from the Host
  // header and not from a lacking session.
  const auto withHost = [&](const std::string& target, const std::string& host) {
    return RawExchange(server_->Port(), "GET " + target + " HTTP/1.1\r\nHost: " + host +
                                            "\r\nCookie: " + cookie +
                                            "\r\nConnection: close\r\n\r\n");
  };
  // A rebound name carries the cookie but gets nothing.
  for (const std::string& host : std::vector<std::string>{
           "evil.example:" + port, "evil.example", "127.0.0.1:1", "localhost:" + port + "0"}) {
    const std::string answer = withHost("/guide.amb/", host);
    EXPECT_EQ(StatusOf(answer), 421) << host;
    EXPECT_EQ(answer.find("page a"), std::string::npos) << host;
  }
  // Both loopback names count as the index when they carry the right port; the refused list above
  // has the same name with a digit added to the port.
  EXPECT_EQ(StatusOf(withHost("/", "localhost:" + port)), 200);
  EXPECT_EQ(StatusOf(withHost("/", "127.0.0.1:" + port)), 200);

  // Every answer, whatever made it, forbids framing and embedding by another
  // origin.
  const std::vector<std::string> answers = {
      withHost("/", "127.0.0.1"),
      withHost("/", "evil.example"),
      RawGet("/guide.amb/", ""),
      RawGet("/missing.txt", cookie),
      RawGet("/notes.txt", cookie),
      RawGet("/guide.amb", cookie),
      RawGet("/guide.amb/" + std::string(10000, 'a'), cookie)};
  // The answers come from different places in the server: a page, a wrong host, a lacking session,
  // a missing file, a plain file, a redirect and an overlong address. A header added in just one
  // of those places would fail for the others.
  for (const std::string& answer : answers) {
    // The search is cut off at the blank line, so the same text inside a body would not count as a
    // header.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    EXPECT_NE(head.find("Content-Security-Policy: frame-ancestors 'self'"), std::string::npos)
        << head;
    EXPECT_NE(head.find("X-Frame-Options: SAMEORIGIN"), std::string::npos) << head;
    EXPECT_NE(head.find("Cross-Origin-Resource-Policy: same-origin"), std::string::npos) << head;
  }
}

TEST_F(ServeTest, RedirectsStayOnThisServer) {
  const std::string cookie = OpenSession();
  const std::string port = std::to_string(server_->Port());
  const std::string documentOrigin = R"(http://[0-9a-z-]+-[0-9a-f]{32}\.localhost:)" + port;
  // A path of this origin, the index's or a document's: never "//host".
  const std::regex own("(" + documentOrigin + "|http://127\\.0\\.0\\.1:" + port + ")?/([^/].*)?");
  // A browser reads a Location that begins with two slashes as another host. A server that merely
  // removed the token from these targets, or added the closing slash, would send the browser to
  // evil.example.
  for (const std::string& target : std::vector<std::string>{
           "//evil.example/?token=" + server_->Token(), "///evil.example/?token=x",
           "//evil.example/x.amb", "//evil.example/x.txt", "//evil.example/x.amb/"}) {
    const std::string answer = RawExchange(
        server_->Port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                             "\r\nConnection: close\r\n\r\n");
    const int status = StatusOf(answer);
    // Two kinds of redirect can answer these targets: 302 where a slash is added to a package, and
    // 303 where a token is taken out or a document is handed over.
    EXPECT_TRUE(status == 302 || status == 303) << target << ": " << status;
    const std::string location = HeaderOf(answer, "Location");
    EXPECT_TRUE(std::regex_match(location, own)) << target << " -> " << location;
  }
}

TEST_F(ServeTest, EachDocumentHasAnOriginOfItsOwnEnteredByAOneTimeTicket) {
  const std::string indexCookie = OpenSession();
  const auto raw = [&](const std::string& target, const std::string& host,
                       const std::string& cookie) {
    return RawExchange(server_->Port(), "GET " + target + " HTTP/1.1\r\nHost: " + host +
                                            "\r\nCookie: " + cookie +
                                            "\r\nConnection: close\r\n\r\n");
  };
  // Asks the index's host for a document and returns where it sends the browser. EXPECT is used
  // because ASSERT cannot stand in a lambda that returns a value.
  const auto handOver = [&] {
    const std::string answer = raw("/guide.amb/pages/a.htm", "127.0.0.1", indexCookie);
    EXPECT_EQ(StatusOf(answer), 303);
    return HeaderOf(answer, "Location");
  };
  const std::string port = std::to_string(server_->Port());
  // The first group is the document's host with its port, the second the path with its ticket. The
  // host label ends in 32 hex digits, and so does the ticket.
  const std::regex handedOver("http://(guide-[0-9a-f]{32}\\.localhost:" + port +
                              ")(/guide\\.amb/pages/a\\.htm\\?ticket=[0-9a-f]{32})");
  const std::string ended = "http://127.0.0.1:" + port + "/?session=ended";
  std::smatch parts;
  const std::string first = handOver();
  ASSERT_TRUE(std::regex_match(first, parts, handedOver)) << first;
  // The match results point into the string they were made from, so both parts are copied out
  // before the same variable is used for the second hand-over.
  const std::string guideHost = parts.str(1);
  const std::string firstTicket = parts.str(2);
  // The second document belongs to a session of its own, which gives the table below a valid
  // cookie and host that are foreign to the guide.
  const auto notes = BrowsingOf(OpenSession()).Enter("/notes.txt");
  ASSERT_TRUE(notes);
  const auto& [notesHost, notesCookie] = *notes;
  EXPECT_NE(notesHost, guideHost);
  // The same document, asked for again, is handed over to the same host.
  const std::string again = handOver();
  ASSERT_TRUE(std::regex_match(again, parts, handedOver)) << again;
  EXPECT_EQ(parts.str(1), guideHost);

  // A ticket opens only its own document's origin, and only once; a used
  // one leads back to the index, which hands over anew.
  const std::string elsewhere = raw(firstTicket, notesHost, "");
  EXPECT_EQ(StatusOf(elsewhere), 303);
  EXPECT_EQ(HeaderOf(elsewhere, "Location"), "http://127.0.0.1:" + port + "/guide.amb/pages/a.htm");
  const std::string entered = raw(firstTicket, guideHost, "");
  EXPECT_EQ(StatusOf(entered), 303);
  // The answer leads to the same path without the ticket, so a reload does not present a used one.
  EXPECT_EQ(HeaderOf(entered, "Location"), "/guide.amb/pages/a.htm");
  const std::string setCookie = HeaderOf(entered, "Set-Cookie");
  EXPECT_EQ(setCookie.find("Domain"), std::string::npos) << setCookie;  // host-only
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos) << setCookie;
  const std::string guideCookie = CookieOf(setCookie);
  const std::string reused = raw(firstTicket, guideHost, "");
  EXPECT_EQ(StatusOf(reused), 303);
  EXPECT_EQ(HeaderOf(reused, "Location"), ended);
  // A used ticket must not set a cookie, or anyone who saw the address later could enter with it.
  EXPECT_EQ(HeaderOf(reused, "Set-Cookie"), "");

  // Each origin serves its own document and nothing else; each session
  // cookie counts on its own origin only, and a page without one leads to
  // the index.
  const std::string guideName = guideHost.substr(0, guideHost.find(':'));
  struct Case {
    std::string target;
    std::string host;
    std::string cookie;
    int status;
  };
  // Three refusals are told apart. A document's host sends a request it cannot serve back with
  // 303, even under a made-up label of the right form. The index answers a cookie that is not its
  // own with 403. A name of another form, or the wrong port, gets 421.
  const std::vector<Case> cases = {
      {"/guide.amb/pages/a.htm", guideHost, guideCookie, 200},
      {"/guide.amb/style.css", guideHost, guideCookie, 200},
      // Another document's path leads to the index, which hands over to
      // that document's own host.
      {"/notes.txt", guideHost, guideCookie, 303},
      {"/locked.amb/", guideHost, guideCookie, 303},
      {"/", guideHost, guideCookie, 303},
      {"/notes.txt", notesHost, notesCookie, 200},
      {"/notes.txt", notesHost, guideCookie, 303},
      {"/guide.amb/pages/a.htm", guideHost, indexCookie, 303},
      {"/guide.amb/pages/a.htm", guideHost, notesCookie, 303},
      {"/", "127.0.0.1:" + port, guideCookie, 403},
      {"/", "127.0.0.1:" + port, indexCookie, 200},
      // Host names this server did not make.
      {"/guide.amb/pages/a.htm", "guide-" + std::string(32, '0') + ".localhost:" + port,
       guideCookie, 303},
      {"/guide.amb/pages/a.htm", "x." + guideHost, guideCookie, 421},
      {"/guide.amb/pages/a.htm", guideName + ":1", guideCookie, 421},
  };
  for (const Case& c : cases) {
    const std::string answer = raw(c.target, c.host, c.cookie);
    EXPECT_EQ(StatusOf(answer), c.status)
        << c.target << " at " << c.host << " with " << c.cookie.substr(0, 20);
    if (c.status != 200) {
      // The refused cases include the guide's own page, so its text must not come along with the
      // redirect or the error.
      EXPECT_EQ(answer.find("page a"), std::string::npos);
    }
  }
}

TEST_F(ServeTest, APasswordPostedFromAnyOtherPageIsRefused) {
  const std::string indexCookie = OpenSession();
  auto client = Client();
  const auto origin = BrowsingOf(indexCookie).Enter("/locked.amb/");
  ASSERT_TRUE(origin);
  const std::string& cookie = origin->second;
  // Host and cookie are the right ones in every post below, which leaves the token and the Origin
  // header as the only things that vary.
  const httplib::Headers own_headers{{"Host", origin->first}, {"Cookie", cookie}};
  const auto form = client.Get("/locked.amb/", own_headers);
  ASSERT_TRUE(form);
  const std::string token = FormTokenIn(form->body);
  // The length check also makes sure that a token was found at all; with an empty one the cases
  // below would be the same.
  ASSERT_GE(token.size(), 32u) << form->body;
  const std::string own = "http://" + origin->first;
  struct Post {
    std::string token;
    std::string origin;  // "" sends none
  };
  // The first two cases have a bad token and no Origin. The other four carry the valid token and
  // fail on the Origin alone: a neighbouring port, the index of this very server, a foreign site,
  // and the "null" that browsers send for pages without a usable origin.
  const std::vector<Post> refused = {
      {"", ""},
      {std::string(token.size(), '0'), ""},
      {token, "http://127.0.0.1:" + std::to_string(server_->Port() + 1)},
      {token, "http://127.0.0.1:" + std::to_string(server_->Port())},  // the index's
      {token, "http://evil.example"},
      {token, "null"},
  };
  for (const Post& post : refused) {
    httplib::Headers headers = own_headers;
    if (!post.origin.empty()) headers.emplace("Origin", post.origin);
    // The password is correct each time, so a server that checked it without regard to token or
    // origin would admit the session and fail the test.
    httplib::Params fields{{"form_token", post.token}, {"password", kPassword}};
    const auto answer = client.Post("/locked.amb/", headers, fields);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403) << post.token << " " << post.origin;
    EXPECT_EQ(answer->body.find("locked contents"), std::string::npos);
  }
  // Another session's token is not this one's.
  const auto otherForm = Get("/locked.amb/", OpenSession());
  ASSERT_TRUE(otherForm);
  EXPECT_NE(FormTokenIn(otherForm->body), token);
  // The same session still gets the form, which shows that none of the refused posts admitted it
  // behind the 403.
  const auto still = client.Get("/locked.amb/", own_headers);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 401);

  // The same token is used once more after the refusals, now with the document's own origin. Just
  // the Origin differs from the refused posts, so it must have been the reason for those.
  httplib::Params fields{{"form_token", token}, {"password", kPassword}};
  httplib::Headers headers = own_headers;
  headers.emplace("Origin", own);
  const auto accepted = client.Post("/locked.amb/", headers, fields);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 303);
}

TEST_F(ServeTest, AnswersCarryTheHandlersTypeBodyAndAFittingStatus) {
  const std::string cookie = OpenSession();
  // One request and what must come back. A row with an error page number is compared with that
  // whole page, any other row by a piece of its body.
  struct Case {
    std::string path;
    int status;
    std::string type;
    unsigned errorPage;  // 0: the body is checked by `bodyPart`
    std::string bodyPart;
  };
  const std::vector<Case> cases = {
      {"/guide.amb/", 200, "text/html", 0, "pages/a.htm"},
      {"/guide.amb/pages/a.htm", 200, "text/html", 0, "page a"},
      {"/guide.amb/style.css", 200, "text/css", 0, "p{}"},
      {"/sub/inner.amb/", 200, "text/html", 0, "inner"},
      {"/inside-link.amb/pages/a.htm", 200, "text/html", 0, "page a"},
      {"/notes.txt", 200, "text/plain", 0, "plain notes"},
      // A type the built-in table lacks, from the system's, as the core gives it.
      {"/logo.svg", 200, "image/svg+xml", 0, "<svg"},
      {"/guide.amb/missing.htm", 404, "text/html", 210, ""},
      {"/guide.amb/nowhere/a.htm", 404, "text/html", 214, ""},
      {"/missing.amb/", 404, "text/html", 216, ""},
      {"/nostart.amb/", 404, "text/html", 204, ""},
      {"/guide.amb//", 400, "text/html", 215, ""},
      {"/broken.amb/index.htm", 500, "text/html", 206, ""},
  };
  for (const Case& c : cases) {
    const auto answer = Get(c.path, cookie);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->status, c.status) << c.path;
    // Compared as a prefix, so a charset after the type is allowed.
    EXPECT_EQ(answer->get_header_value("Content-Type").rfind(c.type, 0), 0u)
        << c.path << ": " << answer->get_header_value("Content-Type");
    if (c.errorPage != 0) {
      // The handler's page, whole around the links the server adds to it.
      const auto page = ErrorPageBytes(c.errorPage);
      std::string body = answer->body;
      const std::size_t links = body.find("<p id=\"way-back\">");
      ASSERT_NE(links, std::string::npos) << c.path;
      // The search finds where the closing tag begins, and 5 is the length of that tag with its
      // newline. With the block at 100 and its end tag at 180, 85 bytes are removed. What is left
      // must equal the handler's page byte for byte.
      body.erase(links, body.find("</p>\n", links) + 5 - links);
      EXPECT_EQ(body, std::string(page.begin(), page.end())) << c.path;
    } else {
      EXPECT_NE(answer->body.find(c.bodyPart), std::string::npos) << c.path;
    }
  }
}

TEST_F(ServeTest, APackageWithoutItsSlashIsRedirectedSoRelativeLinksWork) {
  // The index page links to "pages/a.htm". Seen from /guide.amb a browser would resolve that to
  // /pages/a.htm, and from /guide.amb/ to /guide.amb/pages/a.htm.
  const auto answer = Get("/guide.amb", OpenSession());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->get_header_value("Location"), "/guide.amb/");
}

TEST_F(ServeTest, NothingOutsideTheServedFolderIsReached) {
  const std::string cookie = OpenSession();
  // The last part of the outside folder's path, used to climb out of the root and down again into
  // that folder.
  const std::string outside = outside_->Path().filename().string();
  // Sent as they are: a client library would clean some of them up.
  const std::vector<std::string> targets = {
      "/../" + outside + "/secret.txt",
      "/%2e%2e/" + outside + "/secret.txt",
      "/sub/%2E%2E/%2e%2e/" + outside + "/secret.txt",
      "/sub/..%2f..%2f" + outside + "%2fsecret.txt",
      "/..%5c" + outside + "%5csecret.txt",
      "/sub\\..\\..\\" + outside + "\\secret.txt",
      "/%252e%252e/" + outside + "/secret.txt",
      "/out-link.amb/index.htm",
      "/outdir/secret.amb/index.htm",
      "/outdir/secret.txt",
  };
  // The targets hide the climb in several ways: plain and encoded dots, encoded slashes, and
  // backslashes. With %252e a single decoding gives %2e and a second one would give a dot, so
  // decoding twice would open a way out.
  for (const std::string& target : targets) {
    const std::string answer = RawGet(target, cookie);
    const int status = StatusOf(answer);
    EXPECT_TRUE(status == 403 || status == 404) << target << "\n" << answer.substr(0, 200);
    EXPECT_EQ(answer.find("secret\n"), std::string::npos) << target;
    // The file's content is looked for right after the blank line, where a body begins. The bare
    // word would prove nothing, because the paths asked for contain it.
    EXPECT_EQ(answer.find("\r\n\r\nsecret"), std::string::npos) << target;
  }
  // The symbolic links and the dot segments are refused outright.
  EXPECT_EQ(StatusOf(RawGet("/out-link.amb/index.htm", cookie)), 403);
  EXPECT_EQ(StatusOf(RawGet("/%2e%2e/" + outside + "/secret.txt", cookie)), 403);
  // A doubled slash stays inside: it names nothing there.
  EXPECT_EQ(
      StatusOf(RawGet("//" + outside_->Path().relative_path().string() + "/secret.txt", cookie)),
      404);
}

TEST_F(ServeTest, APasswordAdmitsItsPackageForOneSessionOnly) {
  const std::string cookie = OpenSession();
  // The first visit shows the form with 401 and no complaint, since no password has been tried
  // yet.
  const auto form = Get("/locked.amb/", cookie);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 401);
  EXPECT_NE(form->body.find("type=\"password\""), std::string::npos);
  EXPECT_EQ(form->body.find("Invalid password"), std::string::npos);

  const auto wrong = PostPassword("/locked.amb/", cookie, "not it");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_NE(wrong->body.find("Invalid password"), std::string::npos);
  // The rejected password must not be repeated in the page.
  EXPECT_EQ(wrong->body.find("not it"), std::string::npos);

  const auto right = PostPassword("/locked.amb/", cookie, kPassword);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 303);
  // Success is answered with a redirect to the same address, so the browser loads the package by a
  // plain GET and a reload does not post the password again.
  EXPECT_EQ(right->get_header_value("Location"), "/locked.amb/");
  const auto admitted = Get("/locked.amb/", cookie);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->status, 200);
  EXPECT_NE(admitted->body.find("locked contents"), std::string::npos);

  // Another browser has given no password.
  const auto other = Get("/locked.amb/", OpenSession());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401);
}

TEST_F(ServeTest, AQueryPasswordWorksForThatRequestAndIsNeverLogged) {
  const std::string cookie = OpenSession();
  // The query is tried before any password is posted in this session. After a successful post the
  // 200 would say nothing about the query.
  const auto answer = Get("/locked.amb/?ambpswd=tide%20pool%2042", cookie);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("locked contents"), std::string::npos);
  // It admitted that request, not the session.
  const auto next = Get("/locked.amb/", cookie);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 401);

  // Sent for its trace in the log, so the form's way of giving a password is covered too. The
  // answer itself is checked in another test.
  PostPassword("/locked.amb/", cookie, kPassword);
  const std::string log = server_->Log();
  // The request carried a query, and the logged line has the path alone.
  EXPECT_NE(log.find("GET /locked.amb/ 200"), std::string::npos) << log;
  // The password is searched for in its plain spelling, in the percent spelling of the query and
  // in the plus spelling that forms use for spaces.
  const std::vector<std::string> secrets = {kPassword, "tide%20pool", "tide+pool",
                                            server_->Token()};
  for (const std::string& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ServeTest, EveryAnswerMadeAtOnceIsLoggedOnALineOfItsOwn) {
  const std::string cookie = OpenSession();
  const std::string path = "/guide.amb/pages/a.htm?logged=" + std::string(300, 'q');
  // With a line end on both sides, the text matches whole lines alone; two lines written into each
  // other would not be counted.
  const std::string line = "\nGET /guide.amb/pages/a.htm 200\n";
  const auto count = [&line](const std::string& log) {
    std::size_t found = 0;
    // The search moves on by one character and not by the length of the match, because
    // neighbouring lines share a line end. In "\nA\nA\n" the second match begins at the newline
    // that closes the first, and a longer step would miss it.
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      ++found;
    }
    return found;
  };
  // The log is shared with the tests that ran before, so the test works with the difference
  // between two counts.
  const std::size_t before = count(server_->Log());
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const auto answer = Get(path, cookie);
        // The threads just count, and the assertion comes after they are joined. A lost or refused
        // request then stops the test before the log is compared.
        if (answer && answer->status == 200) ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(answered.load(), kThreads * kEach);
  // Each line whole, the query left out; a line is written before its answer
  // is sent.
  const std::string log = server_->Log();
  // Eight threads with 25 requests each must add exactly 200 lines.
  EXPECT_EQ(count(log) - before, static_cast<std::size_t>(kThreads * kEach)) << log;
  EXPECT_EQ(log.find("logged="), std::string::npos);
}

TEST_F(ServeTest, OversizedRequestsAreRefused) {
  const std::string cookie = OpenSession();
  EXPECT_EQ(StatusOf(RawGet("/guide.amb/" + std::string(10000, 'a') + ".htm", cookie)), 414);
  const int oneLongHeader =
      StatusOf(RawGet("/guide.amb/", cookie, "X-Long: " + std::string(20000, 'a') + "\r\n"));
  // Either status will do for a single line of 20000 bytes; what counts is that the request is
  // refused.
  EXPECT_TRUE(oneLongHeader == 400 || oneLongHeader == 431) << oneLongHeader;
  // Four headers of 6000 bytes come to about 24000 together, so this tests the sum of the head
  // where the request before tested one long line.
  std::string manyHeaders;
  for (int i = 0; i < 4; ++i) {
    manyHeaders += "X-Part-" + std::to_string(i) + ": " + std::string(6000, 'a') + "\r\n";
  }
  EXPECT_EQ(StatusOf(RawGet("/guide.amb/", cookie, manyHeaders)), 431);
  // A flood of short header lines is cut off while it is read, not after:
  // the server stops taking bytes long before the flood's end.
  std::string flood = "GET /guide.amb/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // A line has 101 bytes, so filling 64 MiB takes more than 660000 of them. The refusal must come
  // from their number and total, as each line by itself is short.
  const std::string line = "X-Flood: " + std::string(90, 'a') + "\r\n";
  while (flood.size() < 64u * 1024 * 1024) flood += line;
  std::size_t taken = 0;
  const int flooded =
      StatusOf(RawExchange(server_->Port(), flood + "\r\n", std::chrono::seconds(20), &taken));
  EXPECT_TRUE(flooded == 400 || flooded == 431) << flooded;
  // Half of the flood is a loose bound: bytes that merely sit in socket buffers do not fail the
  // test, while a server that read to the end would.
  EXPECT_LT(taken, flood.size() / 2);
  // The body is 102400 bytes and its announced length is true, so the request is well formed and
  // is refused for its size.
  const std::string body(100 * 1024, 'a');
  const std::string post = "POST /guide.amb/ HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                           "Content-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
  EXPECT_EQ(StatusOf(RawExchange(server_->Port(), post)), 413);
}

TEST_F(ServeTest, SilentAndHalfSentClientsDoNotHoldUpOthers) {
  const std::string cookie = OpenSession();
  // The origin is entered before the server is kept busy, so the timed part below consists of one
  // exchange alone.
  const auto origin = BrowsingOf(cookie).Enter("/guide.amb/");
  ASSERT_TRUE(origin);
  std::vector<std::thread> stalled;
  // Each holds a connection without finishing a request. The server's read
  // timeout is longer than the wait for the answer below.
  for (int i = 0; i < 3; ++i) {
    // Sends nothing at all and stays connected for up to three seconds.
    stalled.emplace_back([] { RawExchange(server_->Port(), "", std::chrono::seconds(3)); });
  }
  stalled.emplace_back(
      [] { RawExchange(server_->Port(), "GET / HTTP/1.1\r\nHost: 127", std::chrono::seconds(3)); });
  // And many more sockets that only connect.
  std::vector<platform::UniqueFd> idle;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server_->Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 300; ++i) {
    // The close-on-exec flag keeps these sockets out of any child process started later.
    platform::UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock);
    ASSERT_EQ(connect(sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    idle.push_back(std::move(sock));
  }
  // Gives the stalled clients time to connect. The pause and the longest wait below come to 200 +
  // 2500 ms, less than the 3000 ms the stalled ones hold on, so they are still in the way when the
  // answer is due.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string answer =
      RawExchange(server_->Port(),
                  "GET /guide.amb/ HTTP/1.1\r\nHost: " + origin->first +
                      "\r\nCookie: " + origin->second + "\r\nConnection: close\r\n\r\n",
                  std::chrono::milliseconds(2500));
  EXPECT_EQ(StatusOf(answer), 200);
  for (std::thread& thread : stalled) thread.join();
}

TEST_F(ServeTest, AnswersCarryValidatorsAndHonourConditionsAndOneRange) {
  const std::string cookie = OpenSession();
  // A package stream comes from memory, a plain file from its descriptor.
  for (const std::string path : {"/guide.amb/pages/a.htm", "/notes.txt"}) {
    const auto whole = Get(path, cookie);
    ASSERT_TRUE(whole) << path;
    ASSERT_EQ(whole->status, 200) << path;
    const std::string body = whole->body;
    const std::string etag = whole->get_header_value("ETag");
    const std::string size = std::to_string(body.size());
    // A strong validator begins with its quote, a weak one with W/. The If-Range case below needs
    // a strong one to get its part.
    ASSERT_EQ(etag.front(), '"') << path;
    EXPECT_EQ(whole->get_header_value("Cache-Control"), "private") << path;
    EXPECT_FALSE(whole->get_header_value("Last-Modified").empty()) << path;
    // One Date, of this moment, as HTTP writes it.
    ASSERT_EQ(whole->get_header_value_count("Date"), 1u) << path;
    // The date is parsed in the one format HTTP senders use and read as UTC by timegm; mktime
    // would take it for local time. A minute of difference is allowed.
    const std::string date = whole->get_header_value("Date");
    std::tm parts{};
    ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts), nullptr) << date;
    EXPECT_LT(std::abs(timegm(&parts) - std::time(nullptr)), 60) << date;

    // The request headers of one case, with the status, the body and the Content-Range that must
    // come back. An empty contentRange means the header must be absent or empty.
    struct Case {
      httplib::Headers headers;
      int status;
      std::string body;
      std::string contentRange;
    };
    std::string manyRanges = "bytes=0-0";
    // Builds "bytes=0-0,0-1,0-2" and so on up to 1000 ranges that overlap, about 4000 bytes of
    // header.
    for (int i = 1; i < 1000; ++i) manyRanges += ",0-" + std::to_string(i % 5);
    // Both ends of a range count. For the 11 bytes of "plain notes", 3-6 gives the four bytes "in
    // n", -4 gives "otes" as 7-10, and 5-999999 is cut to 5-10. A start beyond the end is a 416
    // that states the size. An If-Range that does not match drops the range and not the request.
    const std::vector<Case> cases = {
        {{{"If-None-Match", etag}}, 304, "", ""},
        {{{"If-None-Match", "\"other\", " + etag}}, 304, "", ""},
        {{{"If-None-Match", "\"other\""}}, 200, body, ""},
        {{{"If-Modified-Since", whole->get_header_value("Last-Modified")}}, 304, "", ""},
        {{{"Range", "bytes=3-6"}}, 206, body.substr(3, 4), "bytes 3-6/" + size},
        {{{"Range", "bytes=-4"}},
         206,
         body.substr(body.size() - 4),
         "bytes " + std::to_string(body.size() - 4) + "-" + std::to_string(body.size() - 1) + "/" +
             size},
        {{{"Range", "bytes=5-999999"}},
         206,
         body.substr(5),
         "bytes 5-" + std::to_string(body.size() - 1) + "/" + size},
        {{{"Range", "bytes=999999-"}}, 416, "", "bytes */" + size},
        // Many ranges, a malformed one, or one for another version: the whole body.
        {{{"Range", manyRanges}}, 200, body, ""},
        {{{"Range", "bytes=6-3"}}, 200, body, ""},
        {{{"Range", "bytes=3-6"}, {"If-Range", "\"other\""}}, 200, body, ""},
        {{{"Range", "bytes=3-6"}, {"If-Range", etag}}, 206, body.substr(3, 4), "bytes 3-6/" + size},
    };
    for (const Case& c : cases) {
      const auto answer = Get(path, cookie, c.headers);
      ASSERT_TRUE(answer) << path;
      // The first header names the case in a failure message, cut short because the list of many
      // ranges would fill the screen.
      const std::string what =
          path + " " + c.headers.begin()->first + ": " + c.headers.begin()->second.substr(0, 40);
      EXPECT_EQ(answer->status, c.status) << what;
      EXPECT_EQ(answer->body, c.body) << what;
      EXPECT_EQ(answer->get_header_value("Content-Range"), c.contentRange) << what;
    }
    // Sent raw, so that bytes after the blank line would be seen. HEAD must announce the full
    // length of the body and then send none of it.
    const std::string head = BrowsingOf(cookie).Raw("HEAD", path);
    EXPECT_EQ(StatusOf(head), 200) << path;
    EXPECT_NE(head.find("Content-Length: " + size + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << path;
  }
}

TEST_F(ServeTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  const std::string cookie = OpenSession();
  const std::string start =
      "POST /guide.amb/ HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n";
  // In both heads two fields claim to say where the body ends, and readers could disagree about
  // it. Even two equal lengths are refused.
  const std::vector<std::string> heads = {
      "Content-Length: 4\r\nContent-Length: 4\r\n",
      "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
  };
  for (const std::string& head : heads) {
    // A second request follows on the same connection: it must not be read.
    const std::string answer = RawExchange(
        server_->Port(), start + head + "\r\nabcdGET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), 400) << head;
    // The answer itself begins with the version text at position 0, so the search starts at 1. A
    // further hit would be an answer to the second request, taken from bytes whose meaning is in
    // doubt.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
}

TEST_F(ServeTest, APackageReplacedOnDiskIsServedAnew) {
  const std::string cookie = OpenSession();
  const fs::path package = root_->Path() / "changing.amb";
  WritePackage(package, u"index.htm", {{u"index.htm", "first version"}});
  const auto first = Get("/changing.amb/", cookie);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "first version");
  // The new content has 22 bytes against 13 before, so the replacement differs in length as well
  // as in its text.
  WritePackage(package, u"index.htm", {{u"index.htm", "second version, longer"}});
  const auto second = Get("/changing.amb/", cookie);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "second version, longer");
  EXPECT_NE(second->get_header_value("ETag"), first->get_header_value("ETag"));
  // The old validator no longer matches.
  const auto conditional =
      Get("/changing.amb/", cookie, {{"If-None-Match", first->get_header_value("ETag")}});
  ASSERT_TRUE(conditional);
  // A 304 here would make a browser keep showing the replaced version.
  EXPECT_EQ(conditional->status, 200);
}

TEST_F(ServeTest, ManyClientsAtOnceEachGetTheirWholeAnswer) {
  const std::string cookie = OpenSession();
  std::string large;
  // Running numbers make nearly every stretch of the 3 MiB different, so a chunk that is lost,
  // repeated or taken from another answer breaks the comparison.
  for (int i = 0; large.size() < 3u * 1024 * 1024; ++i) large += std::to_string(i) + " ";
  WritePackage(root_->Path() / "large.amb", u"big.txt", {{u"big.txt", large}, {u"small.htm", "s"}});
  root_->WriteFile("large.bin", Bytes(large));
  const std::vector<std::pair<std::string, std::string>> wanted = {
      {"/large.amb/big.txt", large},
      {"/large.amb/small.htm", "s"},
      {"/guide.amb/pages/a.htm", "<p id=\"a\">page a</p>"},
      {"/large.bin", large}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    // The client's number is captured by value, because the loop goes on changing its variable
    // while the threads run.
    clients.emplace_back([&, c] {
      for (int i = 0; i < 8; ++i) {
        // Each client starts at another place in the list: client 0 with big.txt, client 1 with
        // small.htm. In eight requests each goes through the four entries twice, so large and
        // small answers overlap.
        const auto& [path, body] = wanted[(c + i) % wanted.size()];
        const auto answer = Get(path, cookie);
        if (!answer || answer->status != 200 || answer->body != body) ++wrong;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ServeCommandTest, StopsCleanlyOnCtrlC) {
  TempDir root;
  TempDir scratch;
  // Uses a server of its own, because stopping the shared one would take it away from the
  // fixture's tests.
  ServeProcess server(root.Path(), scratch.Path());
  ASSERT_TRUE(server.Started()) << server.Output();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.Log().find("stopped"), std::string::npos);
}

TEST(ServeCommandTest, RefusesAFolderItCannotServe) {
  TempDir scratch;
  // The tool must end by itself with status 1 in all three cases here; one that began to serve
  // would not return.
  EXPECT_EQ(RunToolQuietly({"serve", "--root", (scratch.Path() / "none").string()}), 1);
  // A backslash in the root's own path would be taken for a separator.
  fs::create_directories(scratch.Path() / "back\\slash");
  EXPECT_EQ(RunToolQuietly({"serve", "--root", (scratch.Path() / "back\\slash").string()}), 1);
  // Ports end at 65535, so 70000 has to be refused as an argument and not cut down to some other
  // port.
  EXPECT_EQ(RunToolQuietly({"serve", "--port", "70000"}), 1);
}

// Names in Latin, Cyrillic, CJK and with spaces: listed on the index, and
// found by the browser's spelling of the link.
TEST(ServeGuessingTest, WrongPasswordsSlowFurtherTriesPerSessionAndPerProcess) {
  // Wrong tries are also counted for the whole process, so this test needs its own server; on the
  // shared one it would make other tests' passwords wait.
  TempDir root;
  TempDir scratch;
  WritePackage(root.Path() / "locked.amb", u"index.htm", {{u"index.htm", "<p>locked</p>"}},
               u"tide pool 42");
  ServeProcess server(root.Path(), scratch.Path());
  ASSERT_TRUE(server.Started()) << server.Output();
  httplib::Client client("127.0.0.1", server.Port());
  client.set_read_timeout(20);
  Browsing first(server.Port(), server.OpenSession());
  Browsing second(server.Port(), server.OpenSession());
  Browsing third(server.Port(), server.OpenSession());
  // Gives the password in the query, already percent-encoded by the caller. No form is fetched,
  // and a wrong one is answered with 401, where the form's post gets 403.
  const auto byQuery = [&](Browsing& browsing, const std::string& password) {
    const auto origin = browsing.Enter("/locked.amb/");
    return client.Get(
        ("/locked.amb/?ambpswd=" + password).c_str(),
        {{"Host", origin ? origin->first : ""}, {"Cookie", origin ? origin->second : ""}});
  };

  // Five wrong tries cost nothing; then even the right one waits.
  for (int i = 0; i < 5; ++i) {
    const auto wrong = PostThroughForm(client, first, "/locked.amb/", "wrong");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403) << i;
  }
  // The right password is given both ways, by form and by query, and must be held back both times.
  // Otherwise one way could be used to get round the wait of the other.
  for (const auto& held : {PostThroughForm(client, first, "/locked.amb/", kPassword),
                           byQuery(first, "tide%20pool%2042")}) {
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 429);
    // The wait is told in whole seconds, and the pause of 1.2 seconds further down is chosen to
    // outlast it.
    EXPECT_EQ(held->get_header_value("Retry-After"), "1");
    EXPECT_EQ(held->body.find("<p>locked</p>"), std::string::npos);
  }
  // Another session guesses by the query: its own count starts afresh, but
  // the process's runs on, until every session waits.
  for (int i = 0; i < 5; ++i) {
    const auto wrong = byQuery(second, "wrong");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401) << i;
  }
  // This session has not tried any password before. It is held all the same, because the two
  // others have made ten wrong tries between them.
  const auto held = byQuery(third, "tide%20pool%2042");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 429);

  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const auto admitted = byQuery(third, "tide%20pool%2042");
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->status, 200);
  // The first session, held back earlier, is admitted as well once the wait is over.
  const auto posted = PostThroughForm(client, first, "/locked.amb/", kPassword);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 303);
}

TEST(ServeConfinementTest, ANameSwappedForALinkOutsideIsNeverReadAndFifosNeverHang) {
  TempDir root;
  TempDir outside;
  TempDir scratch;
  WritePackage(root.Path() / "inside.amb", u"index.htm", {{u"index.htm", "inside package"}});
  WritePackage(outside.Path() / "secret.amb", u"index.htm", {{u"index.htm", "OUTSIDE-SECRET"}});
  root.WriteFile("inside.txt", Bytes("inside file"));
  outside.WriteFile("secret.txt", Bytes("OUTSIDE-SECRET"));
  // The flipping names exist as inside copies from the start, so the server finds them before the
  // first swap.
  fs::copy_file(root.Path() / "inside.txt", root.Path() / "flip.txt");
  fs::copy_file(root.Path() / "inside.amb", root.Path() / "flip.amb");
  constexpr int kFifos = 24;  // more than the server has workers
  for (int i = 0; i < kFifos; ++i) {
    const std::string name = "pipe" + std::to_string(i) + (i % 2 == 0 ? ".txt" : ".amb");
    // Nobody opens these pipes for writing. A plain blocking open for reading would then wait
    // without end and take a worker with it.
    ASSERT_EQ(mkfifo((root.Path() / name).c_str(), 0600), 0);
  }
  ServeProcess server(root.Path(), scratch.Path());
  ASSERT_TRUE(server.Started()) << server.Output();
  const std::string cookie = server.OpenSession();
  ASSERT_FALSE(cookie.empty());
  Browsing browsing(server.Port(), cookie);

  // Each name flips, by atomic renames, between a copy inside and a link to
  // the same kind of file outside, while clients keep asking for it.
  std::atomic<bool> flipping{true};
  std::thread flipper([&] {
    const fs::path dir = root.Path();
    for (int round = 0; flipping.load(); ++round) {
      for (const std::string extension : {".txt", ".amb"}) {
        // The new entry is made under a spare name and then renamed over the old one, so the
        // flipping name exists at every moment. The rename also frees the spare name for the next
        // round.
        const fs::path spare = dir / ("spare" + extension);
        if (round % 2 == 0) {
          fs::create_symlink(outside.Path() / ("secret" + extension), spare);
        } else {
          fs::copy_file(dir / ("inside" + extension), spare);
        }
        // Renaming moves the link itself and not the file it points to.
        fs::rename(spare, dir / ("flip" + extension));
      }
    }
  });
  std::atomic<int> outsideReads{0};
  std::atomic<int> insideReads{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        // Four clients make 250 requests each, taking turns between the plain file and the
        // package, since the two are opened in different ways.
        const std::string answer =
            browsing.Raw("GET", i % 2 == 0 ? "/flip.txt" : "/flip.amb/index.htm");
        if (answer.find("OUTSIDE-SECRET") != std::string::npos) ++outsideReads;
        // A body that begins with "inside" is one of the inside copies. Requests that are refused
        // while the link is in place count on neither side.
        if (StatusOf(answer) == 200 && answer.find("\r\n\r\ninside") != std::string::npos) {
          ++insideReads;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  // The flipping goes on until the last client is done, so no request runs against names that
  // stand still.
  flipping.store(false);
  flipper.join();
  EXPECT_EQ(outsideReads.load(), 0);
  EXPECT_GT(insideReads.load(), 0);  // the copies inside were served meanwhile

  // FIFOs, all asked for at once, are refused without waiting for a writer.
  std::vector<std::thread> askers;
  // The vector has its full size before the threads start and each writes its own element, so no
  // lock is needed.
  std::vector<int> statuses(kFifos);
  for (int i = 0; i < kFifos; ++i) {
    askers.emplace_back([&, i] {
      const std::string target = "/pipe" + std::to_string(i) + (i % 2 == 0 ? ".txt" : ".amb/");
      statuses[i] = StatusOf(browsing.Raw("GET", target));
    });
  }
  for (std::thread& asker : askers) asker.join();
  for (int i = 0; i < kFifos; ++i) EXPECT_EQ(statuses[i], 404) << "pipe" << i;
  // If the pipes had taken the workers, this plain request to the index would have nobody to
  // answer it.
  EXPECT_EQ(StatusOf(browsing.Raw("GET", "/")), 200);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServeNamesTest, PackagesFoldersStreamsAndFilesOfEveryScriptAreServed) {
  TempDir root;
  TempDir scratch;
  // The same four names stand here as UTF-8 bytes for the file system and below as UTF-16 for the
  // streams. They are paired by position, so both lists must keep the same order.
  const std::string names[] = {"caf\xC3\xA9", "\xD0\xBA\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB0",
                               "\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E", "two words"};
  const std::u16string wideNames[] = {u"caf\u00E9", u"\u043A\u043D\u0438\u0433\u0430",
                                      u"\u65E5\u672C \u8A9E", u"two words"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    fs::create_directories(root.Path() / names[i]);
    // The start page named here is not among the streams; the test asks for the stream by its full
    // path and not for the package's root.
    WritePackage(root.Path() / names[i] / (names[i] + ".amb"), u"index.htm",
                 {{wideNames[i] + u"/" + wideNames[i] + u".htm", "<p>" + names[i] + "</p>"}});
    root.WriteFile(names[i] + ".txt", Bytes("plain " + names[i]));
  }
  // Windows-1252, not UTF-8: no link reaches it, so the index does not offer it.
  root.WriteFile("caf\xE9.amb", Bytes("never listed"));
  // The UTF-8 form of the password the package below is locked with in UTF-16. Both must spell the
  // same characters.
  constexpr char kUtf8Password[] = "p\xC3\xA4ss \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87";
  WritePackage(root.Path() / "\xD0\xB7\xD0\xB0\xD0\xBC\xD0\xBE\xD0\xBA.amb", u"index.htm",
               {{u"index.htm", "<p>locked contents</p>"}}, u"p\u00E4ss \u043A\u043B\u044E\u0447");
  ServeProcess server(root.Path(), scratch.Path());
  ASSERT_TRUE(server.Started()) << server.Output();
  httplib::Client client("127.0.0.1", server.Port());
  client.set_read_timeout(20);
  const std::string cookie = server.OpenSession();
  ASSERT_FALSE(cookie.empty());
  Browsing browsing(server.Port(), cookie);
  const auto get = [&](const std::string& target) { return browsing.Raw("GET", target); };

  const std::string index = get("/");
  EXPECT_EQ(index.find("caf%E9.amb"), std::string::npos) << index;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The name stands in all four places: folder, package, folder inside the package and stream.
    // For the last one that is "/two words/two words.amb/two words/two words.htm" before it is
    // encoded.
    const std::string stream = "/" + name + "/" + name + ".amb/" + name + "/" + name + ".htm";
    const std::string answer = get(BrowserSpelling(stream));
    EXPECT_EQ(StatusOf(answer), 200) << answer.substr(0, 300);
    EXPECT_TRUE(answer.ends_with("<p>" + name + "</p>")) << answer.substr(0, 300);
    const std::string plain = get(BrowserSpelling("/" + name + ".txt"));
    EXPECT_EQ(StatusOf(plain), 200) << plain.substr(0, 300);
    EXPECT_TRUE(plain.ends_with("plain " + name)) << plain.substr(0, 300);
    // The index links the package as a browser would follow it.
    EXPECT_NE(index.find(BrowserSpelling(name + "/" + name + ".amb")), std::string::npos) << index;
  }

  const std::string locked = BrowserSpelling("/\xD0\xB7\xD0\xB0\xD0\xBC\xD0\xBE\xD0\xBA.amb/");
  EXPECT_EQ(StatusOf(get(locked)), 401);
  const std::string byQuery = get(locked + "?ambpswd=" + BrowserSpelling(kUtf8Password));
  EXPECT_EQ(StatusOf(byQuery), 200) << byQuery.substr(0, 300);
  // Here the accented and Cyrillic letters are single bytes and not UTF-8, so this is not the
  // password. It has to be tried before the post, since an admitted session would get 200 whatever
  // the query says.
  EXPECT_EQ(StatusOf(get(locked + "?ambpswd=p%E4ss%20%EA%EB%FE%F7")), 401);
  const auto posted = PostThroughForm(client, browsing, locked, kUtf8Password);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 303);
  // The post went through the same Browsing, so its session is the one admitted and the plain
  // address now opens the package.
  const std::string admitted = get(locked);
  EXPECT_EQ(StatusOf(admitted), 200);
  EXPECT_TRUE(admitted.ends_with("<p>locked contents</p>")) << admitted.substr(0, 300);
}

}  // namespace
