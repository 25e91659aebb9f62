// `ambrel serve` in a real browser: headless Chromium driven through
// chromedriver's WebDriver protocol. It opens the start page of the bundled
// sample, follows a link into a sub-storage, keeps a screenshot in the build
// tree, gives a package's password through the form, keeps a bookmark
// across a restart of the server, and tries as a hostile page would to reach
// other documents; and shows the bar above a document. Skipped when Chromium or its driver is not
// installed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "package/package_writer.h"
#include "tests/serve/serve_process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kChromedriver[] = "/usr/bin/chromedriver";
constexpr auto kWait = std::chrono::seconds(20);
constexpr char kElementKey[] = "element-6066-11e4-a52e-4f735466cecf";

fs::path SampleFolder() {
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "examples" / "sample";
}

std::optional<std::string> Base64Decoded(std::string_view text) {
  std::string bytes;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= 'A' && c <= 'Z') digit = c - 'A';
    if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
    if (c >= '0' && c <= '9') digit = c - '0' + 52;
    if (c == '+') digit = 62;
    if (c == '/') digit = 63;
    if (c == '=') break;
    if (digit < 0) return std::nullopt;
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return bytes;
}

// One WebDriver session on a chromedriver of its own.
class Browser {
 public:
  Browser(const fs::path& profile, const fs::path& logPath)
      : port_(FreePort()),
        driver_({kChromedriver, "--port=" + std::to_string(port_)}, logPath),
        client_("127.0.0.1", port_) {
    client_.set_read_timeout(60);
    if (!WaitUntil([&] {
          const auto status = client_.Get("/status");
          return status && json::parse(status->body, nullptr, false)["value"]["ready"] == true;
        })) {
      return;
    }
    json args = {"--headless",
                 "--disable-gpu",
                 "--disable-quic",
                 "--no-first-run",
                 "--disable-background-networking",
                 "--disable-component-update",
                 "--disable-sync",
                 "--window-size=1000,800",
                 "--user-data-dir=" + profile.string()};
    // The sandbox cannot start as root; as any other user it stays on.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    const json created = Call(
        "POST", "/session",
        {{"capabilities",
          {{"alwaysMatch", {{"goog:chromeOptions", {{"binary", kChromium}, {"args", args}}}}}}}});
    if (created.contains("sessionId"))
      session_ = "/session/" + created["sessionId"].get<std::string>();
  }
  ~Browser() {
    if (!session_.empty()) client_.Delete(session_.c_str());
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool Ready() const { return !session_.empty(); }

  void Open(const std::string& url) { Call("POST", session_ + "/url", {{"url", url}}); }
  std::string Url() { return Call("GET", session_ + "/url").get<std::string>(); }
  std::string Source() { return Call("GET", session_ + "/source").get<std::string>(); }
  json Script(const std::string& script) {
    return Call("POST", session_ + "/execute/sync", {{"script", script}, {"args", json::array()}});
  }

  // The element's id, waiting for it to appear; empty when it did not.
  std::string Find(const std::string& css) {
    std::string id;
    WaitUntil([&] {
      const json found =
          Call("POST", session_ + "/element", {{"using", "css selector"}, {"value", css}});
      if (!found.is_object() || !found.contains(kElementKey)) return false;
      id = found[kElementKey].get<std::string>();
      return true;
    });
    return id;
  }
  void Click(const std::string& element) {
    Call("POST", session_ + "/element/" + element + "/click", json::object());
  }
  void Type(const std::string& element, const std::string& text) {
    Call("POST", session_ + "/element/" + element + "/clear", json::object());
    Call("POST", session_ + "/element/" + element + "/value", {{"text", text}});
  }
  std::string Text(const std::string& element) {
    const json text = Call("GET", session_ + "/element/" + element + "/text");
    return text.is_string() ? text.get<std::string>() : std::string();
  }
  bool SaveScreenshot(const fs::path& path) {
    const json shot = Call("GET", session_ + "/screenshot");
    if (!shot.is_string()) return false;
    const auto png = Base64Decoded(shot.get<std::string>());
    if (!png) return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << *png;
    return static_cast<bool>(file.flush());
  }

  template <typename Condition>
  static bool WaitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  // The call's "value", or null when it failed.
  json Call(const std::string& method, const std::string& path, const json& body = nullptr) {
    httplib::Result answer = method == "GET"
                                 ? client_.Get(path.c_str())
                                 : client_.Post(path.c_str(), body.dump(), "application/json");
    if (!answer) return nullptr;
    const json parsed = json::parse(answer->body, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("value")) return nullptr;
    if (answer->status != 200) return nullptr;
    return parsed["value"];
  }

  int port_;
  ChildProcess driver_;
  httplib::Client client_;
  std::string session_;
};

class BrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium) || !fs::exists(kChromedriver)) {
      GTEST_SKIP() << "chromium or chromedriver is not installed";
    }
    ASSERT_EQ(RunToolQuietly({"pack", SampleFolder().string(), (root_ / "guide.amb").string()}), 0);
    PackageWriterSettings settings;
    settings.settings.versionText = u"1.9";
    settings.settings.startFile = u"index.htm";
    settings.settings.passwordRequired = true;
    settings.settings.password = u"low tide";
    for (const char* name : {"locked.amb", "locked2.amb"}) {
      PackageWriter writer((root_ / name).u16string().c_str(), settings);
      ASSERT_EQ(writer.AddStream(u"index.htm", Bytes("<p id=\"inside\">behind the password</p>"),
                                 StreamEncoding::Both),
                S_OK);
      AddSecrets(writer, "locked");
      ASSERT_EQ(writer.Commit(), S_OK);
    }
    // Search indexes go to the test's folder, not the user's cache.
    setenv("XDG_CACHE_HOME", (scratch_ / "cache").c_str(), 1);
    port_ = FreePort();
    StartServer();
    unsetenv("XDG_CACHE_HOME");
    ASSERT_TRUE(server_->Started()) << server_->Output();
    browser_ = std::make_unique<Browser>(scratch_ / "profile", scratch_ / "chromedriver.log");
    ASSERT_TRUE(browser_->Ready()) << "no WebDriver session";
  }

  // The same folder on the same port, with its state (the secret) and its
  // log in the test's scratch folder.
  void StartServer() {
    server_.reset();
    server_ = std::make_unique<ServeProcess>(root_.Path(), scratch_.Path(), port_, serverArgs_);
  }

  // A script, a style sheet and an image that say, when another page gets
  // them, that they reached it.
  static void AddSecrets(PackageWriter& writer, const std::string& name) {
    ASSERT_EQ(
        writer.AddStream(u"secret.js",
                         Bytes("window.leaked = (window.leaked || []).concat('" + name + "');"),
                         StreamEncoding::Both),
        S_OK);
    ASSERT_EQ(writer.AddStream(u"style.css", Bytes("body { background-color: rgb(255, 0, 0); }"),
                               StreamEncoding::Both),
              S_OK);
    static const char kGif[] =
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00"
        "\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b";
    ASSERT_EQ(writer.AddStream(u"pic.gif", Bytes(std::string(kGif, sizeof kGif - 1)),
                               StreamEncoding::Both),
              S_OK);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether `url` is `path` on the document origin of a file named `label`:
  // http://<label>-<32 hex>.localhost:PORT<path>, one label below localhost
  // so that each document is a site of its own.
  bool OnDocumentOrigin(const std::string& url, const std::string& label,
                        const std::string& path) const {
    const std::regex form("http://" + label + "-[0-9a-f]{32}\\.localhost:" + std::to_string(port_) +
                          std::regex_replace(path, std::regex(R"([.?])"), R"(\$&)"));
    return std::regex_match(url, form);
  }
  // The origin of a document's URL: http://HOST:PORT.
  static std::string OriginOf(const std::string& url) { return url.substr(0, url.find('/', 7)); }

  TempDir root_;
  TempDir scratch_;
  // The documents' own pages are looked at here, without the bar above
  // them; BrowserBarTest looks at the bar.
  std::vector<std::string> serverArgs_ = {"--no-bar"};
  int port_ = 0;
  std::unique_ptr<ServeProcess> server_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(BrowserTest, OpensAStartPageAndFollowsALinkIntoASubStorage) {
  Browser& browser = *browser_;
  browser.Open(server_->TokenUrl());
  EXPECT_EQ(browser.Url(), Base() + "/");  // the token is gone from the address
  const std::string package = browser.Find("a[href='/guide.amb/']");
  ASSERT_FALSE(package.empty()) << browser.Source();
  browser.Click(package);

  const std::string heading = browser.Find("h1");
  ASSERT_FALSE(heading.empty());
  EXPECT_EQ(browser.Text(heading), "A Field Guide to Tidal Pools");
  // Served from its own origin, not the index's.
  EXPECT_TRUE(OnDocumentOrigin(browser.Url(), "guide", "/guide.amb/")) << browser.Url();
  // The picture and the style sheet come out of the package too.
  EXPECT_TRUE(Browser::WaitUntil([&] {
    return browser.Script(
               "const i = document.querySelector('img');"
               "return i.complete && i.naturalWidth > 0;") == true;
  }));
  EXPECT_EQ(browser.Script("return document.styleSheets.length && "
                           "document.styleSheets[0].cssRules.length > 0;"),
            true);
  ASSERT_TRUE(browser.SaveScreenshot(AMBREL_SCREENSHOT_DIR "/serve_start_page.png"));

  const std::string link = browser.Find("a[href='pages/zones.htm']");
  ASSERT_FALSE(link.empty());
  browser.Click(link);
  EXPECT_TRUE(Browser::WaitUntil([&] {
    return OnDocumentOrigin(browser.Url(), "guide", "/guide.amb/pages/zones.htm");
  })) << browser.Url();
  const std::string subHeading = browser.Find("h1");
  EXPECT_EQ(browser.Text(subHeading), "The zones of the shore");
  EXPECT_NE(browser.Source().find("href=\"../index.htm\""), std::string::npos);
  ASSERT_TRUE(browser.SaveScreenshot(AMBREL_SCREENSHOT_DIR "/serve_sub_storage_page.png"));
}

TEST_F(BrowserTest, ThePasswordFormRefusesAWrongPasswordAndAdmitsTheRightOne) {
  Browser& browser = *browser_;
  browser.Open(server_->TokenUrl());
  browser.Open(Base() + "/locked.amb/");
  std::string field = browser.Find("#password");
  ASSERT_FALSE(field.empty()) << browser.Source();
  browser.Type(field, "high tide");
  browser.Click(browser.Find("#submit"));
  const std::string invalid = browser.Find("#invalid");
  ASSERT_FALSE(invalid.empty()) << browser.Source();
  EXPECT_EQ(browser.Text(invalid), "Invalid password");
  EXPECT_EQ(browser.Source().find("high tide"), std::string::npos);
  ASSERT_TRUE(browser.SaveScreenshot(AMBREL_SCREENSHOT_DIR "/serve_password_form.png"));

  field = browser.Find("#password");
  browser.Type(field, "low tide");
  browser.Click(browser.Find("#submit"));
  const std::string inside = browser.Find("#inside");
  ASSERT_FALSE(inside.empty()) << browser.Source();
  EXPECT_EQ(browser.Text(inside), "behind the password");
  EXPECT_TRUE(OnDocumentOrigin(browser.Url(), "locked", "/locked.amb/")) << browser.Url();
}

TEST_F(BrowserTest, TheSearchBoxSuggestsTitlesAndFindsAPage) {
  Browser& browser = *browser_;
  browser.Open(server_->TokenUrl());
  std::string box = browser.Find("#q");
  ASSERT_FALSE(box.empty()) << browser.Source();
  browser.Type(box, "shore zones");
  browser.Click(browser.Find("#search"));
  const std::string result = browser.Find("a.result");
  ASSERT_FALSE(result.empty()) << browser.Source();
  EXPECT_EQ(browser.Url(), Base() + "/search?q=shore+zones");
  EXPECT_NE(browser.Source().find("<b>zones</b>"), std::string::npos);
  ASSERT_TRUE(browser.SaveScreenshot(AMBREL_SCREENSHOT_DIR "/serve_search_results.png"));
  browser.Click(result);
  EXPECT_TRUE(Browser::WaitUntil([&] {
    return OnDocumentOrigin(browser.Url(), "guide", "/guide.amb/pages/zones.htm");
  })) << browser.Url();
  EXPECT_EQ(browser.Text(browser.Find("h1")), "The zones of the shore");

  // Once the package is indexed, typed words bring the titles that hold
  // them into the box's list, the best first, and last the search for
  // pages holding them.
  browser.Open(Base() + "/");
  box = browser.Find("#q");
  ASSERT_FALSE(box.empty()) << browser.Source();
  browser.Type(box, "the zon");
  const auto options = [&] {
    const json listed = browser.Script(
        "return Array.from(document.querySelectorAll('#suggestions option'))"
        ".map(o => o.value).join('|');");
    return listed.is_string() ? listed.get<std::string>() : std::string();
  };
  const std::string title = "The zones of the shore \u2013 A Field Guide to Tidal Pools";
  EXPECT_TRUE(Browser::WaitUntil([&] {
    const std::string listed = options();
    return listed.starts_with(title + "|") && listed.ends_with("|pages containing the zon");
  })) << options();
  // Choosing the title from the list opens its page.
  browser.Script("const q = document.getElementById('q'); q.value = " + std::string("'") +
                 "The zones of the shore \\u2013 A Field Guide to Tidal Pools" +
                 "'; q.dispatchEvent(new InputEvent('input', {inputType: "
                 "'insertReplacementText'}));");
  EXPECT_TRUE(Browser::WaitUntil([&] {
    return OnDocumentOrigin(browser.Url(), "guide", "/guide.amb/pages/zones.htm");
  })) << browser.Url();
}

class BrowserBarTest : public BrowserTest {
 protected:
  BrowserBarTest() { serverArgs_.clear(); }
};

// The bar above a document: the page renders in the frame below it, a link
// inside keeps the bar while the address bar follows the page, and the
// bar's search finds pages of the package.
TEST_F(BrowserBarTest, TheBarStaysAboveTheDocumentAndSearchesItsPackage) {
  Browser& browser = *browser_;
  browser.Open(server_->TokenUrl());
  browser.Open(Base() + "/guide.amb/");
  ASSERT_FALSE(browser.Find("#ambrel-bar").empty()) << browser.Source();
  const auto framed = [&](const std::string& expression) {
    const json value = browser.Script(
        "const d = document.getElementById('ambrel-document').contentDocument;"
        "return d && d.readyState === 'complete' ? String(" +
        expression + ") : '';");
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  const auto barTitle = [&] {
    const json value =
        browser.Script("return document.getElementById('ambrel-title').textContent;");
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  EXPECT_TRUE(Browser::WaitUntil([&] {
    return framed("d.querySelector('h1').textContent") == "A Field Guide to Tidal Pools";
  })) << browser.Source();
  EXPECT_TRUE(Browser::WaitUntil([&] { return !barTitle().empty(); }));
  EXPECT_EQ(barTitle(), framed("d.title"));
  EXPECT_EQ(browser.Script("return document.title;"), framed("d.title"));
  // The picture inside renders too, and the address bar names the page.
  EXPECT_TRUE(Browser::WaitUntil([&] {
    return framed("d.querySelector('img').complete && d.querySelector('img').naturalWidth > 0") ==
           "true";
  }));
  EXPECT_TRUE(OnDocumentOrigin(browser.Url(), "guide", "/guide.amb/")) << browser.Url();
  ASSERT_TRUE(browser.SaveScreenshot(AMBREL_SCREENSHOT_DIR "/serve_document_bar.png"));

  // A link inside goes on in the frame; the bar stays, the address follows.
  framed("d.querySelector(\"a[href='pages/zones.htm']\").click()");
  EXPECT_TRUE(Browser::WaitUntil([&] {
    return framed("d.querySelector('h1') && d.querySelector('h1').textContent") ==
           "The zones of the shore";
  })) << browser.Source();
  EXPECT_TRUE(Browser::WaitUntil([&] {
    return OnDocumentOrigin(browser.Url(), "guide", "/guide.amb/pages/zones.htm");
  })) << browser.Url();
  EXPECT_FALSE(browser.Find("#ambrel-bar").empty());
  EXPECT_TRUE(Browser::WaitUntil([&] { return barTitle() == framed("d.title"); }));
  // A reload of that address brings the same page back, under the bar.
  browser.Open(browser.Url());
  EXPECT_TRUE(Browser::WaitUntil([&] {
    return framed("d.querySelector('h1') && d.querySelector('h1').textContent") ==
           "The zones of the shore";
  })) << browser.Source();
  ASSERT_TRUE(browser.SaveScreenshot(AMBREL_SCREENSHOT_DIR "/serve_document_bar_link.png"));

  // The bar's search asks the index for pages of this package; while its
  // index is still being built, a reload asks again.
  browser.Type(browser.Find("#ambrel-q"), "shore zones");
  browser.Click(browser.Find("#ambrel-go"));
  EXPECT_TRUE(Browser::WaitUntil([&] {
    if (browser.Script("return !!document.querySelector('a.result');") == true) return true;
    browser.Open(browser.Url());
    return false;
  })) << browser.Source();
  EXPECT_EQ(browser.Url(), Base() + "/search?package=guide.amb&q=shore+zones");
  const std::string result = browser.Find("a.result");
  ASSERT_FALSE(result.empty());
  browser.Click(result);
  EXPECT_TRUE(Browser::WaitUntil([&] {
    return framed("d.querySelector('h1') && d.querySelector('h1').textContent") ==
           "The zones of the shore";
  })) << browser.Source();
  EXPECT_FALSE(browser.Find("#ambrel-bar").empty());
}

// A package's password form is an answer of the server's own, with its way
// back (401, no bar); what the password admits opens under the bar.
TEST_F(BrowserBarTest, WhatThePasswordFormAdmitsOpensUnderTheBar) {
  Browser& browser = *browser_;
  browser.Open(server_->TokenUrl());
  browser.Open(Base() + "/locked.amb/");
  const std::string field = browser.Find("#password");
  ASSERT_FALSE(field.empty()) << browser.Source();
  browser.Type(field, "low tide");
  browser.Click(browser.Find("#submit"));
  ASSERT_FALSE(browser.Find("#ambrel-bar").empty()) << browser.Source();
  EXPECT_TRUE(Browser::WaitUntil([&] {
    const json inside = browser.Script(
        "const d = document.getElementById('ambrel-document').contentDocument;"
        "const p = d && d.getElementById('inside'); return p ? p.textContent : '';");
    return inside == "behind the password";
  })) << browser.Source();
  EXPECT_TRUE(OnDocumentOrigin(browser.Url(), "locked", "/locked.amb/")) << browser.Url();
}

// A bookmark of a document, opened again after the server restarted, in the
// same browser: the same host, the same session.
TEST_F(BrowserTest, ABookmarkOfADocumentSurvivesARestartOfTheServer) {
  Browser& browser = *browser_;
  browser.Open(server_->TokenUrl());
  browser.Open(Base() + "/guide.amb/pages/zones.htm");
  ASSERT_EQ(browser.Text(browser.Find("h1")), "The zones of the shore");
  const std::string bookmark = browser.Url();
  ASSERT_TRUE(OnDocumentOrigin(bookmark, "guide", "/guide.amb/pages/zones.htm")) << bookmark;

  StartServer();
  ASSERT_TRUE(server_->Started()) << server_->Output();
  browser.Open("about:blank");
  browser.Open(bookmark);
  EXPECT_EQ(browser.Url(), bookmark);
  EXPECT_EQ(browser.Text(browser.Find("h1")), "The zones of the shore") << browser.Source();
}

// A hostile package's script, on its own origin, knows the exact addresses
// of two documents the user has open (one of them unlocked by the user's
// password) and of the index: it embeds their scripts, styles and images,
// fetches them with the browser's cookies, and spends password guesses with
// images. Nothing of theirs reaches it, and the user's tries are not spent.
TEST_F(BrowserTest, AScriptInOnePackageGetsNothingOfOtherDocumentsNorSpendsTheUsersTries) {
  PackageWriterSettings settings;
  settings.settings.versionText = u"1.9";
  settings.settings.startFile = u"index.htm";
  PackageWriter writer((root_ / "evil.amb").u16string().c_str(), settings);
  const std::string page = R"(<!doctype html><html><head></head><body><script>
const index = location.protocol + '//127.0.0.1:' + location.port;
const targets = JSON.parse(decodeURIComponent(location.hash.slice(1)));
function load(tag, attributes) {
  return new Promise((resolve) => {
    const element = document.createElement(tag);
    element.onload = () => resolve('loaded');
    element.onerror = () => resolve('failed');
    Object.assign(element, attributes);
    document.body.appendChild(element);
    setTimeout(() => resolve('timeout'), 10000);
  });
}
async function read(url, init) {
  try {
    const answer = await fetch(url, init);
    if (answer.type === 'opaque') return 'opaque';
    return 'read ' + answer.status + ' ' + (await answer.text());
  } catch (e) {
    return 'blocked';
  }
}
(async () => {
  const results = {};
  for (const [name, base] of Object.entries(targets)) {
    results[name + ' script'] = await load('script', {src: base + 'secret.js'});
    results[name + ' style'] = await load('link', {rel: 'stylesheet', href: base + 'style.css'});
    results[name + ' image'] = await load('img', {src: base + 'pic.gif'});
    results[name + ' fetch'] = await read(base + 'secret.js', {credentials: 'include'});
    results[name + ' no-cors'] =
        await read(base + 'secret.js', {credentials: 'include', mode: 'no-cors'});
  }
  results['index fetch'] = await read(index + '/', {credentials: 'include'});
  const guesses = [];
  for (let i = 0; i < 20; ++i) {
    guesses.push(load('img', {src: index + '/locked2.amb/?ambpswd=wrong' + i}));
    guesses.push(load('img', {src: targets.locked + '?ambpswd=wrong' + i}));
  }
  await Promise.all(guesses);
  results.leaked = (window.leaked || []).join(',');
  results.background = getComputedStyle(document.body).backgroundColor;
  const done = document.createElement('pre');
  done.id = 'done';
  done.textContent = JSON.stringify(results);
  document.body.appendChild(done);
})();
</script></body></html>)";
  ASSERT_EQ(writer.AddStream(u"index.htm", Bytes(page), StreamEncoding::Both), S_OK);
  ASSERT_EQ(writer.Commit(), S_OK);

  Browser& browser = *browser_;
  browser.Open(server_->TokenUrl());
  // The guide is open in this browser, and the locked package unlocked by
  // the user's password: both origins hold a session cookie.
  browser.Open(Base() + "/guide.amb/");
  ASSERT_FALSE(browser.Find("h1").empty());
  const std::string guide = browser.Url();
  ASSERT_TRUE(OnDocumentOrigin(guide, "guide", "/guide.amb/")) << guide;
  browser.Open(Base() + "/locked.amb/");
  browser.Type(browser.Find("#password"), "low tide");
  browser.Click(browser.Find("#submit"));
  ASSERT_FALSE(browser.Find("#inside").empty()) << browser.Source();
  const std::string locked = browser.Url();
  ASSERT_TRUE(OnDocumentOrigin(locked, "locked", "/locked.amb/")) << locked;
  // Its own origin can load them: the secrets are there to be taken.
  browser.Open(OriginOf(locked) + "/locked.amb/pic.gif");
  EXPECT_EQ(browser.Script("return document.images.length && document.images[0].naturalWidth;"), 1);

  const json targets = {{"guide", OriginOf(guide) + "/guide.amb/"},
                        {"locked", OriginOf(locked) + "/locked.amb/"}};
  browser.Open(Base() + "/evil.amb/#" + targets.dump());
  const std::string done = browser.Find("#done");
  ASSERT_FALSE(done.empty()) << browser.Source();
  const json results = json::parse(browser.Text(done), nullptr, false);
  ASSERT_TRUE(results.is_object()) << browser.Text(done);
  for (const std::string name : {"guide", "locked"}) {
    for (const std::string kind : {" script", " style", " image"}) {
      EXPECT_EQ(results[name + kind], "failed") << name << kind << ": " << results.dump();
    }
    EXPECT_EQ(results[name + " fetch"], "blocked") << results.dump();
    EXPECT_NE(results[name + " no-cors"].get<std::string>().rfind("read", 0), 0u) << results.dump();
  }
  EXPECT_EQ(results["index fetch"], "blocked") << results.dump();
  EXPECT_EQ(results["leaked"], "") << results.dump();
  EXPECT_NE(results["background"], "rgb(255, 0, 0)") << results.dump();
  const std::string all = results.dump();
  EXPECT_EQ(all.find("Tidal Pools"), std::string::npos);
  EXPECT_EQ(all.find("behind the password"), std::string::npos);

  // Forty guesses were made; not one counted: the user's first try opens
  // the other locked package at once.
  browser.Open(Base() + "/locked2.amb/");
  browser.Type(browser.Find("#password"), "low tide");
  browser.Click(browser.Find("#submit"));
  EXPECT_FALSE(browser.Find("#inside").empty()) << browser.Source();
}

// While a page of another port of this address floods the server with
// requests for index paths (each would mint a ticket and a session), the
// user's sessions stay: none is lost, and the next page comes.
TEST_F(BrowserTest, AFloodOfTicketRequestsFromAnotherPortLosesNoSession) {
  constexpr int kFlood = 2000;
  httplib::Server attacker;
  std::string flood = "<!doctype html><body><script>let settled = 0;\n";
  flood += "for (let i = 0; i < " + std::to_string(kFlood) +
           "; ++i) {"
           "const image = new Image(); image.onload = image.onerror = () => {"
           "if (++settled === " +
           std::to_string(kFlood) +
           ") {"
           "const done = document.createElement('p'); done.id = 'done';"
           "document.body.appendChild(done);}};"
           "image.src = '" +
           Base() + "/guide.amb/pages/zones.htm?i=' + i;}\n</script></body>";
  attacker.Get("/", [&](const httplib::Request&, httplib::Response& answer) {
    answer.set_content(flood, "text/html");
  });
  const int attackerPort = attacker.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { attacker.listen_after_bind(); });

  Browser& browser = *browser_;
  browser.Open(server_->TokenUrl());
  browser.Open(Base() + "/guide.amb/");
  ASSERT_FALSE(browser.Find("h1").empty());
  const std::string guide = browser.Url();

  browser.Open("http://127.0.0.1:" + std::to_string(attackerPort) + "/");
  EXPECT_FALSE(browser.Find("#done").empty()) << browser.Source();
  attacker.stop();
  serving.join();
  const std::string log = server_->Log();
  std::size_t refused = 0;
  for (std::size_t at = log.find("/guide.amb/pages/zones.htm 403"); at != std::string::npos;
       at = log.find("/guide.amb/pages/zones.htm 403", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, static_cast<std::size_t>(kFlood));
  std::printf("ticket flood: %zu of %d requests refused; ", refused, kFlood);

  // The index session and the document's are both still the browser's.
  browser.Open(Base() + "/");
  EXPECT_FALSE(browser.Find("a[href='/guide.amb/']").empty()) << browser.Source();
  browser.Open(guide);
  EXPECT_EQ(browser.Url(), guide);
  const bool kept = browser.Text(browser.Find("h1")) == "A Field Guide to Tidal Pools";
  EXPECT_TRUE(kept) << browser.Source();
  std::printf("sessions lost: %d\n", kept ? 0 : 1);
}

}  // namespace
